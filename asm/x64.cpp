// The instruction stream (items, labels, jumps, Finish), the register and condition names,
// and the integer encoders on registers and immediates.
#include "asm/x64.h"

#include "asm/internal.h"
#include "support/format.h"

namespace mivo::assembler {

using detail::ModRM;
using detail::Rex;
using detail::Rex8;
using support::Format;

namespace {

// The index is the register number of the machine encoding, which is why rbx comes after rdx and
// rsp is 4.
constexpr const char* kNames64[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                      "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
constexpr const char* kNames32[16] = {"eax", "ecx", "edx",  "ebx",  "esp",  "ebp",  "esi",  "edi",
                                      "r8d", "r9d", "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"};
// Numbers 4 to 7 mean spl to dil only when a REX byte is present; without one the processor reads
// ah to bh.
constexpr const char* kNames8[16] = {"al",  "cl",  "dl",   "bl",   "spl",  "bpl",  "sil",  "dil",
                                     "r8b", "r9b", "r10b", "r11b", "r12b", "r13b", "r14b", "r15b"};
// Indexed by condition code, the value added to 0x70, 0x80 or 0x90 in the opcodes: e is 4, so je
// is 0x74. Codes 0 and 1 have no suffix here.
constexpr const char* kSuffixes[16] = {"",  "",   "b", "ae", "e", "ne", "be", "a",
                                       "s", "ns", "p", "np", "l", "ge", "le", "g"};

}  // namespace

std::string Reg::String() const {
    return kNames64[n & 15];
}
std::string_view Reg::Name32() const {
    return kNames32[n & 15];
}
std::string_view Reg::Name8() const {
    return kNames8[n & 15];
}
std::string XReg::String() const {
    return "xmm" + std::to_string(n);
}
std::string YReg::String() const {
    return "ymm" + std::to_string(n);
}
std::string Cond::String() const {
    return n < 16 ? kSuffixes[n] : "";
}

std::string MemText(Reg base, int32_t disp) {
    if (disp == 0) return Format("[%s]", base);
    if (disp > 0) return Format("[%s + %d]", base, disp);
    // Widening before the negation keeps the lowest int32_t printable: it becomes 2147483648,
    // which an int32_t can't hold.
    return Format("[%s - %d]", base, -int64_t(disp));
}

// ---- The instruction stream

int32_t Text::intern(std::string_view name) {
    // Gives each name a dense index, its position in names_, so that Finish can use plain vectors
    // for label data. Labels, jump targets and fixup symbols share this numbering.
    auto it = nameIndex_.find(name);
    if (it != nameIndex_.end()) return it->second;
    int32_t index = int32_t(names_.size());
    names_.emplace_back(name);
    nameIndex_.emplace(names_.back(), index);
    return index;
}

// Appends the bytes to one shared array and records the slice in an item. The start offsets have
// to be read before anything is appended.
void Text::emit(const Inst& code, std::string text) {
    Item it;
    it.codeStart = uint32_t(code_.size());
    it.codeLen = code.len;
    it.fixupStart = uint32_t(fixups_.size());
    items_.push_back(it);
    code_.insert(code_.end(), code.b, code.b + code.len);
    text.insert(0, "    ");
    Lines.push_back(std::move(text));
}

void Text::rel32(std::string_view sym, uint32_t end) {
    // The encoder has just appended this item, so its bytes and fixups end the shared arrays.
    Item& it = items_.back();
    // The field's offset is the item's length before it grows: for a call the opcode is one byte,
    // so the field is at 1 and the item ends up 5 long. The value end counts from the start of the
    // field to the end of the instruction.
    fixups_.push_back(PendingFixup{it.codeLen, intern(sym), end});
    it.fixupCount++;
    code_.insert(code_.end(), 4, 0);
    it.codeLen += 4;
}

// A label is an item without bytes; its position is known only once Finish has settled the jump
// sizes.
void Text::Label(std::string_view name) {
    Item it;
    it.codeStart = uint32_t(code_.size());
    it.fixupStart = uint32_t(fixups_.size());
    it.kind = Kind::Label;
    it.ref = intern(name);
    items_.push_back(it);
    // Routines open with a blank line; local labels follow the previous line directly.
    if (!Lines.empty() && !name.starts_with(".L")) Lines.emplace_back();
    std::string line(name);
    line += ':';
    Lines.push_back(std::move(line));
}

// Adds a listing line but no item, so Lines and the items stop running in parallel.
void Text::Comment(std::string_view text) {
    std::string line = "    # ";
    line += text;
    Lines.push_back(std::move(line));
}

// Puts nothing into code_, since the size is still open. Each jump starts as short, and ref points
// into jumps_, not at a name as it does for labels.
void Text::jump(uint8_t cond, std::string_view label, std::string line) {
    Item it;
    it.codeStart = uint32_t(code_.size());
    it.fixupStart = uint32_t(fixups_.size());
    it.kind = Kind::Jump;
    it.ref = int32_t(jumps_.size());
    jumps_.push_back(Jump{cond, intern(label), false});
    items_.push_back(it);
    Lines.push_back(std::move(line));
}

// Turns the items into Code, Fixups and Labels. All faults are found before these three are
// cleared, so a failed call leaves their former contents in place.
support::Error Text::Finish() {
    // Label faults first, in stream order, then the first jump to a missing label.
    std::vector<char> defined(names_.size(), 0);
    for (const Item& it : items_) {
        if (it.kind != Kind::Label) continue;
        if (defined[size_t(it.ref)]) {
            return support::NewError(
                Format("asm: label %q is defined twice", names_[size_t(it.ref)]));
        }
        defined[size_t(it.ref)] = 1;
    }
    // Needs its own pass, because a jump may refer to a label that comes later in the stream.
    for (const Item& it : items_) {
        if (it.kind != Kind::Jump) continue;
        int32_t target = jumps_[size_t(it.ref)].target;
        if (!defined[size_t(target)]) {
            return support::NewError(
                Format("asm: jump to undefined label %q", names_[size_t(target)]));
        }
    }

    auto size = [&](const Item& it) -> int64_t {
        return it.kind == Kind::Jump ? jumps_[size_t(it.ref)].Size() : int64_t(it.codeLen);
    };
    // Jumps only grow, so this reaches a fixpoint. Each pass measures with the sizes it
    // starts with: a jump lengthened now moves nothing until the next pass.
    std::vector<int64_t> pos(names_.size(), 0);
    int64_t total = 0;
    // Every pass but the last lengthens at least one jump, so the loop ends after at most one pass
    // more than there are jumps.
    for (;;) {
        int64_t p = 0;
        for (const Item& it : items_) {
            if (it.kind == Kind::Label) pos[size_t(it.ref)] = p;
            p += size(it);
        }
        total = p;
        bool changed = false;
        p = 0;
        for (const Item& it : items_) {
            // The processor counts the distance from the end of the jump, so its own size is added
            // first.
            p += size(it);
            if (it.kind != Kind::Jump) continue;
            Jump& j = jumps_[size_t(it.ref)];
            // A long jump is never shortened again, even if it would fit; going back and forth
            // could keep the loop running forever.
            if (j.isLong) continue;
            int64_t d = pos[size_t(j.target)] - p;
            // A jump at 0 is 2 bytes long. Over 127 bytes of code its label is at 129, the
            // distance is 127 and it stays short; one more byte makes it 128 and forces the long
            // form.
            if (d < -128 || d > 127) {
                j.isLong = true;
                changed = true;
            }
        }
        // With no change in this pass, pos agrees with the final sizes, and the distances written
        // below can rely on it.
        if (!changed) break;
    }

    Code.clear();
    Code.reserve(size_t(total));
    Fixups.clear();
    Fixups.reserve(fixups_.size());
    Labels.clear();
    for (size_t i = 0; i < names_.size(); i++) {
        // Names used only by fixups were never defined as labels and have no position to publish.
        if (defined[i]) Labels[names_[i]] = pos[i];
    }
    for (const Item& it : items_) {
        int64_t p = int64_t(Code.size());
        if (it.kind == Kind::Jump) {
            const Jump& j = jumps_[size_t(it.ref)];
            // Code.size() has reached the same offset here as the last sizing pass, so this is the
            // distance tested there.
            int64_t d = pos[size_t(j.target)] - (p + j.Size());
            if (!j.isLong) {
                // The conditional short form is 0x70 plus the condition, 0x74 for e; the long one
                // is 0F 84. 255 marks the unconditional jump.
                Code.push_back(j.cond == 255 ? 0xEB : uint8_t(0x70 + j.cond));
                Code.push_back(uint8_t(int8_t(d)));
            } else {
                if (j.cond == 255) {
                    Code.push_back(0xE9);
                } else {
                    Code.push_back(0x0F);
                    Code.push_back(uint8_t(0x80 + j.cond));
                }
                // Lowest byte first: a distance of -5 becomes FB FF FF FF. The unsigned cast makes
                // the shift work on the plain bit pattern.
                for (int k = 0; k < 4; k++) Code.push_back(uint8_t(uint64_t(d) >> (8 * k)));
            }
            continue;
        }
        Code.insert(Code.end(), code_.begin() + it.codeStart,
                    code_.begin() + it.codeStart + it.codeLen);
        for (uint32_t k = 0; k < it.fixupCount; k++) {
            const PendingFixup& f = fixups_[it.fixupStart + k];
            // Turns an offset within the item into one within Code: a call that starts at 10 has
            // its field at 11. The field itself stays zero.
            Fixups.push_back(Fixup{p + int64_t(f.offset), int64_t(f.end), names_[size_t(f.sym)]});
        }
    }
    return {};
}

// ---- Moves, pushes and pops

void Text::MovImm(Reg r, int32_t imm) {
    Inst c;
    Rex(c, true, 0, r.n);
    c.Put(0xC7);
    c.Put(ModRM(3, 0, r.n));
    c.Put32(imm);
    emit(c, Format("mov %s, %d", r, imm));
}

void Text::MovAbs(Reg r, int64_t imm) {
    Inst c;
    Rex(c, true, 0, r.n);
    // The low three bits of the register sit in the opcode and the fourth in REX: r10 gives 49 BA.
    c.Put(uint8_t(0xB8 + (r.n & 7)));
    for (int i = 0; i < 8; i++) c.Put(uint8_t(uint64_t(imm) >> (8 * i)));
    emit(c, Format("movabs %s, %d", r, imm));
}

void Text::Mov(Reg dst, Reg src) {
    arith("mov", 0x89, dst, src);
}

void Text::Push(Reg r) {
    Inst c;
    // A push is 64 bits wide without REX.W, so only r8 to r15 need the prefix: push r12 is 41 54.
    Rex(c, false, 0, r.n);
    c.Put(uint8_t(0x50 + (r.n & 7)));
    emit(c, "push " + r.String());
}

void Text::Pop(Reg r) {
    Inst c;
    Rex(c, false, 0, r.n);
    c.Put(uint8_t(0x58 + (r.n & 7)));
    emit(c, "pop " + r.String());
}

void Text::PushImm(int32_t imm) {
    Inst c;
    // Both forms push a sign-extended 64-bit value: 127 is 6A 7F, while 128 needs 68 80 00 00 00.
    if (imm >= -128 && imm <= 127) {
        c.Put(0x6A);
        c.Put(uint8_t(int8_t(imm)));
    } else {
        c.Put(0x68);
        c.Put32(imm);
    }
    emit(c, Format("push %d", imm));
}

// ---- Immediate group

void Text::alu(const char* mnemonic, uint8_t digit, Reg r, int32_t imm) {
    Inst c;
    // Tested before the register, so rax also takes the one-byte immediate when it fits: add rax,
    // 3 is 48 83 C0 03.
    if (imm >= -128 && imm <= 127) {
        Rex(c, true, 0, r.n);
        c.Put(0x83);
        c.Put(ModRM(3, digit, r.n));
        c.Put(uint8_t(int8_t(imm)));
    } else if (r.n != 0) {
        Rex(c, true, 0, r.n);
        c.Put(0x81);
        c.Put(ModRM(3, digit, r.n));
        c.Put32(imm);
    } else {
        // For rax a form without ModRM saves a byte, and GNU as picks it too. The digit goes into
        // the opcode: sub has 5, so 8 * 5 + 5 = 45, or 0x2D.
        c.Put(0x48);
        c.Put(uint8_t(8 * digit + 5));
        c.Put32(imm);
    }
    emit(c, Format("%s %s, %d", mnemonic, r, imm));
}

// The digit names the operation within the group and must match the mnemonic, since the bytes and
// the listing are built from them separately.
void Text::AddImm(Reg r, int32_t imm) {
    alu("add", 0, r, imm);
}
void Text::OrImm(Reg r, int32_t imm) {
    alu("or", 1, r, imm);
}
void Text::AndImm(Reg r, int32_t imm) {
    alu("and", 4, r, imm);
}
void Text::SubImm(Reg r, int32_t imm) {
    alu("sub", 5, r, imm);
}
void Text::XorImm(Reg r, int32_t imm) {
    alu("xor", 6, r, imm);
}
void Text::CmpImm(Reg r, int32_t imm) {
    alu("cmp", 7, r, imm);
}

// ---- Register-register arithmetic: reg = source, rm = destination

void Text::arith(const char* mnemonic, uint8_t opcode, Reg dst, Reg src) {
    Inst c;
    // The source goes first because it sits in the reg field: mov rax, rcx is 48 89 C8, where C8
    // is mod 3, reg 1, rm 0. Exchanging the two would reverse the operands.
    Rex(c, true, src.n, dst.n);
    c.Put(opcode);
    c.Put(ModRM(3, src.n, dst.n));
    emit(c, Format("%s %s, %s", mnemonic, dst, src));
}

void Text::Add(Reg dst, Reg src) {
    arith("add", 0x01, dst, src);
}
void Text::Or(Reg dst, Reg src) {
    arith("or", 0x09, dst, src);
}
void Text::And(Reg dst, Reg src) {
    arith("and", 0x21, dst, src);
}
void Text::Sub(Reg dst, Reg src) {
    arith("sub", 0x29, dst, src);
}
void Text::Xor(Reg dst, Reg src) {
    arith("xor", 0x31, dst, src);
}
void Text::Cmp(Reg dst, Reg src) {
    arith("cmp", 0x39, dst, src);
}
void Text::Test(Reg dst, Reg src) {
    arith("test", 0x85, dst, src);
}
void Text::Adc(Reg dst, Reg src) {
    arith("adc", 0x11, dst, src);
}
void Text::AdcImm(Reg r, int32_t imm) {
    alu("adc", 2, r, imm);
}
void Text::Sbb(Reg dst, Reg src) {
    arith("sbb", 0x19, dst, src);
}
void Text::SbbImm(Reg r, int32_t imm) {
    alu("sbb", 3, r, imm);
}

// ---- Multiplication and bit scan: reg = destination, rm = source

void Text::IMul(Reg dst, Reg src) {
    Inst c;
    // The order is the opposite of arith, with the destination in reg: imul rax, r9 is 49 0F AF
    // C1.
    Rex(c, true, dst.n, src.n);
    c.Put(0x0F);
    c.Put(0xAF);
    c.Put(ModRM(3, dst.n, src.n));
    emit(c, Format("imul %s, %s", dst, src));
}

void Text::ImulImm(Reg dst, Reg src, int8_t imm) {
    Inst c;
    Rex(c, true, dst.n, src.n);
    // This opcode takes a single signed byte, hence the int8_t parameter.
    c.Put(0x6B);
    c.Put(ModRM(3, dst.n, src.n));
    c.Put(uint8_t(imm));
    emit(c, Format("imul %s, %s, %d", dst, src, int(imm)));
}

// For a zero source the instruction sets the zero flag and gives no defined result, so the emitted
// code has to deal with zero separately.
void Text::Bsr(Reg dst, Reg src) {
    Inst c;
    Rex(c, true, dst.n, src.n);
    c.Put(0x0F);
    c.Put(0xBD);
    c.Put(ModRM(3, dst.n, src.n));
    emit(c, Format("bsr %s, %s", dst, src));
}

// ---- Unary forms

void Text::group3(const char* mnemonic, uint8_t digit, Reg r) {
    Inst c;
    Rex(c, true, 0, r.n);
    c.Put(0xF7);
    // The digit takes the place of a second register: neg rax is 48 F7 D8, with 3 in the reg
    // field.
    c.Put(ModRM(3, digit, r.n));
    emit(c, Format("%s %s", mnemonic, r));
}

void Text::Neg(Reg r) {
    group3("neg", 3, r);
}
void Text::Mul(Reg r) {
    group3("mul", 4, r);
}
void Text::IMulWide(Reg r) {
    group3("imul", 5, r);
}
void Text::Div(Reg r) {
    group3("div", 6, r);
}
// Divides the 128-bit value in rdx and rax, so rdx must hold the sign first; Cqo does that. Div
// wants a zero there for a plain 64-bit dividend.
void Text::IDiv(Reg r) {
    group3("idiv", 7, r);
}

// Uses the two-byte opcode, since the old one-byte forms 40 to 4F are REX prefixes in 64-bit mode.
// Inc and Dec leave the carry flag alone, unlike AddImm and SubImm.
void Text::Inc(Reg r) {
    Inst c;
    Rex(c, true, 0, r.n);
    c.Put(0xFF);
    c.Put(ModRM(3, 0, r.n));
    emit(c, "inc " + r.String());
}

void Text::Dec(Reg r) {
    Inst c;
    Rex(c, true, 0, r.n);
    c.Put(0xFF);
    c.Put(ModRM(3, 1, r.n));
    emit(c, "dec " + r.String());
}

// ---- Shifts, rotates and bit tests

void Text::shift(const char* mnemonic, uint8_t digit, Reg r, uint8_t count) {
    Inst c;
    Rex(c, true, 0, r.n);
    // A count of 1 drops the count byte, as GNU as does: shl rax, 1 is 48 D1 E0, while sar rax, 9
    // is 48 C1 F8 09.
    if (count == 1) {
        c.Put(0xD1);
        c.Put(ModRM(3, digit, r.n));
    } else {
        c.Put(0xC1);
        c.Put(ModRM(3, digit, r.n));
        c.Put(count);
    }
    emit(c, Format("%s %s, %d", mnemonic, r, count));
}

// The count is taken from cl when the code runs, so it must be loaded into rcx beforehand.
void Text::shiftCL(const char* mnemonic, uint8_t digit, Reg r) {
    Inst c;
    Rex(c, true, 0, r.n);
    c.Put(0xD3);
    c.Put(ModRM(3, digit, r.n));
    emit(c, Format("%s %s, cl", mnemonic, r));
}

void Text::ShlImm(Reg r, uint8_t count) {
    shift("shl", 4, r, count);
}
void Text::ShrImm(Reg r, uint8_t count) {
    shift("shr", 5, r, count);
}
void Text::SarImm(Reg r, uint8_t count) {
    shift("sar", 7, r, count);
}
void Text::RorImm(Reg r, uint8_t count) {
    shift("ror", 1, r, count);
}
void Text::ShlCL(Reg r) {
    shiftCL("shl", 4, r);
}
void Text::ShrCL(Reg r) {
    shiftCL("shr", 5, r);
}
void Text::SarCL(Reg r) {
    shiftCL("sar", 7, r);
}

void Text::bitOp(const char* mnemonic, uint8_t digit, Reg r, uint8_t bit) {
    Inst c;
    Rex(c, true, 0, r.n);
    c.Put(0x0F);
    c.Put(0xBA);
    // The digit selects the test and r is the operand: bts rax, 40 is 48 0F BA E8 28. The old
    // value of the bit lands in the carry flag.
    c.Put(ModRM(3, digit, r.n));
    c.Put(bit);
    emit(c, Format("%s %s, %d", mnemonic, r, bit));
}

void Text::Bt(Reg r, uint8_t bit) {
    bitOp("bt", 4, r, bit);
}
void Text::Bts(Reg r, uint8_t bit) {
    bitOp("bts", 5, r, bit);
}
void Text::Btc(Reg r, uint8_t bit) {
    bitOp("btc", 7, r, bit);
}

// ---- 32-bit and byte-register forms (no W; a byte register past bl needs a REX, see Rex8)

void Text::Xor32(Reg dst, Reg src) {
    Inst c;
    // A write to a 32-bit register clears the upper half of the 64-bit one, so xor eax, eax zeroes
    // rax without needing REX.W.
    Rex(c, false, src.n, dst.n);
    c.Put(0x31);
    c.Put(ModRM(3, src.n, dst.n));
    emit(c, Format("xor %s, %s", dst.Name32(), src.Name32()));
}

void Text::MovzxByte(Reg dst, Reg src8) {
    Inst c;
    // Each flag tells whether the number before it names a byte register. Here only the source
    // does: movzx eax, sil needs the bare REX in 40 0F B6 C6, but esi as a destination would not.
    Rex8(c, dst.n, false, src8.n, true);
    c.Put(0x0F);
    c.Put(0xB6);
    c.Put(ModRM(3, dst.n, src8.n));
    emit(c, Format("movzx %s, %s", dst.Name32(), src8.Name8()));
}

void Text::And8(Reg dst8, Reg src8) {
    Inst c;
    // Both operands are byte registers, so either one can call for the REX byte.
    Rex8(c, src8.n, true, dst8.n, true);
    c.Put(0x20);
    c.Put(ModRM(3, src8.n, dst8.n));
    emit(c, Format("and %s, %s", dst8.Name8(), src8.Name8()));
}

void Text::Or8(Reg dst8, Reg src8) {
    Inst c;
    Rex8(c, src8.n, true, dst8.n, true);
    c.Put(0x08);
    c.Put(ModRM(3, src8.n, dst8.n));
    emit(c, Format("or %s, %s", dst8.Name8(), src8.Name8()));
}

// ---- Fixed instructions

namespace {
Inst fixed(uint8_t a, uint8_t b) {
    Inst c;
    c.Put(a);
    c.Put(b);
    return c;
}
}  // namespace

// 48 is REX.W; without it the instruction would be cdq, which extends eax only.
void Text::Cqo() {
    emit(fixed(0x48, 0x99), "cqo");
}
void Text::Syscall() {
    emit(fixed(0x0F, 0x05), "syscall");
}
void Text::Ud2() {
    emit(fixed(0x0F, 0x0B), "ud2");
}
void Text::Pause() {
    emit(fixed(0xF3, 0x90), "pause");
}
void Text::RepMovsb() {
    emit(fixed(0xF3, 0xA4), "rep movsb");
}
void Text::RepStosb() {
    emit(fixed(0xF3, 0xAA), "rep stosb");
}
void Text::RepStosq() {
    // A REX byte counts only directly before the opcode, so it has to follow the F3 prefix.
    Inst c = fixed(0xF3, 0x48);
    c.Put(0xAB);
    emit(c, "rep stosq");
}
void Text::Cpuid() {
    emit(fixed(0x0F, 0xA2), "cpuid");
}

// ---- Control flow

void Text::Jcc(Cond c, std::string_view label) {
    // The line carries its own four blanks, since jump stores it unchanged while emit adds them.
    std::string line = "    j" + c.String();
    line += ' ';
    line += label;
    jump(c.n, label, std::move(line));
}

void Text::Jmp(std::string_view label) {
    std::string line = "    jmp ";
    line += label;
    // 255 lies outside the sixteen condition codes and so can't be mistaken for one.
    jump(255, label, std::move(line));
}

void Text::Call(std::string_view sym) {
    Inst c;
    c.Put(0xE8);
    std::string line = "call ";
    line += sym;
    // Only the opcode passes through emit; rel32 must follow at once, as it extends the last item.
    // The target stays a fixup even if a label of that name exists in the stream.
    emit(c, std::move(line));
    rel32(sym);
}

void Text::CallRIP(std::string_view sym) {
    Inst c;
    c.Put(0xFF);
    // 15 is mod 0, digit 2, rm 5, which means an address relative to rip. The symbol names the
    // memory that holds the target, not the target itself.
    c.Put(0x15);
    emit(c, Format("call qword ptr [rip + %s]", sym));
    rel32(sym);
}

void Text::CallReg(Reg r) {
    Inst c;
    // Near calls are 64 bits wide by default, so no W bit is set: call r11 is 41 FF D3.
    Rex(c, false, 0, r.n);
    c.Put(0xFF);
    c.Put(ModRM(3, 2, r.n));
    emit(c, "call " + r.String());
}

void Text::CallMem(Reg base, int32_t disp) {
    Inst c;
    Rex(c, false, 0, base.n);
    c.Put(0xFF);
    // The 2 is the opcode digit for the reg field; the base and displacement decide the bytes that
    // follow.
    detail::Mem(c, 2, base, disp);
    emit(c, "call qword ptr " + MemText(base, disp));
}

// Emitted as an ordinary item, because the target is known only at run time and plays no part in
// the sizing of jumps.
void Text::JmpReg(Reg r) {
    Inst c;
    Rex(c, false, 0, r.n);
    c.Put(0xFF);
    c.Put(ModRM(3, 4, r.n));
    emit(c, "jmp " + r.String());
}

void Text::Ret() {
    Inst c;
    c.Put(0xC3);
    emit(c, "ret");
}

void Text::Leave() {
    Inst c;
    c.Put(0xC9);
    emit(c, "leave");
}

void Text::SetCC(Cond cond, Reg dst8) {
    Inst c;
    // The reg field is unused, so only the destination can need a REX: setl sil is 40 0F 9C C6.
    // The instruction writes one byte and leaves the rest of the register; MovzxByte can widen the
    // result.
    Rex8(c, 0, false, dst8.n, true);
    c.Put(0x0F);
    c.Put(uint8_t(0x90 + cond.n));
    c.Put(ModRM(3, 0, dst8.n));
    emit(c, Format("set%s %s", cond, dst8.Name8()));
}

}  // namespace mivo::assembler
