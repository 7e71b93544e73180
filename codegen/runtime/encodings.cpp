// Hex, base64 and base64url text of built programs both ways, the comparison of secrets in a
// time that depends on the length alone, and new texts of secure random bytes.
#include "codegen/runtime/crypto.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// The position of a character is its 6-bit value, in both directions: the encoder indexes the
// alphabet and the decoder searches it. The two alphabets differ in places 62 and 63 alone.
constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The alphabet of a base64 routine's name into r8, defining the labels it needs.
void alphabet(runtime& rt, bool url) {
    // Callers load the alphabet after resultObject, so r8 doesn't have to survive the call that
    // makes the object.
    rt.ascii("mivo_b64std", kStd);
    if (url) rt.ascii("mivo_b64url", kUrl);
    rt.p->Text.LeaRIP(r8, url ? "mivo_b64url" : "mivo_b64std");
}

// The value of the hex digit in r (0 to 15), or a jump to fail; changes rdx. Each range is
// its first character, its size less one and the value it starts at.
void hexDigit(Text& t, Reg r, const std::string& stem, int n, const std::string& fail) {
    const std::string ok = stem + "_ok" + std::to_string(n);
    struct range {
        int32_t first, last;
        int32_t value;
        // The suffix of the label where the next range is tried; null marks the last range, whose
        // miss goes to fail.
        const char* next;
    };
    const range ranges[] = {{'0', 9, 0, "_l"}, {'a', 5, 10, "_u"}, {'A', 5, 10, nullptr}};
    for (const range& g : ranges) {
        const std::string next = g.next ? stem + g.next + std::to_string(n) : fail;
        // The difference is compared as unsigned, so one test covers both ends of a range. For
        // 'b', 98 - 48 = 50 is above 9, then 98 - 97 = 1 is within 5, and the value is 1 + 10 =
        // 11.
        t.Lea(rdx, r, -g.first);
        t.CmpImm(rdx, g.last);
        t.Jcc(Cond::A, next);
        t.Lea(r, rdx, g.value);
        if (g.next) {
            t.Jmp(ok);
            t.Label(next);
        }
    }
    t.Label(ok);
}

// The frame of an encoder or decoder: the input bytes or text and its length (a decoder's
// without the padding), then the text or bytes it makes.
constexpr Slot kInput = -8, kInputLength = -16, kOutput = -24;

// The result object of rcx bytes, kept at kOutput; rdi = it, rsi = the input again.
void resultObject(runtime& rt) {
    Text& t = rt.p->Text;
    rt.newObject(ir::TypeStr);
    t.Store(rbp, kOutput, rax);
    t.Mov(rdi, rax);
    t.Load(rsi, rbp, kInput);
}

// The end of a decoder: the result, or the release of what it made and rcx = 0.
void decodeEnd(runtime& rt, const std::string& stem) {
    Text& t = rt.p->Text;
    t.Label(stem + "_done");
    t.Load(rax, rbp, kOutput);
    t.Mov(rdx, rdi);
    t.Sub(rdx, rax);
    t.MovImm(rcx, 1);
    leave(*rt.p);
    t.Label(stem + "_fail_free");
    t.Load(rax, rbp, kOutput);
    rt.call("unref");
    t.Label(stem + "_fail");
    t.Xor32(rcx, rcx);
    leave(*rt.p);
}

}  // namespace

// Needs room for 2 * rcx bytes at rdi, and writes no end mark. The moved rdi is part of the
// contract, since the password routine goes on writing from it. The byte 0xAF gives index 10, then
// 15, and so "af".
void hexOut(runtime& rt) {
    Text& t = rt.p->Text;
    rt.ascii("mivo_hexdigits", "0123456789abcdef");
    routineHead(t, "hex_out", "rsi = bytes, rcx = how many, rdi = where -> rdi = after the hex");
    t.LeaRIP(r8, "mivo_hexdigits");
    whileNonZero(t, ".Lho_loop", rcx, ".Lho_done");
    t.LoadByte(rax, rsi, 0);
    t.Mov(rdx, rax);
    t.ShrImm(rax, 4);
    t.Add(rax, r8);
    t.LoadByte(rax, rax, 0);
    t.StoreByte(rdi, 0, al);
    t.AndImm(rdx, 15);
    t.Add(rdx, r8);
    t.LoadByte(rdx, rdx, 0);
    t.StoreByte(rdi, 1, dl);
    t.AddImm(rdi, 2);
    t.AddImm(rsi, 1);
    stepDown(t, rcx, 1, ".Lho_loop", ".Lho_done");
    t.Ret();
}

void encodeText(runtime& rt, const std::string& name) {
    Text& t = rt.p->Text;
    routineHead(t, name, "rsi = bytes, rcx = how many -> rax, rdx = their text, a new str");
    enter(*rt.p, 32);
    storeSlots(t, {{kInput, rsi}, {kInputLength, rcx}});
    if (name == "encode_hex") {
        t.Add(rcx, rcx);
        resultObject(rt);
        // The size in rcx was doubled for the object, but hex_out counts input bytes, so the
        // length is loaded again.
        t.Load(rcx, rbp, kInputLength);
        rt.call("hex_out");
        loadSlots(t, {{kOutput, rax}, {kInputLength, rdx}});
        t.Add(rdx, rdx);
        leave(*rt.p);
        return;
    }
    // Names other than encode_hex and encode_base64url get the standard alphabet with padding.
    const bool url = name == "encode_base64url";
    const std::string L = ".L" + name;
    t.Comment("room for 4 characters for every 3 bytes, started or not");
    // Adding 2 before the division rounds up: 4 bytes give 6 / 3 = 2 groups and 8 characters, and
    // 0 bytes give none. Div takes rdx as the upper half of the dividend, so it is cleared first.
    t.Lea(rax, rcx, 2);
    t.Xor32(rdx, rdx);
    t.MovImm(rcx, 3);
    t.Div(rcx);
    t.ShlImm(rax, 2);
    t.Mov(rcx, rax);
    resultObject(rt);
    t.Load(r9, rbp, kInputLength);
    alphabet(rt, url);
    whileNonZero(t, L + "_loop", r9, L + "_done");
    t.Comment("rax = the next 3 bytes (missing ones 0), r10 = how many there are");
    // r10 is the smaller of 3 and the bytes left, so the last group can be short; it later also
    // moves rsi and r9, which makes r9 end at exactly 0.
    t.Mov(r10, r9);
    t.CmpImm(r10, 3);
    t.Jcc(Cond::BE, L + "_n");
    t.MovImm(r10, 3);
    t.Label(L + "_n");
    t.LoadByte(rax, rsi, 0);
    // The first byte goes to the top of 24 bits even in a short group, so the shifts below are the
    // same for every group.
    t.ShlImm(rax, 16);
    t.CmpImm(r10, 2);
    t.Jcc(Cond::L, L + "_have");
    t.LoadByte(rcx, rsi, 1);
    t.ShlImm(rcx, 8);
    t.Or(rax, rcx);
    t.CmpImm(r10, 3);
    t.Jcc(Cond::L, L + "_have");
    t.LoadByte(rcx, rsi, 2);
    t.Or(rax, rcx);
    t.Label(L + "_have");
    for (int i = 0; i < 4; i++) {
        const std::string pad = L + "_c" + std::to_string(i) + "_pad";
        const std::string next = L + "_c" + std::to_string(i);
        // The first two characters exist for even a single byte; the third needs 2 bytes and the
        // fourth 3. The byte 77 becomes 0x4D0000, which gives 77 >> 2 = 19, 'T', then 16, 'Q', and
        // two places to pad.
        if (i >= 2) {
            t.CmpImm(r10, i);
            t.Jcc(Cond::L, pad);
        }
        t.Mov(rcx, rax);
        if (18 - 6 * i > 0) t.ShrImm(rcx, uint8_t(18 - 6 * i));
        t.AndImm(rcx, 63);
        t.Add(rcx, r8);
        t.LoadByte(rcx, rcx, 0);
        t.StoreByte(rdi, 0, cl);
        t.AddImm(rdi, 1);
        if (i >= 2) {
            t.Jmp(next);
            t.Label(pad);
            // base64url writes no padding, so its text can be shorter than the room: 4 bytes make
            // 6 characters where 8 were reserved.
            if (!url) {
                t.StoreByteImm(rdi, 0, '=');
                t.AddImm(rdi, 1);
            }
            t.Label(next);
        }
    }
    t.Add(rsi, r10);
    t.Sub(r9, r10);
    t.Jmp(L + "_loop");
    t.Label(L + "_done");
    t.Load(rax, rbp, kOutput);
    // The length is measured from what was written and not taken from the room, for the same
    // reason.
    t.Mov(rdx, rdi);
    t.Sub(rdx, rax);
    leave(*rt.p);
}

void decodeText(runtime& rt, const std::string& name) {
    Text& t = rt.p->Text;
    const std::string L = ".L" + name;
    routineHead(
        t, name,
        "rsi = text, rcx = its length -> rax, rdx = the bytes, a new str, and rcx = 1; or rcx = 0 "
        "if it isn't such text");
    enter(*rt.p, 48);
    storeSlots(t, {{kInput, rsi}, {kInputLength, rcx}});
    if (name == "decode_hex") {
        rt.ascii("mivo_empty", "");
        // Empty input succeeds with length 0 and makes no object.
        t.Test(rcx, rcx);
        t.Jcc(Cond::NE, L + "_len");
        t.LeaRIP(rax, "mivo_empty");
        t.Xor32(rdx, rdx);
        t.MovImm(rcx, 1);
        leave(*rt.p);
        t.Label(L + "_len");
        // Bt puts the lowest bit into the carry flag, so an odd length fails here, before there is
        // an object to release.
        t.Bt(rcx, 0);
        t.Jcc(Cond::B, L + "_fail");
        t.ShrImm(rcx, 1);
        resultObject(rt);
        t.Load(r9, rbp, kInputLength);
        whileNonZero(t, L + "_loop", r9, L + "_done");
        t.LoadByte(rax, rsi, 0);
        hexDigit(t, rax, L, 0, L + "_fail_free");
        // The first digit waits in rax meanwhile, as hexDigit changes just its own register and
        // rdx.
        t.LoadByte(rcx, rsi, 1);
        hexDigit(t, rcx, L, 1, L + "_fail_free");
        t.ShlImm(rax, 4);
        t.Or(rax, rcx);
        t.StoreByte(rdi, 0, al);
        t.AddImm(rdi, 1);
        t.AddImm(rsi, 2);
        t.SubImm(r9, 2);
        t.Jmp(L + "_loop");
        decodeEnd(rt, L);
        return;
    }
    const bool url = name == "decode_base64url";
    t.Comment("padding: only at the end of a multiple of 4 characters");
    t.Mov(rax, rcx);
    t.AndImm(rax, 3);
    t.Jcc(Cond::NE, L + "_nopad");
    // At most two padding characters are taken off. A third, or one in the middle, stays in the
    // text and fails later because '=' is in neither alphabet. Text without padding is accepted
    // too, in both variants.
    for (int k = 0; k < 2; k++) {
        t.Test(rcx, rcx);
        t.Jcc(Cond::E, L + "_nopad");
        t.Mov(rax, rsi);
        t.Add(rax, rcx);
        t.LoadByte(rax, rax, -1);
        t.CmpImm(rax, '=');
        t.Jcc(Cond::NE, L + "_nopad");
        t.SubImm(rcx, 1);
    }
    t.Label(L + "_nopad");
    t.Store(rbp, kInputLength, rcx);
    t.Mov(rax, rcx);
    t.AndImm(rax, 3);
    // One character over a multiple of 4 carries 6 bits, too few for a byte. After this check a
    // last group has 2 or 3 characters, or there is none.
    t.CmpImm(rax, 1);
    t.Jcc(Cond::E, L + "_fail");
    t.Comment("room: 3 bytes for every 4 characters, started or not");
    // Rounds up to whole groups: 6 characters give 9 >> 2 = 2 groups and 6 bytes of room, of which
    // 4 are used.
    t.AddImm(rcx, 3);
    t.ShrImm(rcx, 2);
    t.Mov(rax, rcx);
    t.Add(rcx, rax);
    t.Add(rcx, rax);
    resultObject(rt);
    t.Load(r9, rbp, kInputLength);
    // r10 gathers the bits of the current group and r11 counts its characters; both return to 0
    // after a full one.
    t.Xor32(r10, r10);
    t.Xor32(r11, r11);
    alphabet(rt, url);
    whileNonZero(t, L + "_loop", r9, L + "_end");
    t.LoadByte(rax, rsi, 0);
    t.Comment("its value: find it in the alphabet");
    t.Xor32(rcx, rcx);
    t.Label(L + "_find");
    t.CmpImm(rcx, 64);
    // Place 64 is past the alphabet, so the character isn't in it; the object exists by now and
    // has to be released.
    t.Jcc(Cond::E, L + "_fail_free");
    loadByteAt(t, rdx, rdx, r8, rcx);
    t.Cmp(rdx, rax);
    t.Jcc(Cond::E, L + "_found");
    stepUp(t, rcx, 1, L + "_find", L + "_found");
    t.ShlImm(r10, 6);
    t.Or(r10, rcx);
    t.AddImm(r11, 1);
    t.CmpImm(r11, 4);
    t.Jcc(Cond::NE, L + "_next");
    // The 24 bits go out from the top byte down, the reverse of how the encoder packed them.
    for (int k = 0; k < 3; k++) {
        t.Mov(rax, r10);
        if (16 - 8 * k > 0) t.ShrImm(rax, uint8_t(16 - 8 * k));
        t.StoreByte(rdi, k, al);
    }
    t.AddImm(rdi, 3);
    t.Xor32(r10, r10);
    t.Xor32(r11, r11);
    t.Label(L + "_next");
    t.AddImm(rsi, 1);
    stepDown(t, r9, 1, L + "_loop", L + "_end");
    t.Comment("a group of 2 characters is 1 byte, of 3 is 2");
    t.CmpImm(r11, 2);
    t.Jcc(Cond::L, L + "_done");
    // Both jumps read the flags of the one comparison, as a conditional jump leaves them alone.
    t.Jcc(Cond::E, L + "_two");
    // Three characters hold 18 bits, of which the lowest 2 are dropped. "TWE" gives 79236: shifted
    // by 10 it is 77, 'M', and by 2 its low byte is 97, 'a'.
    t.Mov(rax, r10);
    t.ShrImm(rax, 10);
    t.StoreByte(rdi, 0, al);
    t.Mov(rax, r10);
    t.ShrImm(rax, 2);
    t.StoreByte(rdi, 1, al);
    stepUp(t, rdi, 2, L + "_done", L + "_two");
    // Two characters hold 12 bits, of which the lowest 4 are dropped: "TQ" gives 19 * 64 + 16 =
    // 1232, and 1232 >> 4 = 77.
    t.Mov(rax, r10);
    t.ShrImm(rax, 4);
    t.StoreByte(rdi, 0, al);
    t.AddImm(rdi, 1);
    decodeEnd(rt, L);
}

// The tests hold the emitted loop to two conditional jumps, one on each comparison of lengths, and
// to no cmov, so an early exit added here would fail them. verify relies on it to compare the
// derived hash with the stored one.
void sameBytes(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "same_bytes", "rsi, rcx = a, rdi, rdx = b -> rax = 1 if they are equal");
    // Only the lengths decide a branch: every byte pair is folded into r8 and the answer is
    // read from it once, so the time tells nothing of where the texts differ.
    t.Xor32(rax, rax);
    // rax is already 0, so unequal lengths return that at once. The clearing has to come before
    // this comparison, because xor changes the flags.
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::NE, ".Lsb_differ");
    t.Xor32(r8, r8);
    whileNonZero(t, ".Lsb_loop", rcx, ".Lsb_end");
    t.LoadByte(r9, rsi, 0);
    t.LoadByte(r10, rdi, 0);
    t.Xor(r9, r10);
    // Or never clears a bit, so a difference lasts to the end: 'x' against 's' leaves 0x0B in r8
    // whatever follows. Two empty texts leave it 0 and count as equal.
    t.Or(r8, r9);
    t.AddImm(rsi, 1);
    t.AddImm(rdi, 1);
    stepDown(t, rcx, 1, ".Lsb_loop", ".Lsb_end");
    t.Test(r8, r8);
    t.SetCC(Cond::E, al);
    t.MovzxByte(rax, al);
    t.Label(".Lsb_differ");
    t.Ret();
}

void randomBytes(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "random_bytes", "rcx = n (0 or more) -> rax, rdx = n random bytes, a new str");
    // The frame: n and the new str.
    constexpr Slot kCount = -8, kBytes = -16;
    enter(*rt.p, 16);
    // The count is needed twice more, for os_random and as the returned length, so it is kept in
    // the frame across both calls.
    t.Store(rbp, kCount, rcx);
    rt.newObject(ir::TypeStr);
    t.Store(rbp, kBytes, rax);
    t.Mov(rdi, rax);
    t.Load(rcx, rbp, kCount);
    rt.call("os_random");
    loadSlots(t, {{kBytes, rax}, {kCount, rdx}});
    leave(*rt.p);
}

}  // namespace mivo::codegen
