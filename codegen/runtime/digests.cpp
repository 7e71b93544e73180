// Digests and HMACs of the six hashes on top of their block routines, and PBKDF2 with the
// password texts on top of HMAC-SHA-256. Whole blocks are hashed where they lie; only the last
// part of a message is copied into the closing buffer, and nothing is allocated.
#include "codegen/runtime/crypto.h"
#include "ir/opcodes.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;
using support::Format;

namespace {

// The result leaves out the "mivo_" that the symbol carries, because rt.call takes names without
// it. Six hashes share four block routines, so this goes through the table's stem and not through
// the index. The index i has to be 0 to 5, as nothing here checks it.
std::string blockRoutine(int i) {
    return Format("%s_block", hashTable()[size_t(i)].block);
}

// In these emitters the name goes into the heads of routines alone; the code itself is chosen by
// index, so the names must stand in the order of hashTable.
std::string_view hashName(int i) {
    return ir::kDigestNames[size_t(i)];
}

// Copies n bytes between frame slots, eight at a time; changes rax.
void copySlots(Text& t, Slot from, Slot to, int32_t n) {
    // The step is a whole word, so n has to be a multiple of 8: 32 takes four moves, while 36
    // would take five and write 4 bytes past the end.
    for (int32_t o = 0; o < n; o += 8) {
        t.Load(rax, rbp, from + o);
        t.Store(rbp, to + o, rax);
    }
}

}  // namespace

// The emitted routine writes h.initial.size() words of 4 or 8 bytes and changes rax alone. The
// caller owns the state and must have room for the whole of it, which can be more than the digest:
// SHA-224 keeps eight words and gives out seven.
void hashStart(runtime& rt, int i) {
    const hashInfo& h = hashTable()[size_t(i)];
    Text& t = rt.p->Text;
    routineHead(t, Format("hash%d_start", i),
                Format("rdi = state: the first %s state", hashName(i)));
    for (size_t k = 0; k < h.initial.size(); k++) {
        t.MovAbs(rax, int64_t(h.initial[k]));
        // A 4-byte hash has its words packed side by side, so a full store would spill zeros into
        // the next slot and, at the last word, past the end of the state.
        if (h.wordSize == 4)
            t.Store32(rdi, int32_t(4 * k), rax);
        else
            t.Store(rdi, int32_t(8 * k), rax);
    }
    t.Ret();
}

// Finishes a hash from a state that may already hold whole blocks. The count in rdx enters the
// closing length alone, so it must be a multiple of the block size and match what was compressed
// before: hashAll passes 0, while hmac and pbkdf2 pass one block for the padded key. The state at
// rdi is changed in place, so a caller who needs it again has to copy it first.
void hashFeed(runtime& rt, int i) {
    const hashInfo& h = hashTable()[size_t(i)];
    Text& t = rt.p->Text;
    const int32_t B = h.blockSize;
    const std::string stem = Format(".Lhf%d", i);
    const std::string block = blockRoutine(i);
    routineHead(t, Format("hash%d_feed", i),
                Format("rdi = %s state, rsi = data, rcx = its length, rdx = bytes hashed into the "
                       "state before, "
                       "r8 = where the %d-byte result goes",
                       hashName(i), h.size));
    // The frame: the state, the data left, its length, the length hashed in all, where the
    // result goes, and the closing buffer of two blocks.
    constexpr Slot kState = -8, kData = -16, kLength = -24, kTotal = -32, kResult = -40,
                   kBuffer = -296;
    enter(*rt.p, 304);
    storeSlots(t, {{kState, rdi}, {kResult, r8}});
    t.Add(rdx, rcx);
    // The total is taken before the loop because rcx shrinks with each block, and the closing
    // length must cover the whole message.
    t.Store(rbp, kTotal, rdx);
    t.Label(stem + "_blocks");
    // The position is saved on every pass, since the block routine may change the registers. The
    // last save, made just before the jump to the tail, also tells the tail where its bytes start
    // and how many there are.
    storeSlots(t, {{kData, rsi}, {kLength, rcx}});
    t.CmpImm(rcx, B);
    // A message that ends on a block boundary still reaches the tail with 0 bytes left, and the
    // closing block is then made of padding alone. With 64-byte blocks, 100 bytes give one pass
    // here and a tail of 36.
    t.Jcc(Cond::L, stem + "_tail");
    t.Load(rdi, rbp, kState);
    rt.call(block);
    loadSlots(t, {{kData, rsi}, {kLength, rcx}});
    t.AddImm(rsi, B);
    t.SubImm(rcx, B);
    t.Jmp(stem + "_blocks");

    t.Label(stem + "_tail");
    t.Comment("the rest, 0x80, zeros and the length in bits: one block or two");
    t.Lea(rdi, rbp, kBuffer);
    // Both blocks are cleared, whichever number is used, so the gap between 0x80 and the length
    // needs no further work. For 128-byte blocks this also supplies the upper 8 bytes of the
    // 16-byte length field, of which only the lower 8 are written below.
    t.MovImm(rcx, 2 * B);
    t.Xor32(rax, rax);
    t.RepStosb();
    t.Lea(rdi, rbp, kBuffer);
    loadSlots(t, {{kData, rsi}, {kLength, rcx}});
    t.RepMovsb();
    // The copy left rdi just after the tail, which is where the 0x80 belongs. The tail is shorter
    // than a block, so this byte always falls in the first block.
    t.StoreByteImm(rdi, 0, 0x80);
    t.Load(rax, rbp, kTotal);
    t.ShlImm(rax, 3);
    // The length goes in with the byte order of the hash: 3 bytes are 24 bits, stored as 18 00 ..
    // 00 for a little-endian hash and 00 .. 00 18 for a big-endian one.
    if (h.bigEndian) t.Bswap(rax);
    t.Load(rcx, rbp, kLength);
    // One block is enough when the tail, the 0x80 and the length field fit together. With 64-byte
    // blocks 55 + 1 + 8 = 64 still fits and 56 doesn't; with 128-byte blocks the field is 16
    // bytes, so 111 is the last that fits.
    t.CmpImm(rcx, B == 128 ? B - 16 : B - 8);
    t.Jcc(Cond::L, stem + "_one");
    // With two blocks the length ends the second one; the first then closes with the tail, 0x80
    // and zeros.
    t.Store(rbp, kBuffer + 2 * B - 8, rax);
    t.Load(rdi, rbp, kState);
    t.Lea(rsi, rbp, kBuffer);
    rt.call(block);
    t.Load(rdi, rbp, kState);
    t.Lea(rsi, rbp, kBuffer + B);
    rt.call(block);
    t.Jmp(stem + "_out");
    t.Label(stem + "_one");
    t.Store(rbp, kBuffer + B - 8, rax);
    t.Load(rdi, rbp, kState);
    t.Lea(rsi, rbp, kBuffer);
    rt.call(block);

    t.Label(stem + "_out");
    loadSlots(t, {{kState, rsi}, {kResult, rdi}});
    const int32_t w = h.wordSize;
    // The count comes from the digest size and not from the state, which is how a shortened hash
    // drops its last words: 28 / 4 = 7 for SHA-224 and 48 / 8 = 6 for SHA-384.
    for (int32_t k = 0; k < h.size / w; k++) {
        if (w == 4) {
            t.Load32(rax, rsi, 4 * k);
            if (h.bigEndian) t.Bswap32(rax);
            t.Store32(rdi, 4 * k, rax);
        } else {
            t.Load(rax, rsi, 8 * k);
            // The swap needs no test of bigEndian here, because the hashes with 8-byte words,
            // SHA-384 and SHA-512, are both big-endian.
            t.Bswap(rax);
            t.Store(rdi, 8 * k, rax);
        }
    }
    leave(*rt.p);
}

// Hashes a message in one go: a fresh state in its own frame, then the feed with nothing hashed
// before. The 64 bytes at kState hold the largest state, eight words of 8 bytes.
void hashAll(runtime& rt, int i) {
    Text& t = rt.p->Text;
    routineHead(t, Format("hash%d", i), "rsi = data, rcx = its length, r8 = where the result goes");
    // The frame: the data, its length, where the result goes, and the state.
    constexpr Slot kData = -8, kLength = -16, kResult = -24, kState = -96;
    enter(*rt.p, 96);
    storeSlots(t, {{kData, rsi}, {kLength, rcx}, {kResult, r8}});
    t.Lea(rdi, rbp, kState);
    rt.call(Format("hash%d_start", i));
    t.Lea(rdi, rbp, kState);
    loadSlots(t, {{kData, rsi}, {kLength, rcx}});
    t.Xor32(rdx, rdx);
    t.Load(r8, rbp, kResult);
    rt.call(Format("hash%d_feed", i));
    leave(*rt.p);
}

// Emits code into the routine being built and not a routine of its own, so the labels come from
// rt.uniq and the slots are those of the caller's frame. Room for a full block is needed at k. The
// code changes registers and may call a hash, so the caller must have its own values in slots by
// then.
void hmacKey(runtime& rt, int i, int32_t k, int32_t keyAt, int32_t lenAt) {
    Text& t = rt.p->Text;
    const int32_t B = hashTable()[size_t(i)].blockSize;
    const std::string longKey = rt.uniq(".Lhk_long");
    const std::string done = rt.uniq(".Lhk_done");
    t.Lea(rdi, rbp, k);
    t.MovImm(rcx, B);
    t.Xor32(rax, rax);
    // The zeros go in first, so that a short key, or the digest of a long one, needs no padding
    // afterwards. An empty key leaves the block all zeros.
    t.RepStosb();
    t.Load(rcx, rbp, lenAt);
    t.CmpImm(rcx, B);
    // A key of exactly one block is used as it is; with 64-byte blocks, 64 bytes are copied and 65
    // are replaced by their digest.
    t.Jcc(Cond::G, longKey);
    t.Lea(rdi, rbp, k);
    t.Load(rsi, rbp, keyAt);
    t.RepMovsb();
    t.Jmp(done);
    t.Label(longKey);
    t.Load(rsi, rbp, keyAt);
    t.Lea(r8, rbp, k);
    rt.call(Format("hash%d", i));
    t.Label(done);
}

// The byte is repeated through all of rcx, so 0x36 becomes 0x3636363636363636 and each step covers
// 8 bytes. Count must be a multiple of 8, which both block sizes are. The source is left alone, so
// one key block serves for both pads.
void padKey(runtime& rt, int32_t from, int32_t to, int32_t count, uint8_t byte) {
    Text& t = rt.p->Text;
    t.MovAbs(rcx, int64_t(uint64_t(byte) * 0x0101010101010101ULL));
    for (int32_t o = 0; o < count; o += 8) {
        t.Load(rax, rbp, from + o);
        t.Xor(rax, rcx);
        t.Store(rbp, to + o, rax);
    }
}

// Runs two hashes with one piece of emitted code per pass: the first hashes the key block xor 0x36
// and then the data, the second the key block xor 0x5C and then the first digest. The buffers are
// sized for the largest hash, with 128-byte blocks and 64 bytes of state and digest, so the same
// frame serves all six.
void hmac(runtime& rt, int i) {
    const hashInfo& h = hashTable()[size_t(i)];
    Text& t = rt.p->Text;
    const int32_t B = h.blockSize;
    const std::string block = blockRoutine(i);
    routineHead(t, Format("hmac%d", i),
                Format("rsi = data, rcx = its length, r10 = key, r11 = its length, r8 = where the "
                       "%d-byte HMAC "
                       "goes",
                       h.size));
    // The frame: the data, its length, the key, its length, where the HMAC goes, the key as one
    // block, that block xor the pad, the state and the inner digest.
    constexpr Slot kData = -8, kLength = -16, kKey = -24, kKeyLength = -32, kResult = -40,
                   kKeyBlock = -168, kPadded = -296, kState = -360, kInnerDigest = -424;
    enter(*rt.p, 432);
    storeSlots(t, {{kData, rsi}, {kLength, rcx}, {kKey, r10}, {kKeyLength, r11}, {kResult, r8}});
    hmacKey(rt, i, kKeyBlock, kKey, kKeyLength);
    for (int outer = 0; outer < 2; outer++) {
        padKey(rt, kKeyBlock, kPadded, B, outer ? 0x5C : 0x36);
        t.Lea(rdi, rbp, kState);
        rt.call(Format("hash%d_start", i));
        t.Lea(rdi, rbp, kState);
        t.Lea(rsi, rbp, kPadded);
        rt.call(block);
        t.Lea(rdi, rbp, kState);
        // The padded key has already been compressed into the state, so the feed has to count it
        // as one block in the closing length.
        t.MovImm(rdx, B);
        if (outer) {
            t.Lea(rsi, rbp, kInnerDigest);
            t.MovImm(rcx, h.size);
            t.Load(r8, rbp, kResult);
        } else {
            loadSlots(t, {{kData, rsi}, {kLength, rcx}});
            // The inner digest gets its own slot and the caller's result is written only by the
            // second pass, by which time the data has been read.
            t.Lea(r8, rbp, kInnerDigest);
        }
        rt.call(Format("hash%d_feed", i));
    }
    leave(*rt.p);
}

// ---- PBKDF2 and the password texts

void pbkdf2(runtime& rt) {
    Text& t = rt.p->Text;
    constexpr Slot pw = -8, pwLen = -16, salt = -24, saltLen = -32, rounds = -40, out = -48,
                   msg = -56, k0 = -120, pad = -184, inner = -216, outerState = -248, work = -280,
                   u = -312, innerDigest = -344, sum = -376;
    routineHead(
        t, "pbkdf2",
        "rsi = password, rcx = its length, r10 = salt, r11 = its length, rdx = rounds, r8 = "
        "where the 32 bytes go");
    enter(*rt.p, 384);
    storeSlots(t, {{pw, rsi}, {pwLen, rcx}, {salt, r10}, {saltLen, r11}, {rounds, rdx}, {out, r8}});
    // Index 3 is SHA-256, which is why the slots here are 64 bytes for a block and 32 for a state
    // or digest.
    hmacKey(rt, 3, k0, pw, pwLen);
    for (int32_t state : {inner, outerState}) {
        padKey(rt, k0, pad, 64, state == inner ? 0x36 : 0x5C);
        t.Lea(rdi, rbp, state);
        rt.call("hash3_start");
        t.Lea(rdi, rbp, state);
        t.Lea(rsi, rbp, pad);
        rt.call("sha256_block");
    }
    t.Comment("U1 = HMAC(password, salt || 0 0 0 1)");
    t.Load(rcx, rbp, saltLen);
    t.AddImm(rcx, 4);
    rt.call("alloc");
    t.Store(rbp, msg, rax);
    t.Mov(rdi, rax);
    loadSlots(t, {{salt, rsi}, {saltLen, rcx}});
    t.RepMovsb();
    // Stored little-endian, this constant lands as the bytes 00 00 00 01, the block number in
    // big-endian order. The salt copy has left rdi just behind the salt.
    t.MovImm(rax, 0x01000000);
    t.Store32(rdi, 0, rax);
    // Both HMACs of a round start from the keyed states: two compressions and no key work.
    auto oneHmac = [&](bool fromBlock) {
        // The feed changes the state it is given, so it gets a copy; feeding inner itself would
        // spoil the keyed state for the next round.
        copySlots(t, inner, work, 32);
        t.Lea(rdi, rbp, work);
        if (fromBlock) {
            loadSlots(t, {{msg, rsi}, {saltLen, rcx}});
            t.AddImm(rcx, 4);
        } else {
            t.Lea(rsi, rbp, u);
            t.MovImm(rcx, 32);
        }
        t.MovImm(rdx, 64);
        t.Lea(r8, rbp, innerDigest);
        rt.call("hash3_feed");
        copySlots(t, outerState, work, 32);
        t.Lea(rdi, rbp, work);
        t.Lea(rsi, rbp, innerDigest);
        t.MovImm(rcx, 32);
        t.MovImm(rdx, 64);
        // The result replaces u, which the next call reads as its message. The old value is no
        // longer needed then, since the inner hash has already taken it in.
        t.Lea(r8, rbp, u);
        rt.call("hash3_feed");
    };
    oneHmac(true);
    // The salt message serves U1 alone, so it is released before the long loop.
    t.Load(rax, rbp, msg);
    rt.call("free");
    copySlots(t, u, sum, 32);
    t.Label(".Lpb_loop");
    t.Load(rax, rbp, rounds);
    t.SubImm(rax, 1);
    t.Store(rbp, rounds, rax);
    // The store between the subtraction and this jump leaves the flags as they are. U1 is already
    // in sum, so the count goes down before any work: 3 rounds run the body twice, with 2 and then
    // 1 left.
    t.Jcc(Cond::LE, ".Lpb_done");
    if (rt.co) {
        // A long derivation lets the other coroutines have their turns now and then.
        t.AndImm(rax, 4095);
        t.Jcc(Cond::NE, ".Lpb_round");
        rt.call("pause");
        t.Label(".Lpb_round");
    }
    oneHmac(false);
    for (int32_t o = 0; o < 32; o += 8) {
        loadSlots(t, {{u + o, rax}, {sum + o, rcx}});
        t.Xor(rcx, rax);
        t.Store(rbp, sum + o, rcx);
    }
    t.Jmp(".Lpb_loop");
    t.Label(".Lpb_done");
    t.Load(rdi, rbp, out);
    for (int32_t o = 0; o < 32; o += 8) {
        t.Load(rax, rbp, sum + o);
        t.Store(rdi, o, rax);
    }
    leave(*rt.p);
}

// Draws a fresh salt each time, so the same password gives a different text on each call. The
// round count is written into the text, and verify reads it from there, so texts made with another
// count can still be checked.
void passwordRoutine(runtime& rt) {
    Text& t = rt.p->Text;
    const std::string prefix = Format("pbkdf2-sha256$%d$", kPasswordRounds);
    routineHead(t, "password",
                "rsi, rcx = a password -> rax, rdx = pbkdf2-sha256$ROUNDS$SALT$HASH, a new str");
    // The frame: the password, its length, the new text, the 16 bytes of salt and the 32 of
    // the hash.
    constexpr Slot kPassword = -8, kLength = -16, kText = -24, kSalt = -40, kHash = -72;
    enter(*rt.p, 80);
    storeSlots(t, {{kPassword, rsi}, {kLength, rcx}});
    t.Lea(rdi, rbp, kSalt);
    t.MovImm(rcx, 16);
    rt.call("os_random");
    loadSlots(t, {{kPassword, rsi}, {kLength, rcx}});
    t.Lea(r10, rbp, kSalt);
    t.MovImm(r11, 16);
    t.MovImm(rdx, int32_t(kPasswordRounds));
    t.Lea(r8, rbp, kHash);
    rt.call("pbkdf2");
    // After the prefix come 32 hex digits of salt, a $ and 64 hex digits of hash, which makes 97.
    // With the prefix of 21 characters the text is 118 long.
    const int32_t size = int32_t(prefix.size()) + 97;
    t.MovImm(rcx, size);
    rt.newObject(ir::TypeStr);
    t.Store(rbp, kText, rax);
    t.Mov(rdi, rax);
    rt.putConst("mivo_pw_prefix", prefix);
    t.Lea(rsi, rbp, kSalt);
    t.MovImm(rcx, 16);
    rt.call("hex_out");
    // hex_out leaves rdi behind what it wrote, so the parts follow one another without any
    // offsets.
    t.StoreByteImm(rdi, 0, '$');
    t.AddImm(rdi, 1);
    t.Lea(rsi, rbp, kHash);
    t.MovImm(rcx, 32);
    rt.call("hex_out");
    t.Load(rax, rbp, kText);
    t.MovImm(rdx, size);
    leave(*rt.p);
}

// Takes the stored text apart from left to right, with rsi at the next character and r9 the number
// left, then derives the hash again and compares. Callers must look at rcx first: where the text
// is refused, rax isn't set to an answer.
void verifyRoutine(runtime& rt) {
    Text& t = rt.p->Text;
    constexpr std::string_view kind = "pbkdf2-sha256$";
    routineHead(
        t, "verify",
        "rsi, rcx = password, rdi, rdx = what password gave -> rax = 1 if it matches, 0 if not; "
        "rcx = 0 if it isn't such a text");
    // The frame: the password, its length, the stored text, its length, the rounds (then
    // whether the hashes matched), the salt and its length and the stored hash and its length
    // (both decoded), and the hash the password gives.
    constexpr Slot kPassword = -8, kLength = -16, kStored = -24, kStoredLength = -32,
                   kRoundsThenSame = -40, kSalt = -48, kSaltLength = -56, kHash = -64,
                   kHashLength = -72, kDerived = -104;
    enter(*rt.p, 112);
    storeSlots(t, {{kPassword, rsi}, {kLength, rcx}, {kStored, rdi}, {kStoredLength, rdx}});
    t.CmpImm(rdx, int32_t(kind.size()));
    t.Jcc(Cond::L, ".Lvf_bad");
    rt.ascii("mivo_pw_kind", kind);
    t.Mov(rsi, rdi);
    t.MovImm(rcx, int32_t(kind.size()));
    t.LeaRIP(rdi, "mivo_pw_kind");
    t.MovImm(rdx, int32_t(kind.size()));
    rt.call("str_eq");
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lvf_bad");

    t.Comment("the rounds: 1 to 9 digits, then $");
    t.Load(rsi, rbp, kStored);
    t.AddImm(rsi, int32_t(kind.size()));
    t.Load(r9, rbp, kStoredLength);
    t.SubImm(r9, int32_t(kind.size()));
    t.Xor32(rax, rax);
    t.Xor32(rcx, rcx);
    whileNonZero(t, ".Lvf_digit", r9, ".Lvf_bad");
    t.LoadByte(rdx, rsi, 0);
    t.AddImm(rsi, 1);
    t.SubImm(r9, 1);
    t.CmpImm(rdx, '$');
    t.Jcc(Cond::E, ".Lvf_rounds");
    t.SubImm(rdx, '0');
    t.CmpImm(rdx, 9);
    // The comparison is unsigned, so a character below '0' wraps to a huge number and one test
    // refuses both sides of the range.
    t.Jcc(Cond::A, ".Lvf_bad");
    t.ImulImm(rax, rax, 10);
    t.Add(rax, rdx);
    t.AddImm(rcx, 1);
    t.CmpImm(rcx, 9);
    // Nine digits reach 999999999 at most, so the product can't overflow before the limit is
    // checked.
    t.Jcc(Cond::G, ".Lvf_bad");
    t.Jmp(".Lvf_digit");
    t.Label(".Lvf_rounds");
    // A stored text names the work its check takes; past the limit it is refused.
    t.Test(rcx, rcx);
    // No digits at all, as in "pbkdf2-sha256$$", is refused here, and a count of zero just below.
    t.Jcc(Cond::E, ".Lvf_bad");
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lvf_bad");
    t.CmpImm(rax, int32_t(kMaxPasswordRounds));
    t.Jcc(Cond::G, ".Lvf_bad");
    t.Store(rbp, kRoundsThenSame, rax);

    t.Comment("the salt: hex up to the next $, then 64 hex digits");
    t.Xor32(rcx, rcx);
    t.Label(".Lvf_find");
    t.Cmp(rcx, r9);
    t.Jcc(Cond::E, ".Lvf_bad");
    loadByteAt(t, rdx, rdx, rsi, rcx);
    t.CmpImm(rdx, '$');
    t.Jcc(Cond::E, ".Lvf_salt");
    stepUp(t, rcx, 1, ".Lvf_find", ".Lvf_salt");
    // decode_hex returns in rax, rdx and rcx, which hold the parse as well. So its results are
    // stored, and its success flag moved to r10, before the pops bring the old values back.
    pushAll(t, {rsi, rcx, r9, rax});
    rt.call("decode_hex");
    storeSlots(t, {{kSalt, rax}, {kSaltLength, rdx}});
    t.Mov(r10, rcx);
    popAll(t, {rsi, rcx, r9, rax});
    t.Test(r10, r10);
    // A failed decoding has already released its own object, so the jump goes past the release of
    // the salt. From the next check on, a failure has to go through .Lvf_bad_salt.
    t.Jcc(Cond::E, ".Lvf_bad");
    t.Add(rsi, rcx);
    t.AddImm(rsi, 1);
    t.Sub(r9, rcx);
    t.SubImm(r9, 1);
    t.CmpImm(r9, 64);
    // The 64 digits must be all that is left, which also guarantees a 32-byte hash for the
    // comparison below.
    t.Jcc(Cond::NE, ".Lvf_bad_salt");
    t.MovImm(rcx, 64);
    rt.call("decode_hex");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lvf_bad_salt");
    storeSlots(t, {{kHash, rax}, {kHashLength, rdx}});
    loadSlots(t, {{kPassword, rsi},
                  {kLength, rcx},
                  {kSalt, r10},
                  {kSaltLength, r11},
                  {kRoundsThenSame, rdx}});
    t.Lea(r8, rbp, kDerived);
    rt.call("pbkdf2");
    t.Lea(rsi, rbp, kDerived);
    t.MovImm(rcx, 32);
    t.Load(rdi, rbp, kHash);
    t.MovImm(rdx, 32);
    rt.call("same_bytes");
    // The rounds have been used by now, so their slot keeps the answer while the salt and the hash
    // are released.
    t.Store(rbp, kRoundsThenSame, rax);
    t.Load(rax, rbp, kSalt);
    rt.call("unref");
    t.Load(rax, rbp, kHash);
    rt.call("unref");
    t.Load(rax, rbp, kRoundsThenSame);
    t.MovImm(rcx, 1);
    leave(*rt.p);
    t.Label(".Lvf_bad_salt");
    t.Load(rax, rbp, kSalt);
    rt.call("unref");
    t.Label(".Lvf_bad");
    t.Xor32(rcx, rcx);
    leave(*rt.p);
}

}  // namespace mivo::codegen
