// The integer encoders on registers, immediates and memory operands.
#include "asm/x64.h"

#include <gtest/gtest.h>

#include "asm/testing.h"

namespace mivo::assembler {
namespace {

using testing::Case;

// Each row holds a captureless lambda that calls one encoder, the instruction's bytes in hex and
// the listing text without its indent. The bytes pin the choice of form as well as the operands.
// For cmp r12, -1, 49 is REX.W plus REX.B for a register above 7, 83 takes a sign-extended byte,
// and FC is mod 11, digit 7, rm 4. The byte form covers -128 to 127, so 127 takes four bytes on
// rax while 128 takes six there and seven on rcx. Rows sit on both sides of each such limit, so
// keep them in pairs.
const Case kInteger[] = {
    // The immediate group picks 83 ib, 81 id, or the rax form for values beyond a byte.
    {[](Text& t) { t.CmpImm(r12, -1); }, "49 83 FC FF", "cmp r12, -1"},
    {[](Text& t) { t.CmpImm(rax, 127); }, "48 83 F8 7F", "cmp rax, 127"},
    {[](Text& t) { t.CmpImm(rax, 128); }, "48 3D 80 00 00 00", "cmp rax, 128"},
    {[](Text& t) { t.CmpImm(rcx, 128); }, "48 81 F9 80 00 00 00", "cmp rcx, 128"},
    {[](Text& t) { t.CmpImm(rax, -128); }, "48 83 F8 80", "cmp rax, -128"},
    {[](Text& t) { t.CmpImm(rax, -129); }, "48 3D 7F FF FF FF", "cmp rax, -129"},
    {[](Text& t) { t.AddImm(rcx, 1000); }, "48 81 C1 E8 03 00 00", "add rcx, 1000"},
    {[](Text& t) { t.AddImm(rax, 8); }, "48 83 C0 08", "add rax, 8"},
    {[](Text& t) { t.SubImm(rsp, 40); }, "48 83 EC 28", "sub rsp, 40"},
    {[](Text& t) { t.AndImm(rax, -16); }, "48 83 E0 F0", "and rax, -16"},
    {[](Text& t) { t.OrImm(r9, 4096); }, "49 81 C9 00 10 00 00", "or r9, 4096"},
    {[](Text& t) { t.XorImm(rax, 255); }, "48 35 FF 00 00 00", "xor rax, 255"},
    {[](Text& t) { t.SubImm(r15, -2147483647 - 1); }, "49 81 EF 00 00 00 80",
     "sub r15, -2147483648"},
    {[](Text& t) { t.AdcImm(rdx, 0); }, "48 83 D2 00", "adc rdx, 0"},
    {[](Text& t) { t.AdcImm(r10, 1000); }, "49 81 D2 E8 03 00 00", "adc r10, 1000"},
    {[](Text& t) { t.Adc(rax, r10); }, "4C 11 D0", "adc rax, r10"},
    {[](Text& t) { t.SbbImm(r11, 0); }, "49 83 DB 00", "sbb r11, 0"},
    {[](Text& t) { t.SbbImm(rax, 1000); }, "48 1D E8 03 00 00", "sbb rax, 1000"},
    {[](Text& t) { t.Sbb(r9, rcx); }, "49 19 C9", "sbb r9, rcx"},
    // Moves: no shortening of their own.
    {[](Text& t) { t.MovImm(r15, -1); }, "49 C7 C7 FF FF FF FF", "mov r15, -1"},
    {[](Text& t) { t.MovImm(rax, 0); }, "48 C7 C0 00 00 00 00", "mov rax, 0"},
    {[](Text& t) { t.MovAbs(r11, 4294967296); }, "49 BB 00 00 00 00 01 00 00 00",
     "movabs r11, 4294967296"},
    {[](Text& t) { t.MovAbs(rax, -1); }, "48 B8 FF FF FF FF FF FF FF FF", "movabs rax, -1"},
    {[](Text& t) { t.MovAbs(rdx, 5); }, "48 BA 05 00 00 00 00 00 00 00", "movabs rdx, 5"},
    {[](Text& t) { t.Mov(r8, rsp); }, "49 89 E0", "mov r8, rsp"},
    {[](Text& t) { t.Mov(rax, r13); }, "4C 89 E8", "mov rax, r13"},
    {[](Text& t) { t.Push(r12); }, "41 54", "push r12"},
    {[](Text& t) { t.Pop(rbp); }, "5D", "pop rbp"},
    {[](Text& t) { t.Push(rsp); }, "54", "push rsp"},
    {[](Text& t) { t.Pop(rsp); }, "5C", "pop rsp"},
    {[](Text& t) { t.Push(rbp); }, "55", "push rbp"},
    {[](Text& t) { t.Pop(r13); }, "41 5D", "pop r13"},
    {[](Text& t) { t.PushImm(-1); }, "6A FF", "push -1"},
    {[](Text& t) { t.PushImm(127); }, "6A 7F", "push 127"},
    {[](Text& t) { t.PushImm(4096); }, "68 00 10 00 00", "push 4096"},
    // Register-register: R from the source, B from the destination.
    {[](Text& t) { t.Add(rax, rcx); }, "48 01 C8", "add rax, rcx"},
    {[](Text& t) { t.Or(rdx, r15); }, "4C 09 FA", "or rdx, r15"},
    {[](Text& t) { t.And(rax, rax); }, "48 21 C0", "and rax, rax"},
    {[](Text& t) { t.Sub(r9, rax); }, "49 29 C1", "sub r9, rax"},
    {[](Text& t) { t.Xor(r8, r8); }, "4D 31 C0", "xor r8, r8"},
    {[](Text& t) { t.Cmp(rsp, rbp); }, "48 39 EC", "cmp rsp, rbp"},
    {[](Text& t) { t.Test(rax, r11); }, "4C 85 D8", "test rax, r11"},
    // Destination in the reg field.
    {[](Text& t) { t.IMul(rax, r10); }, "49 0F AF C2", "imul rax, r10"},
    {[](Text& t) { t.IMul(r9, rcx); }, "4C 0F AF C9", "imul r9, rcx"},
    {[](Text& t) { t.ImulImm(rcx, rcx, 10); }, "48 6B C9 0A", "imul rcx, rcx, 10"},
    {[](Text& t) { t.ImulImm(rax, rbx, -3); }, "48 6B C3 FD", "imul rax, rbx, -3"},
    {[](Text& t) { t.Bsr(r11, rax); }, "4C 0F BD D8", "bsr r11, rax"},
    {[](Text& t) { t.Neg(r14); }, "49 F7 DE", "neg r14"},
    {[](Text& t) { t.Mul(rbx); }, "48 F7 E3", "mul rbx"},
    {[](Text& t) { t.IMulWide(rcx); }, "48 F7 E9", "imul rcx"},
    {[](Text& t) { t.Div(rcx); }, "48 F7 F1", "div rcx"},
    {[](Text& t) { t.IDiv(r8); }, "49 F7 F8", "idiv r8"},
    {[](Text& t) { t.Inc(r8); }, "49 FF C0", "inc r8"},
    {[](Text& t) { t.Dec(rax); }, "48 FF C8", "dec rax"},
    // Shifts: the count 1 has its own form without an immediate; 0 is written as given.
    {[](Text& t) { t.ShlImm(rax, 1); }, "48 D1 E0", "shl rax, 1"},
    {[](Text& t) { t.ShlImm(rax, 0); }, "48 C1 E0 00", "shl rax, 0"},
    {[](Text& t) { t.ShrImm(r9, 63); }, "49 C1 E9 3F", "shr r9, 63"},
    {[](Text& t) { t.SarImm(rdx, 3); }, "48 C1 FA 03", "sar rdx, 3"},
    {[](Text& t) { t.RorImm(rax, 8); }, "48 C1 C8 08", "ror rax, 8"},
    {[](Text& t) { t.RorImm(r12, 1); }, "49 D1 CC", "ror r12, 1"},
    {[](Text& t) { t.SarCL(rdx); }, "48 D3 FA", "sar rdx, cl"},
    {[](Text& t) { t.ShlCL(r10); }, "49 D3 E2", "shl r10, cl"},
    {[](Text& t) { t.ShrCL(rax); }, "48 D3 E8", "shr rax, cl"},
    {[](Text& t) { t.Btc(rax, 63); }, "48 0F BA F8 3F", "btc rax, 63"},
    {[](Text& t) { t.Bt(rcx, 5); }, "48 0F BA E1 05", "bt rcx, 5"},
    {[](Text& t) { t.Bts(r12, 0); }, "49 0F BA EC 00", "bts r12, 0"},
    // 32-bit and byte forms carry a REX byte only for registers above 7.
    {[](Text& t) { t.Xor32(rax, rax); }, "31 C0", "xor eax, eax"},
    {[](Text& t) { t.Xor32(r9, r9); }, "45 31 C9", "xor r9d, r9d"},
    {[](Text& t) { t.Xor32(r8, rax); }, "41 31 C0", "xor r8d, eax"},
    {[](Text& t) { t.Xor32(rax, r8); }, "44 31 C0", "xor eax, r8d"},
    {[](Text& t) { t.MovzxByte(r10, al); }, "44 0F B6 D0", "movzx r10d, al"},
    {[](Text& t) { t.MovzxByte(rax, bl); }, "0F B6 C3", "movzx eax, bl"},
    {[](Text& t) { t.And8(al, cl); }, "20 C8", "and al, cl"},
    {[](Text& t) { t.Or8(bl, dl); }, "08 D3", "or bl, dl"},
    // Fixed forms.
    {[](Text& t) { t.Cqo(); }, "48 99", "cqo"},
    {[](Text& t) { t.Syscall(); }, "0F 05", "syscall"},
    {[](Text& t) { t.Ud2(); }, "0F 0B", "ud2"},
    {[](Text& t) { t.Pause(); }, "F3 90", "pause"},
    {[](Text& t) { t.RepMovsb(); }, "F3 A4", "rep movsb"},
    {[](Text& t) { t.RepStosb(); }, "F3 AA", "rep stosb"},
    {[](Text& t) { t.RepStosq(); }, "F3 48 AB", "rep stosq"},
    {[](Text& t) { t.Cpuid(); }, "0F A2", "cpuid"},
};

// Rows that name a symbol carry two more values, the fixup's offset in the instruction and its
// symbol; the other rows leave them out. The low three bits of the base decide the odd cases: rm
// 100 announces a SIB byte, so rsp and r12 as base are written through one (24 after 44 in the
// first row), and mod 00 with rm 101 means rip-relative, so rbp and r13 use mod 01 with a zero
// byte. Displacements from -128 to 127 take one byte, others four: -200 is 38 FF FF FF.
const Case kMemory[] = {
    // rsp and r12 need the SIB byte; rbp and r13 need a displacement byte even for 0.
    {[](Text& t) { t.Load(rax, rsp, 8); }, "48 8B 44 24 08", "mov rax, qword ptr [rsp + 8]"},
    {[](Text& t) { t.Load(rax, rbp, 0); }, "48 8B 45 00", "mov rax, qword ptr [rbp]"},
    {[](Text& t) { t.Load(r12, r13, 0); }, "4D 8B 65 00", "mov r12, qword ptr [r13]"},
    {[](Text& t) { t.Load(rax, r12, -8); }, "49 8B 44 24 F8", "mov rax, qword ptr [r12 - 8]"},
    {[](Text& t) { t.Load(rcx, r12, 0); }, "49 8B 0C 24", "mov rcx, qword ptr [r12]"},
    {[](Text& t) { t.Load(rdx, rsp, 0); }, "48 8B 14 24", "mov rdx, qword ptr [rsp]"},
    {[](Text& t) { t.Load(rax, rbx, 127); }, "48 8B 43 7F", "mov rax, qword ptr [rbx + 127]"},
    {[](Text& t) { t.Load(rax, rbx, 128); }, "48 8B 83 80 00 00 00",
     "mov rax, qword ptr [rbx + 128]"},
    {[](Text& t) { t.Load(rax, rbx, -128); }, "48 8B 43 80", "mov rax, qword ptr [rbx - 128]"},
    {[](Text& t) { t.Load(rax, rax, 200); }, "48 8B 80 C8 00 00 00",
     "mov rax, qword ptr [rax + 200]"},
    {[](Text& t) { t.Load(r15, rsp, 1024); }, "4C 8B BC 24 00 04 00 00",
     "mov r15, qword ptr [rsp + 1024]"},
    {[](Text& t) { t.Load(rax, r13, -2147483647 - 1); }, "49 8B 85 00 00 00 80",
     "mov rax, qword ptr [r13 - 2147483648]"},
    {[](Text& t) { t.Store(rbp, -200, rcx); }, "48 89 8D 38 FF FF FF",
     "mov qword ptr [rbp - 200], rcx"},
    {[](Text& t) { t.Store(rsp, 16, rax); }, "48 89 44 24 10", "mov qword ptr [rsp + 16], rax"},
    {[](Text& t) { t.Store(r8, 0, r9); }, "4D 89 08", "mov qword ptr [r8], r9"},
    {[](Text& t) { t.Lea(rdi, rsp, 0); }, "48 8D 3C 24", "lea rdi, [rsp]"},
    {[](Text& t) { t.Lea(rax, rbx, -129); }, "48 8D 83 7F FF FF FF", "lea rax, [rbx - 129]"},
    {[](Text& t) { t.Lea(r10, rbp, 16); }, "4C 8D 55 10", "lea r10, [rbp + 16]"},
    {[](Text& t) { t.StoreImm(r13, 0, -1); }, "49 C7 45 00 FF FF FF FF", "mov qword ptr [r13], -1"},
    {[](Text& t) { t.StoreImm(rsp, 8, 1000); }, "48 C7 44 24 08 E8 03 00 00",
     "mov qword ptr [rsp + 8], 1000"},
    {[](Text& t) { t.LoadByte(rax, rsi, 0); }, "0F B6 06", "movzx eax, byte ptr [rsi]"},
    {[](Text& t) { t.LoadByte(r8, r13, 1); }, "45 0F B6 45 01", "movzx r8d, byte ptr [r13 + 1]"},
    {[](Text& t) { t.LoadByte(rax, r9, 0); }, "41 0F B6 01", "movzx eax, byte ptr [r9]"},
    {[](Text& t) { t.LoadByte(r11, rdi, -1); }, "44 0F B6 5F FF", "movzx r11d, byte ptr [rdi - 1]"},
    {[](Text& t) { t.StoreByte(r12, 0, cl); }, "41 88 0C 24", "mov byte ptr [r12], cl"},
    {[](Text& t) { t.StoreByte(rdi, 3, al); }, "88 47 03", "mov byte ptr [rdi + 3], al"},
    // Past bl a byte register needs a REX: without one, 4 to 7 would be ah to bh.
    {[](Text& t) { t.StoreByte(rax, 0, r8); }, "44 88 00", "mov byte ptr [rax], r8b"},
    {[](Text& t) { t.StoreByte(r9, -8, r15); }, "45 88 79 F8", "mov byte ptr [r9 - 8], r15b"},
    {[](Text& t) { t.StoreByte(rcx, 1, rsi); }, "40 88 71 01", "mov byte ptr [rcx + 1], sil"},
    {[](Text& t) { t.StoreByte(rsp, 0, rdi); }, "40 88 3C 24", "mov byte ptr [rsp], dil"},
    {[](Text& t) { t.SetCC(Cond::E, r8); }, "41 0F 94 C0", "sete r8b"},
    {[](Text& t) { t.SetCC(Cond::B, rdi); }, "40 0F 92 C7", "setb dil"},
    {[](Text& t) { t.MovzxByte(r9, r9); }, "45 0F B6 C9", "movzx r9d, r9b"},
    {[](Text& t) { t.MovzxByte(rax, rsi); }, "40 0F B6 C6", "movzx eax, sil"},
    {[](Text& t) { t.StoreByteImm(rdi, -1, 255); }, "C6 47 FF FF", "mov byte ptr [rdi - 1], 255"},
    {[](Text& t) { t.StoreByteImm(r8, 0, 7); }, "41 C6 00 07", "mov byte ptr [r8], 7"},
    {[](Text& t) { t.StoreByteImm(rsp, 0, 128); }, "C6 04 24 80", "mov byte ptr [rsp], 128"},
    {[](Text& t) { t.LockXadd(rax, 8, rcx); }, "F0 48 0F C1 48 08",
     "lock xadd qword ptr [rax + 8], rcx"},
    {[](Text& t) { t.LockXadd(r12, 0, r9); }, "F0 4D 0F C1 0C 24", "lock xadd qword ptr [r12], r9"},
    // rip forms: seven bytes, the field at 3.
    {[](Text& t) { t.LeaRIP(rsi, "str3"); }, "48 8D 35 00 00 00 00", "lea rsi, [rip + str3]", 3,
     "str3"},
    {[](Text& t) { t.LoadRIP(r8, "counter"); }, "4C 8B 05 00 00 00 00",
     "mov r8, qword ptr [rip + counter]", 3, "counter"},
    {[](Text& t) { t.StoreRIP("counter", rax); }, "48 89 05 00 00 00 00",
     "mov qword ptr [rip + counter], rax", 3, "counter"},
    {[](Text& t) { t.StoreRIP("slot", r15); }, "4C 89 3D 00 00 00 00",
     "mov qword ptr [rip + slot], r15", 3, "slot"},
    {[](Text& t) { t.IncRIP("depth"); }, "48 FF 05 00 00 00 00", "inc qword ptr [rip + depth]", 3,
     "depth"},
    {[](Text& t) { t.DecRIP("depth"); }, "48 FF 0D 00 00 00 00", "dec qword ptr [rip + depth]", 3,
     "depth"},
    // The compare's immediate follows the field: the distance is taken from after it.
    {[](Text& t) { t.CmpRIPImm("depth", 10000); }, "48 81 3D 00 00 00 00 10 27 00 00",
     "cmp qword ptr [rip + depth], 10000", 3, "depth"},
    {[](Text& t) { t.CmpRIPImm("low", -2); }, "48 83 3D 00 00 00 00 FE",
     "cmp qword ptr [rip + low], -2", 3, "low"},
    {[](Text& t) { t.CmpMem(rcx, rax, 8); }, "48 3B 48 08", "cmp rcx, qword ptr [rax + 8]"},
    {[](Text& t) { t.CmpMem(r11, r12, 8); }, "4D 3B 5C 24 08", "cmp r11, qword ptr [r12 + 8]"},
    {[](Text& t) { t.CmpMem(rdx, rbp, -16); }, "48 3B 55 F0", "cmp rdx, qword ptr [rbp - 16]"},
    // Scaled-index addresses: the SIB byte, REX.X for the high index registers, and [rbp] or
    // [r13] as the base with a zero displacement byte.
    {[](Text& t) { t.LeaIndex(rax, rax, rcx, 8); }, "48 8D 04 C8", "lea rax, [rax + rcx*8]"},
    {[](Text& t) { t.LeaIndex(rax, rax, rcx, 1); }, "48 8D 04 08", "lea rax, [rax + rcx*1]"},
    {[](Text& t) { t.LeaIndex(r9, r12, r10, 2); }, "4F 8D 0C 54", "lea r9, [r12 + r10*2]"},
    {[](Text& t) { t.LeaIndex(rdx, r13, r8, 4); }, "4B 8D 54 85 00", "lea rdx, [r13 + r8*4]"},
    {[](Text& t) { t.LeaIndex(rcx, rbp, rax, 8); }, "48 8D 4C C5 00", "lea rcx, [rbp + rax*8]"},
    {[](Text& t) { t.LoadIndex(r8, rax, rcx, 8); }, "4C 8B 04 C8", "mov r8, qword ptr [rax + rcx*8]"},
    {[](Text& t) { t.LoadIndex(rax, r13, r15, 2); }, "4B 8B 44 7D 00",
     "mov rax, qword ptr [r13 + r15*2]"},
    {[](Text& t) { t.LoadByteIndex(r8, rax, rbx); }, "44 0F B6 04 18",
     "movzx r8d, byte ptr [rax + rbx*1]"},
    {[](Text& t) { t.LoadByteIndex(rdx, rax, rcx); }, "0F B6 14 08",
     "movzx edx, byte ptr [rax + rcx*1]"},
    {[](Text& t) { t.LoadByteIndex(rsi, rbp, r12); }, "42 0F B6 74 25 00",
     "movzx esi, byte ptr [rbp + r12*1]"},
    {[](Text& t) { t.CmpMemImm(rbp, -8, 60); }, "48 83 7D F8 3C", "cmp qword ptr [rbp - 8], 60"},
    {[](Text& t) { t.CmpMemImm(rbp, -200, -1); }, "48 83 BD 38 FF FF FF FF",
     "cmp qword ptr [rbp - 200], -1"},
    {[](Text& t) { t.CmpMemImm(r12, 16, 10000); }, "49 81 7C 24 10 10 27 00 00",
     "cmp qword ptr [r12 + 16], 10000"},
    {[](Text& t) { t.PushMem(rbp, -8); }, "FF 75 F8", "push qword ptr [rbp - 8]"},
    {[](Text& t) { t.PushMem(rsp, 8); }, "FF 74 24 08", "push qword ptr [rsp + 8]"},
    {[](Text& t) { t.PushMem(r13, 0); }, "41 FF 75 00", "push qword ptr [r13]"},
    {[](Text& t) { t.PushMem(rbp, -1024); }, "FF B5 00 FC FF FF", "push qword ptr [rbp - 1024]"},
    {[](Text& t) { t.IncMem(rax, -8); }, "48 FF 40 F8", "inc qword ptr [rax - 8]"},
    {[](Text& t) { t.DecMem(rcx, -8); }, "48 FF 49 F8", "dec qword ptr [rcx - 8]"},
    {[](Text& t) { t.IncMem(r12, 0); }, "49 FF 04 24", "inc qword ptr [r12]"},
    {[](Text& t) { t.DecMem(r13, 1000); }, "49 FF 8D E8 03 00 00", "dec qword ptr [r13 + 1000]"},
    {[](Text& t) { t.LoadGS(rax, 48); }, "65 48 8B 04 25 30 00 00 00",
     "mov rax, qword ptr gs:[48]"},
    {[](Text& t) { t.StoreGS(88, r9); }, "65 4C 89 0C 25 58 00 00 00", "mov qword ptr gs:[88], r9"},
};

// Integer rows have no symbols, so their expected bytes are complete instructions with no field
// left to fill in.
TEST(Integer, Encodes) {
    // The whole array is passed, so a new row is picked up here and in the assembler comparison
    // below without further edits.
    testing::RunCases(kInteger);
}
// Uses the same rows as the test above, so an expected text has to be valid GNU-assembler input as
// well as equal to the listing. The mnemonic matters for this: the row for rdx and 5 says movabs
// because an assembler given a plain mov with that value would choose the seven-byte form instead
// of the ten-byte one.
TEST(Integer, MatchesGnuAs) {
    testing::GasCheck(kInteger);
}
// In the rip rows the four field bytes are expected as zeros, because an encoder only records a
// fixup and the distance is stored later by the writer. The offset is 3 in each of them: REX,
// opcode and ModRM come first. With an immediate behind the field the offset stays 3 and only the
// fixup's Size grows, to 8 for the compare with 10000 and to 5 for the one with -2.
TEST(Memory, Encodes) {
    testing::RunCases(kMemory);
}
// The text of a zero displacement has no number, as in [r13], yet the bytes hold the extra 00. The
// listing and the encoding agree only because an assembler adds that byte by itself.
TEST(Memory, MatchesGnuAs) {
    testing::GasCheck(kMemory);
}

// Checks the name functions directly, without a Text. The listing is built from these names, so a
// wrong one would make the text disagree with correct bytes.
TEST(Registers, Names) {
    EXPECT_EQ(rax.String(), "rax");
    EXPECT_EQ(r15.String(), "r15");
    // Numbers 0 to 7 and 8 to 15 follow different naming patterns, so each width is tried on both
    // sides of the boundary: esp swaps the first letter, r8d adds a suffix.
    EXPECT_EQ(rsp.Name32(), "esp");
    EXPECT_EQ(r8.Name32(), "r8d");
    // bl is the same value as rbx, Reg{3}; the type holds no width, and the encoder chooses which
    // name function to call.
    EXPECT_EQ(bl.Name8(), "bl");
    // Number 4 must read spl, not ah. The same number means ah in an instruction without a REX
    // byte, so this name goes with encoders that add a 40 prefix for registers 4 to 7.
    EXPECT_EQ(rsp.Name8(), "spl");
    EXPECT_EQ(r8.Name8(), "r8b");
    EXPECT_EQ(r15.Name8(), "r15b");
    EXPECT_EQ(xmm15.String(), "xmm15");
    EXPECT_EQ(ymm3.String(), "ymm3");
    // The sign becomes the operator and the magnitude follows it, giving "- 8" rather than "+ -8".
    EXPECT_EQ(MemText(rbp, -8), "[rbp - 8]");
    EXPECT_EQ(MemText(rsi, 16), "[rsi + 16]");
    // A zero displacement is dropped from the text altogether.
    EXPECT_EQ(MemText(rax, 0), "[rax]");
    // The smallest int32_t has no positive counterpart in 32 bits, so the magnitude 2147483648
    // needs a wider or unsigned type. The argument is written as a subtraction because 2147483648
    // does not fit an int literal.
    EXPECT_EQ(MemText(r13, -2147483647 - 1), "[r13 - 2147483648]");
}

// Three encoders, two of them with a symbol, show how item-relative fixup offsets turn into
// offsets within Code. There are no jumps here, so Finish has nothing to size and the code is the
// three instructions end to end.
TEST(Encoders, OneItemAndOneLineEach) {
    // A symbol reference extends the encoder's own item instead of adding another.
    Text t;
    // Three bytes with no fixup, placed first so that the later offsets differ from the ones
    // inside their items.
    t.Mov(rax, rbx);
    t.LeaRIP(rdi, "msg");
    t.Call("f");
    // Counted before Finish, while the stream is being built. An encoder that added a separate
    // item for its symbol field would give 5.
    EXPECT_EQ(t.ItemCount(), 3u);
    // Lines and items match here because no Comment is used; a Comment would add a line without an
    // item.
    EXPECT_EQ(t.Lines.size(), 3u);
    // An Error that tests false means success. Code and Fixups are empty until this call, so the
    // checks below depend on it. Neither msg nor f is placed as a label, and Finish still
    // succeeds: such names stay in Fixups for the writer.
    ASSERT_FALSE(t.Finish());
    // An ASSERT, since the next two lines index the vector and must not run if it is shorter.
    ASSERT_EQ(t.Fixups.size(), 2u);
    // The lea starts at 3 and its field lies 3 bytes in, so 3 + 3 = 6. Offset + Size is 10, the
    // end of the lea, from which the distance is measured.
    EXPECT_EQ(t.Fixups[0], (Fixup{6, 4, "msg"}));
    // The call starts at 3 + 7 = 10 and its field follows one opcode byte, so the offset is 11.
    // The order of the two fixups is the order of the code.
    EXPECT_EQ(t.Fixups[1], (Fixup{11, 4, "f"}));
    // 3 + 7 + 5 bytes. The last fixup ends at 11 + 4 = 15 too, so the zero bytes of the fields are
    // counted in the code.
    EXPECT_EQ(t.Code.size(), 15u);
}

}  // namespace
}  // namespace mivo::assembler
