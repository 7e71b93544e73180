#pragma once
// The x86-64 code section: registers, conditions, the instruction stream and its encoders.
//
// Every encoder appends exactly one item (the instruction's bytes, or a jump that Finish sizes)
// and exactly one listing line in GNU-assembler Intel syntax without register prefixes, so the
// listing always matches the code. Encoders never fail and never check their operands.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/result.h"

namespace mivo::assembler {

using Bytes = std::vector<uint8_t>;

// A general register by its hardware number, 0 (rax) to 15 (r15).
struct Reg {
    uint8_t n;
    // The 64-bit name: "rax" ... "r15".
    std::string String() const;
    // The 32-bit name: "eax" ... "r15d".
    std::string_view Name32() const;
    // The byte name: "al", "cl", "dl", "bl", "spl" ... "dil", "r8b" ... "r15b".
    std::string_view Name8() const;
    constexpr bool operator==(const Reg&) const = default;
};

// An SSE register xmm0 to xmm15.
struct XReg {
    uint8_t n;
    std::string String() const;
    constexpr bool operator==(const XReg&) const = default;
};

// An AVX register ymm0 to ymm15.
struct YReg {
    uint8_t n;
    std::string String() const;
    constexpr bool operator==(const YReg&) const = default;
};

// An x86 condition code: the low four bits of 70+cc, 0F 80+cc and 0F 90+cc.
struct Cond {
    uint8_t n;
    // The suffix of jcc and setcc ("e", "ne", ...); empty for 0, 1 and 255.
    std::string String() const;
    constexpr bool operator==(const Cond&) const = default;

    static const Cond B, AE, E, NE, BE, A, S, NS, P, NP, L, GE, LE, G;
};
inline constexpr Cond Cond::B{2};
inline constexpr Cond Cond::AE{3};
inline constexpr Cond Cond::E{4};
inline constexpr Cond Cond::NE{5};
inline constexpr Cond Cond::BE{6};
inline constexpr Cond Cond::A{7};
inline constexpr Cond Cond::S{8};
inline constexpr Cond Cond::NS{9};
inline constexpr Cond Cond::P{10};
inline constexpr Cond Cond::NP{11};
inline constexpr Cond Cond::L{12};
inline constexpr Cond Cond::GE{13};
inline constexpr Cond Cond::LE{14};
inline constexpr Cond Cond::G{15};

inline constexpr Reg rax{0}, rcx{1}, rdx{2}, rbx{3}, rsp{4}, rbp{5}, rsi{6}, rdi{7};
inline constexpr Reg r8{8}, r9{9}, r10{10}, r11{11}, r12{12}, r13{13}, r14{14}, r15{15};
// Byte-register operands are limited to these four; they are registers 0 to 3.
inline constexpr Reg al{0}, cl{1}, dl{2}, bl{3};

inline constexpr XReg xmm0{0}, xmm1{1}, xmm2{2}, xmm3{3}, xmm4{4}, xmm5{5}, xmm6{6}, xmm7{7};
inline constexpr XReg xmm8{8}, xmm9{9}, xmm10{10}, xmm11{11}, xmm12{12}, xmm13{13}, xmm14{14},
    xmm15{15};
inline constexpr YReg ymm0{0}, ymm1{1}, ymm2{2}, ymm3{3}, ymm4{4}, ymm5{5}, ymm6{6}, ymm7{7};
inline constexpr YReg ymm8{8}, ymm9{9}, ymm10{10}, ymm11{11}, ymm12{12}, ymm13{13}, ymm14{14},
    ymm15{15};

// A 4-byte rip-relative field: the writer stores the signed distance from the instruction's
// end (Offset + Size) to the symbol's address. The field ends the instruction unless an
// immediate follows it, so Size is 4, or 4 plus the immediate's bytes.
struct Fixup {
    int64_t Offset = 0;  // within its item while building, within Code after Finish
    int64_t Size = 4;
    std::string Sym;  // a code label, a data symbol or an import cell "__imp_" + name
    bool operator==(const Fixup&) const = default;
};

// The bytes of one instruction while an encoder builds it (internal).
struct Inst;

// The code of a program: built by the encoders, Label and Comment, then flattened by Finish.
class Text {
  public:
    Bytes Code;                                       // filled by Finish
    std::unordered_map<std::string, int64_t> Labels;  // label offsets in Code; filled by Finish
    std::vector<Fixup> Fixups;                        // in code order; filled by Finish
    std::vector<std::string> Lines;                   // listing lines, appended while building

    // Places a code label at the current end of the stream.
    void Label(std::string_view name);
    // Appends the listing line "    # " + text and no item.
    void Comment(std::string_view text);
    // Sizes the jumps and fills Code, Labels and Fixups. May run again; long jumps stay long.
    // On failure Code, Labels and Fixups are left as they were.
    support::Error Finish();

    // ---- Moves, pushes and pops
    void MovImm(Reg r, int32_t imm);
    void MovAbs(Reg r, int64_t imm);
    void Mov(Reg dst, Reg src);
    void Push(Reg r);
    void Pop(Reg r);
    void PushImm(int32_t imm);

    // ---- Immediate group: the shortest of 83 ib, 81 id and the rax form for large values
    void AddImm(Reg r, int32_t imm);
    void OrImm(Reg r, int32_t imm);
    void AndImm(Reg r, int32_t imm);
    void SubImm(Reg r, int32_t imm);
    void XorImm(Reg r, int32_t imm);
    void CmpImm(Reg r, int32_t imm);
    void AdcImm(Reg r, int32_t imm);
    void SbbImm(Reg r, int32_t imm);

    // ---- Register-register arithmetic
    void Add(Reg dst, Reg src);
    void Or(Reg dst, Reg src);
    void And(Reg dst, Reg src);
    void Sub(Reg dst, Reg src);
    void Xor(Reg dst, Reg src);
    void Cmp(Reg dst, Reg src);
    void Test(Reg dst, Reg src);
    void Adc(Reg dst, Reg src);
    void Sbb(Reg dst, Reg src);

    // ---- Multiplication, division, bit scan and unary forms
    void IMul(Reg dst, Reg src);
    void ImulImm(Reg dst, Reg src, int8_t imm);
    void Bsr(Reg dst, Reg src);
    void Neg(Reg r);
    void Mul(Reg r);
    void IMulWide(Reg r);  // rdx:rax = rax * r
    void Div(Reg r);
    void IDiv(Reg r);
    void Inc(Reg r);
    void Dec(Reg r);

    // ---- Shifts, rotates and bit tests
    void ShlImm(Reg r, uint8_t count);
    void ShrImm(Reg r, uint8_t count);
    void SarImm(Reg r, uint8_t count);
    void RorImm(Reg r, uint8_t count);
    void ShlCL(Reg r);
    void ShrCL(Reg r);
    void SarCL(Reg r);
    void Bt(Reg r, uint8_t bit);
    void Bts(Reg r, uint8_t bit);
    void Btc(Reg r, uint8_t bit);

    // ---- 32-bit and byte-register forms of the integer group
    void Xor32(Reg dst, Reg src);
    void MovzxByte(Reg dst, Reg src8);
    void And8(Reg dst8, Reg src8);
    void Or8(Reg dst8, Reg src8);

    // ---- Fixed instructions
    void Cqo();
    void Syscall();
    void Ud2();
    void Pause();
    void RepMovsb();
    void RepStosb();
    void RepStosq();  // rcx words of rax from rdi on
    void Cpuid();

    // ---- Memory operands [base + disp]
    void Lea(Reg dst, Reg base, int32_t disp);
    // [base + index * scale], scale 1, 2, 4 or 8; index is never rsp: lea, a qword load and a
    // zero-extending byte load.
    void LeaIndex(Reg dst, Reg base, Reg index, int scale);
    void LoadIndex(Reg dst, Reg base, Reg index, int scale);
    void LoadByteIndex(Reg dst, Reg base, Reg index);
    // cmp r, qword ptr [base + disp]; cmp qword ptr [base + disp], imm; push qword ptr [...]
    void CmpMem(Reg r, Reg base, int32_t disp);
    void CmpMemImm(Reg base, int32_t disp, int32_t imm);
    void PushMem(Reg base, int32_t disp);
    void Load(Reg dst, Reg base, int32_t disp);
    void Store(Reg base, int32_t disp, Reg src);
    void StoreImm(Reg base, int32_t disp, int32_t imm);
    void LoadByte(Reg dst, Reg base, int32_t disp);
    void StoreByte(Reg base, int32_t disp, Reg src8);
    void StoreByteImm(Reg base, int32_t disp, uint8_t imm);
    void LockXadd(Reg base, int32_t disp, Reg src);
    // [rip + symbol]: each leaves one fixup at offset 3.
    void LeaRIP(Reg dst, std::string_view sym);
    void LoadRIP(Reg dst, std::string_view sym);
    void StoreRIP(std::string_view sym, Reg src);
    // Counting words in memory: inc, dec and compare of the qword at [rip + symbol] (the
    // compare's immediate after the field), inc and dec of the qword at [base + disp].
    void IncRIP(std::string_view sym);
    void DecRIP(std::string_view sym);
    void CmpRIPImm(std::string_view sym, int32_t imm);
    void IncMem(Reg base, int32_t disp);
    void DecMem(Reg base, int32_t disp);
    // gs:[address], an absolute 32-bit address in the gs segment.
    void LoadGS(Reg dst, int32_t addr);
    void StoreGS(int32_t addr, Reg src);

    // ---- Control flow
    void Jcc(Cond c, std::string_view label);
    void Jmp(std::string_view label);
    void Call(std::string_view sym);
    void CallRIP(std::string_view sym);
    void CallReg(Reg r);
    void CallMem(Reg base, int32_t disp);
    void JmpReg(Reg r);
    void Ret();
    // mov rsp, rbp then pop rbp, in one instruction.
    void Leave();
    void SetCC(Cond c, Reg dst8);

    // ---- SSE scalar and packed forms
    void Addsd(XReg dst, XReg src);
    void Mulsd(XReg dst, XReg src);
    void Subsd(XReg dst, XReg src);
    void Divsd(XReg dst, XReg src);
    void Sqrtsd(XReg dst, XReg src);
    void Cvtsd2ss(XReg dst, XReg src);
    void Cvtss2sd(XReg dst, XReg src);
    void Ucomisd(XReg dst, XReg src);
    void Cvtps2pd(XReg dst, XReg src);
    void Movdqa(XReg dst, XReg src);
    void Pxor(XReg dst, XReg src);
    void Por(XReg dst, XReg src);
    void Pand(XReg dst, XReg src);
    void Psubb(XReg dst, XReg src);
    void Pcmpeqb(XReg dst, XReg src);
    void Paddd(XReg dst, XReg src);
    void Punpcklbw(XReg dst, XReg src);
    void Punpckhbw(XReg dst, XReg src);
    void Pmaddwd(XReg dst, XReg src);
    void Mulpd(XReg dst, XReg src);
    void Addpd(XReg dst, XReg src);
    void Pshufd(XReg dst, XReg src, uint8_t order);
    void Pshufb(XReg dst, XReg src);
    void Aesenc(XReg dst, XReg src);
    void Aesenclast(XReg dst, XReg src);
    void Pclmulqdq(XReg dst, XReg src, uint8_t selector);
    void Aeskeygenassist(XReg dst, XReg src, uint8_t rcon);
    // Shifts of the xmm lanes by a constant; Psrldq and Pslldq count bytes, the others bits.
    void Psrlw(XReg r, uint8_t count);
    void Psraw(XReg r, uint8_t count);
    void Psllw(XReg r, uint8_t count);
    void Psrld(XReg r, uint8_t count);
    void Pslld(XReg r, uint8_t count);
    void Psrldq(XReg r, uint8_t count);
    void Pslldq(XReg r, uint8_t count);
    void MovqToX(XReg dst, Reg src);
    void MovqFromX(Reg dst, XReg src);
    void Cvtsi2sd(XReg dst, Reg src);
    void Cvttsd2si(Reg dst, XReg src);  // truncates toward zero
    void MovdquLoad(XReg dst, Reg base, int32_t disp);
    void MovdquStore(Reg base, int32_t disp, XReg src);
    void MovsdLoad(XReg dst, Reg base, int32_t disp);  // the low 8 bytes; the rest cleared
    void MovsdStore(Reg base, int32_t disp, XReg src);
    void MovsdLoadRIP(XReg dst, std::string_view sym);

    // ---- 32- and 16-bit forms (no W bit; 32-bit register names)
    void Add32(Reg dst, Reg src);
    void And32(Reg dst, Reg src);
    void Or32(Reg dst, Reg src);
    void Mov32(Reg dst, Reg src);
    void Add32Imm(Reg r, int32_t imm);
    void Load32(Reg dst, Reg base, int32_t disp);
    void Load16(Reg dst, Reg base, int32_t disp);  // zero-extending
    void Store32(Reg base, int32_t disp, Reg src);
    void Not32(Reg r);
    void Rol32(Reg r, uint8_t count);
    void Ror32(Reg r, uint8_t count);
    void Shr32(Reg r, uint8_t count);
    void Bswap32(Reg r);
    void Bswap(Reg r);  // the 64-bit byte swap

    // ---- VEX (AVX and AVX2) forms
    void VpmaddwdMem(YReg dst, YReg src1, Reg base, int32_t disp);
    void VpmovsxbwMem(YReg dst, Reg base, int32_t disp);
    void VpmovsxbdMemX(XReg dst, Reg base, int32_t disp);
    void Vpmovsxbw(YReg dst, XReg src);
    void Vextracti128(XReg dst, YReg src, uint8_t imm);
    void Vextractf128(XReg dst, YReg src, uint8_t imm);
    void Vpermpd(YReg dst, YReg src, uint8_t imm);
    void VmovupdLoad(YReg dst, Reg base, int32_t disp);
    void Vcvtdq2pd(YReg dst, XReg src);
    void Vcvtps2pd(YReg dst, XReg src);
    void VpshufdX(XReg dst, XReg src, uint8_t imm);
    void VpsrlwX(XReg dst, XReg src, uint8_t imm);
    void VpsllwX(XReg dst, XReg src, uint8_t imm);
    void VmovdquLoadX(XReg dst, Reg base, int32_t disp);
    void VmovapdX(XReg dst, XReg src);
    void VmovqToX(XReg dst, Reg src);
    void VmovqFromX(Reg dst, XReg src);
    void Vcvtsi2sd(XReg dst, XReg src1, Reg src);
    void Vcvtph2ps(XReg dst, XReg src);
    void Vmulpd(YReg dst, YReg src1, YReg src2);
    void Vsubpd(YReg dst, YReg src1, YReg src2);
    void Vpaddd(YReg dst, YReg src1, YReg src2);
    void Vpxor(YReg dst, YReg src1, YReg src2);
    void Vunpcklpd(YReg dst, YReg src1, YReg src2);
    void Vunpckhpd(YReg dst, YReg src1, YReg src2);
    void Vphaddd(YReg dst, YReg src1, YReg src2);
    void VpadddX(XReg dst, XReg src1, XReg src2);
    void VpandX(XReg dst, XReg src1, XReg src2);
    void VporX(XReg dst, XReg src1, XReg src2);
    void VpsubbX(XReg dst, XReg src1, XReg src2);
    void VpcmpeqbX(XReg dst, XReg src1, XReg src2);
    void VpunpcklbwX(XReg dst, XReg src1, XReg src2);
    void VpunpckhbwX(XReg dst, XReg src1, XReg src2);
    void VunpckhpdX(XReg dst, XReg src1, XReg src2);
    void Vaddsd(XReg dst, XReg src1, XReg src2);
    void Vmulsd(XReg dst, XReg src1, XReg src2);
    void Vcvtss2sd(XReg dst, XReg src1, XReg src2);
    void Vzeroupper();

    // ---- Forms of the hash block routines
    void Add32Mem(Reg dst, Reg base, int32_t disp);  // add r32, dword ptr [base + disp]
    void AddMem(Reg dst, Reg base, int32_t disp);    // add r64, qword ptr [base + disp]
    void Psrlq(XReg r, uint8_t count);
    void Pshuflw(XReg dst, XReg src, uint8_t order);
    void Pshufhw(XReg dst, XReg src, uint8_t order);
    void MovqLow(XReg dst, XReg src);  // the low quadword; the high one of dst becomes zero
    void Rorx32(Reg dst, Reg src, uint8_t count);  // BMI2: dst = src rotated, flags untouched
    void Xgetbv();                                 // edx:eax = the control register ecx
    void VpalignrX(XReg dst, XReg high, XReg low, uint8_t bytes);
    void VpsrldX(XReg dst, XReg src, uint8_t count);
    void VpslldX(XReg dst, XReg src, uint8_t count);
    void VpsrlqX(XReg dst, XReg src, uint8_t count);
    void VpslldqX(XReg dst, XReg src, uint8_t bytes);
    void VpxorX(XReg dst, XReg src1, XReg src2);
    void VmovqLowX(XReg dst, XReg src);
    void VpadddMemX(XReg dst, XReg src1, Reg base, int32_t disp);
    void VmovdquStoreX(Reg base, int32_t disp, XReg src);

    // ---- Wide multiplication (BMI2 and ADX)
    void Mulx(Reg hi, Reg lo, Reg src);  // hi:lo = rdx * src, flags untouched
    void MulxMem(Reg hi, Reg lo, Reg base, int32_t disp);
    void Adcx(Reg dst, Reg src);  // dst += src + CF, setting only CF
    void Adox(Reg dst, Reg src);  // dst += src + OF, setting only OF

    // The number of items appended so far (instructions, labels and jumps).
    size_t ItemCount() const { return items_.size(); }

  private:
    // One entry of the instruction stream: a code item (a slice of code_ and of fixups_),
    // a label item (ref into names_, no bytes) or a jump item (ref into jumps_, no bytes until
    // Finish). Kept to 16 bytes: a program has one per instruction.
    enum class Kind : uint8_t { Code, Label, Jump };
    struct Item {
        uint32_t codeStart = 0;
        uint32_t fixupStart = 0;
        uint16_t codeLen = 0;  // an instruction has at most 15 bytes
        uint8_t fixupCount = 0;
        Kind kind = Kind::Code;
        int32_t ref = -1;  // the label's name or the jump, by kind
    };
    static_assert(sizeof(Item) == 16);
    // A fixup while the text is built: its offset within the item and its symbol, interned.
    struct PendingFixup {
        uint32_t offset;
        int32_t sym;       // index into names_
        uint32_t end = 4;  // the bytes from the field's start to the instruction's end
    };
    struct Jump {
        uint8_t cond;    // 255: the unconditional jmp
        int32_t target;  // index into names_
        bool isLong;     // false when made; set by Finish
        int Size() const { return !isLong ? 2 : cond == 255 ? 5 : 6; }
    };

    int32_t intern(std::string_view name);
    void jump(uint8_t cond, std::string_view label, std::string line);

    // Appends one code item and the listing line "    " + text.
    void emit(const Inst& code, std::string text);
    // Adds a fixup of sym to the last item and four zero bytes to its code.
    void rel32(std::string_view sym, uint32_t end = 4);

    // Shared steps of the encoder families.
    void alu(const char* mnemonic, uint8_t digit, Reg r, int32_t imm);
    void arith(const char* mnemonic, uint8_t opcode, Reg dst, Reg src);
    void group3(const char* mnemonic, uint8_t digit, Reg r);
    void shift(const char* mnemonic, uint8_t digit, Reg r, uint8_t count);
    void shiftCL(const char* mnemonic, uint8_t digit, Reg r);
    void bitOp(const char* mnemonic, uint8_t digit, Reg r, uint8_t bit);
    void ripForm(const char* format, uint8_t opcode, Reg r, std::string_view sym, bool symFirst);
    void sse(const char* mnemonic, uint8_t prefix, uint8_t opcode, XReg dst, XReg src);
    void ps(const char* mnemonic, uint8_t opcode, XReg dst, XReg src);
    void sse66(const char* mnemonic, uint8_t escape, uint8_t opcode, XReg dst, XReg src, int imm);
    void vshift(const char* mnemonic, uint8_t opcode, uint8_t digit, XReg r, uint8_t count);
    void arith32(const char* mnemonic, uint8_t opcode, Reg dst, Reg src);
    void shift32(const char* mnemonic, uint8_t digit, Reg r, uint8_t count);
    void vrr(const char* mnemonic, int map, int pp, int w, int l, uint8_t opcode, uint8_t reg,
             uint8_t vvvv, uint8_t rm, int imm, std::string operands);
    void vrm(const char* mnemonic, int map, int pp, int w, int l, uint8_t opcode, uint8_t reg,
             uint8_t vvvv, Reg base, int32_t disp, int imm, std::string operands);
    void vemit(const char* mnemonic, const Inst& code, int imm, const std::string& operands);
    void vy3(const char* mnemonic, int map, int pp, uint8_t opcode, YReg dst, YReg src1, YReg src2);
    void vx3(const char* mnemonic, int map, int pp, uint8_t opcode, XReg dst, XReg src1, XReg src2);

    std::vector<Item> items_;
    Bytes code_;                        // the bytes of all code items, one after the other
    std::vector<PendingFixup> fixups_;  // the fixups of all code items, one after the other
    std::vector<Jump> jumps_;
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::vector<std::string> names_;  // label, jump-target and fixup names, interned
    std::unordered_map<std::string, int32_t, NameHash, std::equal_to<>> nameIndex_;
};

// The operand text of [base + disp]: "[rsi + 16]", "[rax]", "[rbp - 8]".
std::string MemText(Reg base, int32_t disp);

}  // namespace mivo::assembler
