// The crypto ops HASH to DECODE of built programs: each becomes the call of one runtime
// routine, the test that raises where the op can fail, and the release of its operand texts.
// The registry below maps the routine names of the family to their emitters.
#include "codegen/crypto.h"

#include "codegen/errors.h"
#include "codegen/lower.h"
#include "codegen/runtime/crypto.h"
#include "ir/opcodes.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;
using support::Format;

namespace {

// The result completes a routine name such as "encode_" or "decode_error_", so the table's three
// names must be the ones cryptoRoutines registers. A number outside 0 to 2 goes to Faultf before
// it can index the table.
std::string encodingName(int64_t b) {
    if (b < 0 || b > 2) Faultf("codegen: encoding %d out of range", b);
    return std::string(ir::kEncodingNames[size_t(b)]);
}

// The frame of a raiser: the position, which arrives in r8/r9 (two words), its input (n or
// the text), the message, the text's length.
constexpr Slot kRaiserPos = -8, kRaiserInput = -24, kRaiserMessage = -32, kRaiserInputLength = -40;

// Shared start of the raisers. The 48 bytes of frame cover the five words down to
// kRaiserInputLength at -40. The position is stored at once, so the code that builds the message
// need not keep r8 and r9; raiseNew gets it by its slot.
void raiserHead(runtime& rt, const std::string& name, std::string_view contract) {
    Text& t = rt.p->Text;
    t.Label("mivo_" + name);
    enter(*rt.p, 48);
    t.Store(rbp, kRaiserPos, r8);
    t.Store(rbp, kRaiserPos - 8, r9);
    t.Comment(contract);
}

void randomError(runtime& rt) {
    Text& t = rt.p->Text;
    raiserHead(rt, "random_error",
               "r10 = n, r8/r9 = position: raise error 11, cannot make n random bytes");
    t.Store(rbp, kRaiserInput, r10);
    // 64 bytes hold the longest message: 12 for "cannot make ", at most 20 for a signed 64-bit
    // number and 13 for " random bytes", 45 in all. From here rdi is the write position that moves
    // on with each piece.
    t.MovImm(rcx, 64);
    rt.newObject(ir::TypeStr);
    t.Store(rbp, kRaiserMessage, rax);
    t.Mov(rdi, rax);
    rt.putConst("mivo_re_start", "cannot make ");
    t.Load(rax, rbp, kRaiserInput);
    rt.call("itoa");
    rt.putConst("mivo_re_end", " random bytes");
    raiseNew(rt, 11, kRaiserMessage, kRaiserPos);
}

// The stored text is a secret: its refusal names no part of it.
void verifyError(runtime& rt) {
    Text& t = rt.p->Text;
    raiserHead(rt, "verify_error",
               "rsi, rdx = the text (not shown), r8/r9 = position: raise error 11");
    const std::string_view text =
        "cannot verify a password with this stored text: it isn't what crypto.password gives";
    // The message is fixed, so the object gets its exact size. rsi and rdx are not stored in the
    // frame, because nothing after this reads the text.
    t.MovImm(rcx, int32_t(text.size()));
    rt.newObject(ir::TypeStr);
    t.Store(rbp, kRaiserMessage, rax);
    t.Mov(rdi, rax);
    rt.putConst("mivo_verify_error_text", text);
    raiseNew(rt, 11, kRaiserMessage, kRaiserPos);
}

// The text is quoted up to kQuoteLimit bytes, cut at the start of a character, and "..."
// marks a cut: a malformed upload must not become a message as large as itself.
void decodeError(runtime& rt, const std::string& name, const std::string& encoding) {
    Text& t = rt.p->Text;
    const std::string L = ".L" + name;
    raiserHead(rt, name, "rsi, rdx = the text, r8/r9 = position: raise error 11");
    t.Store(rbp, kRaiserInput, rsi);
    t.Store(rbp, kRaiserInputLength, rdx);
    // The 96 bytes beyond the quote cover the words around it: 16 for the opening, 3 for "..."
    // and, for the longest name, base64url, 16 for the end, 35 in all.
    t.MovImm(rcx, int32_t(kQuoteLimit + 96));
    rt.newObject(ir::TypeStr);
    t.Store(rbp, kRaiserMessage, rax);
    t.Mov(rdi, rax);
    rt.putConst("mivo_" + name + "_start", "cannot convert \"");
    t.Load(rsi, rbp, kRaiserInput);
    t.Load(rcx, rbp, kRaiserInputLength);
    t.CmpImm(rcx, int32_t(kQuoteLimit));
    t.Jcc(Cond::LE, L + "_whole");
    t.MovImm(rcx, int32_t(kQuoteLimit));
    // Finds the cut. The byte at rsi + rcx is the first one left out; if its top bits are 10 it
    // continues a UTF-8 character, so the cut moves back by one. For a three-byte character
    // starting at kQuoteLimit - 1, the byte at kQuoteLimit is a continuation and the one before it
    // is the lead, so kQuoteLimit - 1 bytes are copied. The first read stays inside the text,
    // since this path is taken only when the length exceeds the limit.
    t.Label(L + "_back");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, L + "_cut");
    loadByteAt(t, rax, rax, rsi, rcx);
    t.AndImm(rax, 0xC0);
    t.CmpImm(rax, 0x80);
    t.Jcc(Cond::NE, L + "_cut");
    t.SubImm(rcx, 1);
    t.Jmp(L + "_back");
    t.Label(L + "_cut");
    // rep movsb leaves rdi just past the copied bytes, where the dots go next. If the loop stepped
    // back to 0, nothing is copied and the quote is just the dots.
    t.RepMovsb();
    rt.putConst("mivo_decode_error_more", "...");
    t.Jmp(L + "_end");
    t.Label(L + "_whole");
    t.RepMovsb();
    t.Label(L + "_end");
    rt.putConst("mivo_" + name + "_end", "\" from " + encoding);
    raiseNew(rt, 11, kRaiserMessage, kRaiserPos);
}

}  // namespace

// Operands lie on the machine stack, a text as two words with its length above its address, and
// word() reads them by index from the top without popping. They stay there through the call, until
// done drops them; its first list gives the indexes of the text addresses to release, its second
// the registers to push as results.
void cryptoCode(Program& p, runtime& rt, const ir::Program& prog, const ir::Instr& in) {
    Text& t = p.Text;
    // Emitted on failure paths only. HASH must not use it, because there in.Arg is the digest
    // number and not a position.
    auto position = [&] { loadPos(p, prog, in.Arg, r8, r9); };
    switch (in.Op) {
        case ir::HASH: {
            if (in.Arg < 0 || in.Arg > 5) Faultf("codegen: digest %d out of range", in.Arg);
            const int32_t d = hashTable()[size_t(in.Arg)].size;
            t.MovImm(rcx, d);
            rt.newObject(ir::TypeStr);
            t.Mov(r8, rax);
            // Keeps the digest's address over the call and shifts the operands by one: a length
            // that was word 0 is read as word 1 below. The pop after the call restores the
            // numbering that done relies on.
            t.Push(rax);
            if (ir::HashKeySub(in.B) == ir::HashKeySub::Hmac) {
                word(t, r11, 1);
                word(t, r10, 2);
                word(t, rcx, 3);
                word(t, rsi, 4);
                rt.call(Format("hmac%d", in.Arg));
            } else {
                word(t, rcx, 1);
                word(t, rsi, 2);
                rt.call(Format("hash%d", in.Arg));
            }
            t.Pop(rax);
            t.MovImm(rdx, d);
            if (ir::HashKeySub(in.B) == ir::HashKeySub::Hmac)
                done(p, rt, 4, {1, 3}, {rax, rdx});
            else
                done(p, rt, 2, {1}, {rax, rdx});
            break;
        }
        case ir::RANDOM: {
            const std::string ok = rt.uniq(".Lrand");
            word(t, rax, 0);
            t.Test(rax, rax);
            // Only a negative count raises; zero goes on to random_bytes like any other. The count
            // stays on the stack until this test has passed.
            t.Jcc(Cond::NS, ok);
            position();
            t.Mov(r10, rax);
            rt.call("random_error");
            t.Label(ok);
            t.Pop(rcx);
            rt.call("random_bytes");
            t.Push(rax);
            t.Push(rdx);
            break;
        }
        case ir::SAME_BYTES:
            word(t, rdx, 0);
            word(t, rdi, 1);
            word(t, rcx, 2);
            word(t, rsi, 3);
            rt.call("same_bytes");
            done(p, rt, 4, {1, 3}, {rax});
            break;
        case ir::PASSWORD:
            word(t, rcx, 0);
            word(t, rsi, 1);
            rt.call("password");
            done(p, rt, 2, {1}, {rax, rdx});
            break;
        case ir::VERIFY: {
            const std::string ok = rt.uniq(".Lverify");
            word(t, rdx, 0);
            word(t, rdi, 1);
            word(t, rcx, 2);
            word(t, rsi, 3);
            rt.call("verify");
            // rcx tells whether the stored text could be used, apart from the answer in rax: a
            // password that doesn't match is a normal result, and only rcx = 0 raises.
            t.Test(rcx, rcx);
            t.Jcc(Cond::NE, ok);
            word(t, rdx, 0);
            word(t, rsi, 1);
            position();
            rt.call("verify_error");
            t.Label(ok);
            done(p, rt, 4, {1, 3}, {rax});
            break;
        }
        case ir::ENCODE:
            word(t, rcx, 0);
            word(t, rsi, 1);
            rt.call("encode_" + encodingName(in.B));
            done(p, rt, 2, {1}, {rax, rdx});
            break;
        case ir::DECODE: {
            const std::string e = encodingName(in.B);
            const std::string ok = rt.uniq(".Ldecode");
            word(t, rcx, 0);
            word(t, rsi, 1);
            rt.call("decode_" + e);
            // rcx = 0 means the text could not be decoded. Its address and length are loaded again
            // from the stack for the raiser, as the call need not keep the registers they were
            // passed in.
            t.Test(rcx, rcx);
            t.Jcc(Cond::NE, ok);
            word(t, rdx, 0);
            word(t, rsi, 1);
            position();
            rt.call("decode_error_" + e);
            t.Label(ok);
            done(p, rt, 2, {1}, {rax, rdx});
            break;
        }
        default:
            break;
    }
}

// Answers false for an op that isn't its own, having emitted nothing, so the caller can try
// elsewhere.
bool bigCipherCode(Program& p, runtime& rt, const ir::Instr& in) {
    Text& t = p.Text;
    switch (in.Op) {
        case ir::BIG_MONT:
            // Words 1 to 3 are references to records whose first field is the address of the data,
            // hence the second load. Only the record at word 1 also gives its second field, in
            // rcx. Word 0 is a plain value, so done drops it without a release.
            word(t, rsi, 3);
            t.Load(rsi, rsi, 0);
            word(t, rdi, 2);
            t.Load(rdi, rdi, 0);
            word(t, rax, 1);
            t.Load(rdx, rax, 0);
            t.Load(rcx, rax, 8);
            word(t, r8, 0);
            rt.call("bn_mont");
            done(p, rt, 4, {1, 2, 3}, {rax});
            break;
        case ir::BIG_ADDM:
        case ir::BIG_SUBM:
            word(t, rsi, 2);
            t.Load(rsi, rsi, 0);
            word(t, rdi, 1);
            t.Load(rdi, rdi, 0);
            word(t, rax, 0);
            t.Load(rdx, rax, 0);
            t.Load(rcx, rax, 8);
            rt.call(in.Op == ir::BIG_ADDM ? "bn_addm" : "bn_subm");
            done(p, rt, 3, {0, 1, 2}, {rax});
            break;
        case ir::AES_GCM: {
            // Nine words: four texts with their addresses at 2, 4, 6 and 8, and a plain value at
            // 0. The lengths at 5 and 7 are not passed on, so gcm gets those two texts by address
            // alone.
            word(t, rsi, 8);
            word(t, rdi, 6);
            word(t, r8, 4);
            word(t, r9, 3);
            word(t, rdx, 2);
            word(t, rcx, 1);
            word(t, r10, 0);
            rt.call("gcm");
            // The result's length is that of the text at word 2 plus 16, so 100 bytes give 116.
            // When gcm answers 0 the length is cleared too, and the op pushes two zero words.
            word(t, rdx, 1);
            t.AddImm(rdx, 16);
            const std::string ok = rt.uniq(".Lgcm_done");
            t.Test(rax, rax);
            t.Jcc(Cond::NE, ok);
            t.Xor32(rdx, rdx);
            t.Label(ok);
            done(p, rt, 9, {2, 4, 6, 8}, {rax, rdx});
            break;
        }
        case ir::NO_AESNI:
            // Nothing here calls gcm, so the routine is asked for by name. The op takes no
            // operands and pushes no result.
            rt.need("gcm");
            t.MovImm(rax, 2);
            t.StoreRIP("mivo_aesni", rax);
            break;
        case ir::X25519: {
            word(t, rsi, 3);
            word(t, rdi, 1);
            word(t, rax, 0);
            const std::string point = rt.uniq(".Lx25519_point");
            // An empty second text is passed as a null address, which x25519 can tell from a real
            // point. Any other length goes through with the address unchanged.
            t.Test(rax, rax);
            t.Jcc(Cond::NE, point);
            t.Xor32(rdi, rdi);
            t.Label(point);
            rt.call("x25519");
            t.MovImm(rdx, 32);
            done(p, rt, 4, {1, 3}, {rax, rdx});
            break;
        }
        default:
            return false;
    }
    return true;
}

// One emitter for five registered names. After the first two, the rest of the name past the 13
// characters of "decode_error_" is the encoding shown in the message: "decode_error_base64url"
// gives "base64url".
void cryptoError(runtime& rt, const std::string& name) {
    if (name == "random_error") return randomError(rt);
    if (name == "verify_error") return verifyError(rt);
    decodeError(rt, name, name.substr(std::string_view("decode_error_").size()));
}

void cryptoRoutines(routineFamily& f) {
    static const plainRoutine routines[] = {
        {"md5_block", md5Block},
        {"sha1_block", sha1Block},
        {"sha256_block", sha256Block},
        {"sha512_block", sha512Block},
        {"pbkdf2", pbkdf2},
        {"verify", verifyRoutine},
        {"password", passwordRoutine},
        {"hex_out", hexOut},
        {"same_bytes", sameBytes},
        {"random_bytes", randomBytes},
        {"bn_mont", bigMont},
        {"x25519", x25519},
        {"gcm", gcm},
        {"crc32", crc32Routine},
    };
    f.add(routines);
    // The six numbers match the range HASH checks, and the names must equal those it builds from
    // in.Arg. Each lambda captures i by value, so it keeps its own digest number after the loop
    // has moved on.
    for (int i = 0; i < 6; i++) {
        f.add(Format("hash%d_start", i),
              [i](runtime& rt, const std::string&) { hashStart(rt, i); });
        f.add(Format("hash%d_feed", i), [i](runtime& rt, const std::string&) { hashFeed(rt, i); });
        f.add(Format("hash%d", i), [i](runtime& rt, const std::string&) { hashAll(rt, i); });
        f.add(Format("hmac%d", i), [i](runtime& rt, const std::string&) { hmac(rt, i); });
    }
    for (std::string_view n : {"encode_hex", "encode_base64", "encode_base64url"})
        f.add(n, encodeText);
    for (std::string_view n : {"decode_hex", "decode_base64", "decode_base64url"})
        f.add(n, decodeText);
    f.add("bn_addm", [](runtime& rt) { bigAddSub(rt, true); });
    f.add("bn_subm", [](runtime& rt) { bigAddSub(rt, false); });
    for (std::string_view n : {"random_error", "verify_error", "decode_error_hex",
                               "decode_error_base64", "decode_error_base64url"})
        f.add(n, cryptoError);
}

}  // namespace mivo::codegen
