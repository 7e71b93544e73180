// The virtual stack's pushes, registers, flags and borrowed operands, read from the listing.
#include "codegen/vstack.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "codegen/linux/linux.h"
#include "codegen/walk_testing.h"

namespace mivo::codegen {
namespace {

using namespace assembler;

// Members are initialised in the order declared, and each constructor borrows from the ones before
// it: rt takes p and os, and vs takes p.Text, rt and strings. Moving vs up would hand it objects
// not yet built. Tests make a fresh Fixture for each case, so label numbers start again at 1 and
// expected listings can name .Lref_none1 or .Lvl_ok1 outright.
struct Fixture {
    Program p;
    linuxSyscallTarget os;
    runtime rt{p, os};
    // Text literals refer to these by index: index 0 is labelled str0 in the listing and has
    // length 5, which is where "push 5" in the expected output comes from.
    std::vector<std::string> strings = {"hello", "x"};
    vstack vs = newVstack(p.Text, rt, strings);

    // Joins the listing into one string with a newline after each line. The four-space indent of
    // instructions is cut off, so labels, which have none, and instructions are compared in the
    // same form.
    std::string lines() const {
        std::string out;
        for (const std::string& l : p.Text.Lines)
            out += (l.starts_with("    ") ? l.substr(4) : l) + "\n";
        return out;
    }
};

// val holds a raw 64-bit word, so the same helper serves integers and the bit patterns of floats
// that intoX is given below.
ventry constant(int64_t v) {
    ventry e;
    e.kind = vConst;
    e.val = v;
    return e;
}
// The meaning of slot and val depends on kind. For variables, slot n lies at [rbp - 8*(n+1)], so
// slot 1 is [rbp - 16]. For vTextConst, slot is the index into strings. For the field kinds, slot
// holds the object and val is the byte offset inside it. For vTextSlot, val 1 means that pushing
// takes a reference, and val 0 that it does not.
ventry ofKind(int kind, int64_t slot, int64_t val = 0, ir::Type type = {}) {
    ventry e;
    e.kind = kind;
    e.slot = slot;
    e.val = val;
    e.type = type;
    return e;
}

// push takes an immediate of 32 signed bits, so 2147483647 and -2147483648 go directly while
// 2147483648 needs movabs through rax. A text is two words, address first and length on top: slot
// 2 has its address at [rbp - 24] and its length at [rbp - 32]. Code that pops a text relies on
// this order. A counted value is pushed before its reference is taken, with the address still in
// rax for mivo_ref.
TEST(Vstack, PushesEachKindOfEntry) {
    struct Case {
        ventry e;
        const char* want;
    } cases[] = {
        {constant(2147483647), "push 2147483647\n"},
        {constant(-2147483648LL), "push -2147483648\n"},
        {constant(2147483648LL), "movabs rax, 2147483648\npush rax\n"},
        {ofKind(vSlot, 1), "push qword ptr [rbp - 16]\n"},
        {ofKind(vCounted, 0), "mov rax, qword ptr [rbp - 8]\npush rax\ncall mivo_ref\n"},
        {ofKind(vTextSlot, 2, 1),
         "push qword ptr [rbp - 24]\npush qword ptr [rbp - 32]\n"
         "mov rax, qword ptr [rbp - 24]\ncall mivo_ref\n"},
        {ofKind(vTextSlot, 2, 0), "push qword ptr [rbp - 24]\npush qword ptr [rbp - 32]\n"},
        {ofKind(vTextConst, 0, 0), "lea rax, [rip + str0]\npush rax\npush 5\n"},
        // A field read without a reference takes it only when pushed; a list is never laid out
        // with the program, so its count goes up in line.
        {ofKind(vField, 0, 16, ir::ListOf(ir::TypeInt)),
         "mov rax, qword ptr [rbp - 8]\nmov rax, qword ptr [rax + 16]\npush rax\ntest rax, rax\n"
         "je .Lref_none1\ninc qword ptr [rax - 8]\n"
         ".Lref_none1:\n"},
        // A text field: both words through r11, the reference on the address word.
        {ofKind(vTextField, 1, 24, ir::TypeStr),
         "mov r11, qword ptr [rbp - 16]\npush qword ptr [r11 + 24]\npush qword ptr [r11 + 32]\n"
         "mov rax, qword ptr [r11 + 24]\ncall mivo_ref\n"},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.vs.push(c.e);
        // Entries are descriptions of values that may not have been loaded yet; flush turns them
        // into real pushes. Afterwards the values live on the machine stack alone, so entries must
        // be empty or they would be pushed a second time.
        f.vs.flush();
        EXPECT_EQ(f.lines(), c.want);
        EXPECT_TRUE(f.vs.entries.empty());
    }
}

// Registers are handed out in the order r8, r9, r10, rsi, rdi. When all five hold entries, alloc
// has to free one, and it does so by flushing everything from the oldest entry up. Spilling a
// single register would put it on the machine stack out of order with the entries around it.
TEST(Vstack, ASixthRegisterFlushesTheFiveAndStartsOverWithR8) {
    Fixture f;
    // Each call moves rax into the next free register and records that register as an entry, so
    // the loop uses up the whole pool without a push.
    for (int i = 0; i < 5; i++) f.vs.result(rax);
    EXPECT_EQ(f.vs.entries.size(), 5u);
    const Reg r = f.vs.alloc();
    EXPECT_EQ(r, r8);
    EXPECT_TRUE(f.vs.entries.empty());
    EXPECT_EQ(f.lines(),
              "mov r8, rax\nmov r9, rax\nmov r10, rax\nmov rsi, rax\nmov rdi, rax\n"
              "push r8\npush r9\npush r10\npush rsi\npush rdi\n");
}

// A vFlags entry has its value only in the processor's flags, which the next arithmetic
// instruction would overwrite. Before another entry goes on top, the condition is made into a 0 or
// 1 in a register: setl writes dl, movzx widens it, and the result lands in r8.
TEST(Vstack, AFlagsEntryIsSettledBeforeAPush) {
    Fixture f;
    ventry flags;
    flags.kind = vFlags;
    flags.cc = Cond::L;
    // The entry is put in place by hand with no compare emitted, so the listing shows only the
    // settling code.
    f.vs.entries.push_back(flags);
    f.vs.push(constant(1));
    // An assertion, since entries[0] is read next. The constant on top is still pending and adds
    // nothing to the listing.
    ASSERT_EQ(f.vs.entries.size(), 2u);
    EXPECT_EQ(f.vs.entries[0].kind, vReg);
    EXPECT_EQ(f.lines(), "setl dl\nmovzx edx, dl\nmov r8, rdx\n");
}

// Zero is made with pxor and needs no data. Another constant is read from a data entry named after
// its bits, here 3ff0000000000000 for 1.0, so a second use finds the same name and refers to it
// instead of defining it again.
TEST(Vstack, FloatConstantsAreStoredOnce) {
    Fixture f;
    const int64_t one = 0x3ff0000000000000;
    f.vs.intoX(constant(0), xmm2);
    f.vs.intoX(constant(one), xmm3);
    f.vs.intoX(constant(one), xmm4);
    EXPECT_EQ(f.lines(),
              "pxor xmm2, xmm2\nmovsd xmm3, qword ptr [rip + mivo_f_3ff0000000000000]\n"
              "movsd xmm4, qword ptr [rip + mivo_f_3ff0000000000000]\n");
    EXPECT_TRUE(f.p.Data.Has("mivo_f_3ff0000000000000"));
    EXPECT_FALSE(f.p.Data.Check());
}

// An instruction that only reads its texts can borrow them: they are pushed without mivo_ref, and
// rt.noDrop records which words must not be released afterwards. Both halves have to agree,
// because skipping the reference but still dropping it would free a text that its variable still
// holds.
TEST(Vstack, BorrowedTextsArePushedWithoutReferences) {
    struct Case {
        const char* name;
        std::vector<ventry> entries;
        ir::Instr in;
        // Depths are counted in words from the top of the stack, starting at 0. With a counted
        // text below a literal, the literal's length is 0 and its address 1, the counted text's
        // length is 2 and its address 3. Only the address word carries a reference, hence {3}.
        std::vector<int64_t> noDrop;  // empty: nothing is borrowed
    } cases[] = {
        // CONCAT of two texts: a counted slot text below a literal.
        {"counted under literal",
         {ofKind(vTextSlot, 0, 1), ofKind(vTextConst, 1)},
         {ir::CONCAT, 2},
         {3}},
        // Only literals: nothing counted to save.
        {"literals only",
         {ofKind(vTextConst, 0), ofKind(vTextConst, 1), ofKind(vTextConst, 0)},
         {ir::CONCAT, 3},
         {}},
        // Three texts, one counted among them: its pointer depth alone.
        {"one counted of three",
         {ofKind(vTextConst, 0), ofKind(vTextSlot, 4, 1), ofKind(vTextConst, 1)},
         {ir::CONCAT, 3},
         {3}},
        // A text field beside a literal: no reference for the field either.
        {"text field",
         {ofKind(vTextField, 0, 8, ir::TypeStr), ofKind(vTextConst, 1)},
         {ir::CONCAT, 2},
         {3}},
        // A two-word text straddling the boundary of the borrowed words.
        {"straddling", {ofKind(vTextSlot, 0, 1), ofKind(vSlot, 3)}, {ir::PRINT_STR}, {}},
        // Fewer entries than words.
        {"too few", {ofKind(vCounted, 3)}, {ir::PRINT_STR}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Entries are set directly rather than through push, so nothing can be emitted before
        // borrowFor and the listing is its work alone.
        f.vs.entries = c.entries;
        f.vs.borrowFor(c.in);
        std::vector<int64_t> marked;
        for (const auto& [k, v] : f.rt.noDrop) {
            // Only depths whose value is set count as borrowed. No case expects more than one, so
            // the order in which the map is walked does not matter.
            if (v) marked.push_back(k);
        }
        EXPECT_EQ(marked, c.noDrop);
        // Borrowing is all or nothing. PRINT_STR takes two words: in "straddling" the top entry
        // supplies one and the second would split the text below it, and in "too few" only one
        // word is pending. In those cases, as with literals alone, the entries stay as they were
        // and no code is emitted.
        if (c.noDrop.empty()) {
            EXPECT_EQ(f.vs.entries.size(), c.entries.size());
            EXPECT_EQ(f.lines(), "");
        } else {
            EXPECT_TRUE(f.vs.entries.empty());
            // The exact pushes are covered elsewhere; what matters here is that the operands were
            // laid on the machine stack and that no reference was taken on the way.
            EXPECT_EQ(f.lines().find("mivo_ref"), std::string::npos);
        }
    }
}

// Offers each instruction to the virtual stack; the listing and whether the last one declined.
struct Lowered {
    std::string lines;
    bool declined = false;
};
// Feeds the instructions one at a time to vs.op, which returns false when it declines. The flag is
// overwritten each time, so an instruction expected to decline must come last in its sequence.
Lowered lower(Fixture& f, const std::vector<ir::Instr>& code) {
    Lowered out;
    auto label = [](int64_t i) { return irLabel(i); };
    // The site callback stands for recording a source position. Here it writes a comment, so "#
    // site" in a listing shows that the position is recorded right before the call that can fail.
    auto site = [&f] { f.p.Text.Comment("site"); };
    for (const ir::Instr& in : code) out.declined = !f.vs.op(in, label, site);
    // There is no flush at this point. Values still pending leave no trace in the listing, and a
    // result may simply remain in r8 at the end of a case.
    out.lines = f.lines();
    return out;
}

// Arg is the slot, constant, label or string index, depending on the operation. For the list
// operations, B is the number of words in an element: 1 for ints, bytes and lists, 2 for texts.
// CONVERT uses B for the source type and T for the target.
ir::Instr instr(ir::Op op, int64_t arg = 0, int64_t b = 0, ir::Type t = 0) {
    ir::Instr in;
    in.Op = op;
    in.Arg = arg;
    in.B = b;
    in.T = t;
    return in;
}

// A sequence the virtual stack must lower whole, and the listing it must give.
struct LoweredCase {
    const char* name;
    std::vector<ir::Instr> code;
    const char* want;
};
// Each case gets its own Fixture, so slots, registers and label numbers do not carry over from one
// sequence to the next.
void expectLowered(const std::vector<LoweredCase>& cases) {
    for (const LoweredCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const Lowered got = lower(f, c.code);
        EXPECT_FALSE(got.declined);
        EXPECT_EQ(got.lines, c.want);
    }
}

// A compare stays in the flags until JUMP_IF_FALSE uses it with the condition reversed, so LT
// becomes jge and NOT of EQ becomes je. For floats the operands are swapped: a < b compares b with
// a and leaves on jbe. A NaN sets both carry and zero, so that jump is taken and the comparison
// counts as false.
TEST(Vstack, LowersSequencesWithoutPushes) {
    // A load of this type is counted, and pushing it runs test and inc, which destroy the flags.
    // That is why the case with a list pending below a compare first saves the result in r8 and
    // only then pushes the list.
    const ir::Type listStr = ir::ListOf(ir::TypeStr);
    // Division rounds toward zero, so a negative dividend needs correcting. By 2, -7 gains its
    // sign bit to become -6 and shifts to -3. By 8, -13 gains 7 to become -6, is masked to -8, and
    // the remainder is -13 + 8 = -5. By 7, the high half of -15 times the multiplier is -5, the
    // shift gives -3, and adding the sign bit gives -2. A mask such as -2^40 does not fit a 32-bit
    // immediate and goes through rdx.
    expectLowered({
        {"a compare feeds the jump",
         {instr(ir::LOAD_INT, 0), instr(ir::PUSH_INT, 10), instr(ir::LT),
          instr(ir::JUMP_IF_FALSE, 7)},
         "cmp qword ptr [rbp - 8], 10\njge .L7\n"},
        {"not of equal jumps on equal",
         {instr(ir::LOAD_INT, 0), instr(ir::LOAD_INT, 1), instr(ir::EQ), instr(ir::NOT),
          instr(ir::JUMP_IF_FALSE, 3)},
         "mov rax, qword ptr [rbp - 8]\ncmp rax, qword ptr [rbp - 16]\nje .L3\n"},
        {"two computed operands compared where they are",
         {instr(ir::LOAD_INT, 0), instr(ir::PUSH_INT, 1), instr(ir::ADD), instr(ir::LOAD_INT, 1),
          instr(ir::PUSH_INT, 2), instr(ir::ADD), instr(ir::LT), instr(ir::JUMP_IF_FALSE, 9)},
         "mov r8, qword ptr [rbp - 8]\nadd r8, 1\nmov r9, qword ptr [rbp - 16]\nadd r9, 2\n"
         "cmp r8, r9\njge .L9\n"},
        {"a computed operand compared with a variable",
         {instr(ir::LOAD_INT, 0), instr(ir::PUSH_INT, 1), instr(ir::ADD), instr(ir::LOAD_INT, 1),
          instr(ir::GT), instr(ir::JUMP_IF_FALSE, 9)},
         "mov r8, qword ptr [rbp - 8]\nadd r8, 1\ncmp r8, qword ptr [rbp - 16]\njle .L9\n"},
        {"a variable compared with a computed operand",
         {instr(ir::LOAD_INT, 0), instr(ir::LOAD_INT, 1), instr(ir::PUSH_INT, 1), instr(ir::ADD),
          instr(ir::LE), instr(ir::JUMP_IF_FALSE, 9)},
         "mov r8, qword ptr [rbp - 16]\nadd r8, 1\nmov rax, qword ptr [rbp - 8]\ncmp rax, r8\n"
         "jg .L9\n"},
        {"flags over a pending counted load are settled first",
         {instr(ir::LOAD_INT, 2, 0, listStr), instr(ir::LOAD_INT, 0), instr(ir::PUSH_INT, 1),
          instr(ir::GT), instr(ir::JUMP_IF_FALSE, 9)},
         "cmp qword ptr [rbp - 8], 1\nsetg dl\nmovzx edx, dl\nmov r8, rdx\n"
         "mov rax, qword ptr [rbp - 24]\npush rax\ntest rax, rax\nje .Lref_none1\n"
         "inc qword ptr [rax - 8]\n.Lref_none1:\ntest r8, r8\nje .L9\n"},
        {"an increment stores its register",
         {instr(ir::LOAD_INT, 3), instr(ir::PUSH_INT, 1), instr(ir::ADD), instr(ir::STORE_INT, 3)},
         "mov r8, qword ptr [rbp - 32]\nadd r8, 1\nmov qword ptr [rbp - 32], r8\n"},
        {"a constant store is one instruction",
         {instr(ir::PUSH_INT, -5), instr(ir::STORE_INT, 0)},
         "mov qword ptr [rbp - 8], -5\n"},
        {"a wide immediate is loaded into rcx",
         {instr(ir::LOAD_INT, 0), instr(ir::PUSH_INT, 3000000000), instr(ir::SUB)},
         "movabs rcx, 3000000000\nmov r8, qword ptr [rbp - 8]\nsub r8, rcx\n"},
        {"division by 1 is the moves",
         {instr(ir::LOAD_INT, 0), instr(ir::PUSH_INT, 1), instr(ir::DIV)},
         "mov rcx, qword ptr [rbp - 8]\nmov r8, rcx\n"},
        {"remainder by 1 is zero",
         {instr(ir::LOAD_INT, 0), instr(ir::PUSH_INT, 1), instr(ir::MOD)},
         "mov rcx, qword ptr [rbp - 8]\nxor ecx, ecx\nmov r8, rcx\n"},
        {"division by 7 multiplies",
         {instr(ir::LOAD_INT, 0), instr(ir::PUSH_INT, 7), instr(ir::DIV)},
         "mov rcx, qword ptr [rbp - 8]\nmovabs rax, 5270498306774157605\nimul rcx\nsar rdx, 1\n"
         "mov rax, rcx\nshr rax, 63\nadd rdx, rax\nmov rcx, rdx\nmov r8, rcx\n"},
        {"division by 2 shifts the biased dividend",
         {instr(ir::LOAD_INT, 0), instr(ir::PUSH_INT, 2), instr(ir::DIV)},
         "mov r8, qword ptr [rbp - 8]\nmov rax, r8\nshr rax, 63\nadd r8, rax\nsar r8, 1\n"},
        {"remainder by 8 masks",
         {instr(ir::LOAD_INT, 0), instr(ir::PUSH_INT, 8), instr(ir::MOD)},
         "mov r8, qword ptr [rbp - 8]\nmov rax, r8\nsar rax, 63\nshr rax, 61\nadd rax, r8\n"
         "and rax, -8\nsub r8, rax\n"},
        {"remainder by 2^40 takes the mask whole",
         {instr(ir::LOAD_INT, 0), instr(ir::PUSH_INT, int64_t(1) << 40), instr(ir::MOD)},
         "mov r8, qword ptr [rbp - 8]\nmov rax, r8\nsar rax, 63\nshr rax, 24\nadd rax, r8\n"
         "movabs rdx, -1099511627776\nand rax, rdx\nsub r8, rax\n"},
        {"remainder by a wide divisor loads it whole",
         {instr(ir::LOAD_INT, 0), instr(ir::PUSH_INT, 3000000000), instr(ir::MOD)},
         "mov rcx, qword ptr [rbp - 8]\nmovabs rax, 412646679761793425\nimul rcx\nsar rdx, 26\n"
         "mov rax, rcx\nshr rax, 63\nadd rdx, rax\nmovabs rax, 3000000000\nimul rdx, rax\n"
         "sub rcx, rdx\nmov r8, rcx\n"},
        {"a negative divisor divides",
         {instr(ir::LOAD_INT, 0), instr(ir::PUSH_INT, 2), instr(ir::NEG), instr(ir::MOD)},
         "mov rax, qword ptr [rbp - 8]\nmov rcx, -2\ncqo\nidiv rcx\nmov r8, rdx\n"},
        {"a float comparison with NaN in mind",
         {instr(ir::LOAD_INT, 0), instr(ir::LOAD_INT, 1), instr(ir::FLT),
          instr(ir::JUMP_IF_FALSE, 4)},
         "mov rax, qword ptr [rbp - 16]\nmovq xmm1, rax\nmov rax, qword ptr [rbp - 8]\n"
         "movq xmm0, rax\nucomisd xmm1, xmm0\njbe .L4\n"},
    });
}

// The list's header has the data address at 0, the length at 8 and the capacity at 16. While
// length is below capacity, the new length is stored and the element is written at data + length *
// size. Otherwise mivo_list_append is called with the list in rax, the value in rdx and the
// element size in rcx, so both branches must start from the same registers.
TEST(Vstack, AppendStoresInLineWhileThereIsRoom) {
    Fixture f;
    const ir::Type listInt = ir::ListOf(ir::TypeInt);
    const Lowered got = lower(f, {instr(ir::LOAD_INT, 1, 0, listInt), instr(ir::LOAD_INT, 0),
                                  instr(ir::LIST_APPEND, 0, 1, listInt)});
    EXPECT_FALSE(got.declined);
    EXPECT_EQ(got.lines,
              "mov rdx, qword ptr [rbp - 8]\nmov rax, qword ptr [rbp - 16]\n"
              "mov rcx, qword ptr [rax + 8]\nmov r11, qword ptr [rax + 16]\ncmp rcx, r11\n"
              "jae .Lva_grow1\nlea r11, [rcx + 1]\nmov qword ptr [rax + 8], r11\n"
              "mov rax, qword ptr [rax]\nshl rcx, 3\nadd rax, rcx\nmov qword ptr [rax], rdx\n"
              "jmp .Lva_done2\n.Lva_grow1:\nmov rcx, 8\ncall mivo_list_append\n.Lva_done2:\n");
    // A counted element keeps its reference, which moves into the list; the list variable
    // takes none. A text element is stored as its two words.
    const ir::Type listStr = ir::ListOf(ir::TypeStr);
    const ir::Type listList = ir::ListOf(listInt);
    // In the text case the two words are pushed and referenced, then popped in reverse: the length
    // into r8, the address into rdx. The call to mivo_ref comes before the list is loaded, so rax,
    // rcx and r11 need not survive it. Elements are 16 bytes, hence the shift by 4. Labels share
    // one counter, so after .Lref_none1 the append uses .Lva_grow2 and .Lva_done3.
    expectLowered({
        {"a text slot",
         {instr(ir::LOAD_INT, 1, 0, listStr), instr(ir::LOAD_STR, 2, 0, ir::TypeStr),
          instr(ir::LIST_APPEND, 0, 2, listStr)},
         "push qword ptr [rbp - 24]\npush qword ptr [rbp - 32]\n"
         "mov rax, qword ptr [rbp - 24]\ncall mivo_ref\npop r8\npop rdx\n"
         "mov rax, qword ptr [rbp - 16]\nmov rcx, qword ptr [rax + 8]\n"
         "mov r11, qword ptr [rax + 16]\ncmp rcx, r11\njae .Lva_grow1\n"
         "lea r11, [rcx + 1]\nmov qword ptr [rax + 8], r11\nmov rax, qword ptr [rax]\n"
         "shl rcx, 4\nadd rax, rcx\nmov qword ptr [rax], rdx\nmov qword ptr [rax + 8], r8\n"
         "jmp .Lva_done2\n.Lva_grow1:\nmov rcx, 16\ncall mivo_list_append\n.Lva_done2:\n"},
        {"a list variable",
         {instr(ir::LOAD_INT, 1, 0, listList), instr(ir::LOAD_INT, 0, 0, listInt),
          instr(ir::LIST_APPEND, 0, 1, listList)},
         "mov rax, qword ptr [rbp - 8]\npush rax\ntest rax, rax\nje .Lref_none1\n"
         "inc qword ptr [rax - 8]\n.Lref_none1:\npop rdx\n"
         "mov rax, qword ptr [rbp - 16]\nmov rcx, qword ptr [rax + 8]\n"
         "mov r11, qword ptr [rax + 16]\ncmp rcx, r11\njae .Lva_grow2\n"
         "lea r11, [rcx + 1]\nmov qword ptr [rax + 8], r11\nmov rax, qword ptr [rax]\n"
         "shl rcx, 3\nadd rax, rcx\nmov qword ptr [rax], rdx\n"
         "jmp .Lva_done3\n.Lva_grow2:\nmov rcx, 8\ncall mivo_list_append\n.Lva_done3:\n"},
    });
    // A list that is not an entry (it lies on the machine stack) is left to the generic lowering.
    Fixture h;
    // The literal is the only entry, so the list that should lie below it cannot be found among
    // the entries.
    EXPECT_TRUE(lower(h, {instr(ir::PUSH_STR, 0), instr(ir::LIST_APPEND, 0, 2, listStr)}).declined);
}

// While a variable is mirrored its register is the current value and its slot may be out of date.
// Loads, compares and stores must therefore use the register, and a mirrored register must not
// double as scratch: the element read through index rbx goes into r8, since writing it to rbx
// would change the variable.
TEST(Vstack, MirroredVariablesAreReadFromTheirRegisters) {
    struct Case {
        const char* name;
        std::vector<ir::Instr> code;
        const char* want;
    } cases[] = {
        {"a compare with a constant",
         {instr(ir::LOAD_INT, 0), instr(ir::PUSH_INT, 10), instr(ir::LT),
          instr(ir::JUMP_IF_FALSE, 7)},
         "cmp rbx, 10\njge .L7\n"},
        {"a compare of two variables",
         {instr(ir::LOAD_INT, 0), instr(ir::LOAD_INT, 1), instr(ir::GE),
          instr(ir::JUMP_IF_FALSE, 7)},
         "cmp rbx, r12\njl .L7\n"},
        {"an element compared with a variable",
         {instr(ir::LOAD_INT, 2, 0, ir::ListOf(ir::TypeInt)), instr(ir::LOAD_INT, 0),
          instr(ir::LIST_GET, 0, 1, ir::ListOf(ir::TypeInt)), instr(ir::LOAD_INT, 1), instr(ir::EQ),
          instr(ir::JUMP_IF_FALSE, 7)},
         "mov rax, qword ptr [rbp - 24]\ncmp rbx, qword ptr [rax + 8]\n"
         "jb .Lvl_ok1\nmov r11, qword ptr [rax + 8]\nmov rax, rbx\nmov rcx, r11\n# site\n"
         "call mivo_index_error\n.Lvl_ok1:\nmov rax, qword ptr [rax]\n"
         "mov r8, qword ptr [rax + rbx*8]\ncmp r8, r12\njne .L7\n"},
        {"a byte widened to an int is the same word",
         {instr(ir::LOAD_INT, 0), instr(ir::CONVERT, 0, ir::TypeByte, ir::TypeInt),
          instr(ir::STORE_INT, 1)},
         "mov r12, rbx\n"},
        {"a condition left on the machine stack is popped for its test",
         {instr(ir::JUMP_IF_FALSE, 7)},
         "pop r8\ntest r8, r8\nje .L7\n"},
        {"a store writes only the register",
         {instr(ir::LOAD_INT, 0), instr(ir::LOAD_INT, 1), instr(ir::ADD), instr(ir::STORE_INT, 1)},
         "mov r8, rbx\nadd r8, r12\nmov r12, r8\n"},
        {"a constant store too", {instr(ir::PUSH_INT, 3), instr(ir::STORE_INT, 0)}, "mov rbx, 3\n"},
        {"a variable that is not mirrored is read from its slot",
         {instr(ir::LOAD_INT, 2), instr(ir::STORE_INT, 0)},
         "mov rbx, qword ptr [rbp - 24]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Slots 0 and 1 are mirrored; slot 2 is left in memory on purpose, for the list and for
        // the case that reads an unmirrored variable.
        f.vs.mirrored = {{0, rbx}, {1, r12}};
        const Lowered got = lower(f, c.code);
        EXPECT_FALSE(got.declined);
        EXPECT_EQ(got.lines, c.want);
    }
    // Stored registers are marked, and written back to their slots on demand.
    Fixture g;
    g.vs.mirrored = {{0, rbx}, {1, r12}};
    EXPECT_FALSE(lower(g, {instr(ir::PUSH_INT, 3), instr(ir::STORE_INT, 1)}).declined);
    // dirty is a bit mask. The store went to the second mirror, so bit 1 is set and the value is
    // 2.
    EXPECT_EQ(g.vs.dirty, 2u);
    // writeBack stores only the marked registers and clears their marks: rbx was not changed, so
    // slot 0 is not written.
    g.vs.writeBack();
    EXPECT_EQ(g.vs.dirty, 0u);
    EXPECT_EQ(g.lines(), "mov r12, 3\nmov qword ptr [rbp - 16], r12\n");
    // An error's way out stores them and leaves them marked for the way on.
    Fixture w;
    w.vs.mirrored = {{0, rbx}, {1, r12}};
    EXPECT_FALSE(lower(w, {instr(ir::PUSH_INT, 4), instr(ir::STORE_INT, 0)}).declined);
    // Unlike writeBack, this keeps the marks. The error branch is a side path: at run time the
    // normal path skips these stores, so the code generated for it must still regard the slot as
    // out of date.
    w.vs.writeDirty();
    EXPECT_EQ(w.vs.dirty, 1u);
    EXPECT_EQ(w.lines(), "mov rbx, 4\nmov qword ptr [rbp - 8], rbx\n");
    // A pending load of a mirrored variable is pushed from its register.
    Fixture f;
    f.vs.mirrored = {{0, rbx}};
    f.vs.push(ofKind(vSlot, 0));
    f.vs.flush();
    EXPECT_EQ(f.lines(), "push rbx\n");
}

// Float variables and constants of a loop in xmm registers: operands read where they are
// kept, results stored into their registers, and the word moved only where an int needs it.
TEST(Vstack, MirroredFloatsAreReadFromXmmRegisters) {
    // The bit patterns of 4.0 and 2.0. Only 4.0 is given a register below, so 2.0 shows the path
    // through memory.
    const int64_t four = 0x4010000000000000, two = 0x4000000000000000;
    auto fixture = [&](Fixture& f) {
        mirror zr;
        zr.slot = 1;
        zr.inX = true;
        zr.x = xmm8;
        // This mirror is for a constant, not a variable, and no slot is set. PUSH_FLOAT finds it
        // by its bits, so pushing 4.0 reads xmm9.
        mirror k;
        k.inX = true;
        k.x = xmm9;
        k.bits = four;
        f.vs.mirrored = {{0, rbx}, zr, k};
    };
    struct Case {
        const char* name;
        std::vector<ir::Instr> code;
        const char* want;
    } cases[] = {
        {"a product compared with a kept constant",
         {instr(ir::LOAD_INT, 1), instr(ir::LOAD_INT, 1), instr(ir::FMUL),
          instr(ir::PUSH_FLOAT, four), instr(ir::FLE), instr(ir::JUMP_IF_FALSE, 7)},
         "movdqa xmm2, xmm8\nmulsd xmm2, xmm8\nucomisd xmm9, xmm2\njb .L7\n"},
        {"a variable against a kept constant, the other way round",
         {instr(ir::PUSH_FLOAT, four), instr(ir::LOAD_INT, 1), instr(ir::FLT),
          instr(ir::JUMP_IF_FALSE, 7)},
         "ucomisd xmm8, xmm9\njbe .L7\n"},
        {"a sum stored back into its register",
         {instr(ir::LOAD_INT, 1), instr(ir::PUSH_FLOAT, two), instr(ir::FADD),
          instr(ir::STORE_INT, 1)},
         "movsd xmm1, qword ptr [rip + mivo_f_4000000000000000]\nmovdqa xmm2, xmm8\n"
         "addsd xmm2, xmm1\nmovdqa xmm8, xmm2\n"},
        {"a sum of two products, each in its own register",
         {instr(ir::LOAD_INT, 1), instr(ir::LOAD_INT, 1), instr(ir::FMUL), instr(ir::LOAD_INT, 1),
          instr(ir::PUSH_FLOAT, four), instr(ir::FMUL), instr(ir::FADD)},
         "movdqa xmm2, xmm8\nmulsd xmm2, xmm8\nmovdqa xmm3, xmm8\nmulsd xmm3, xmm9\n"
         "addsd xmm2, xmm3\n"},
        {"a constant stored",
         {instr(ir::PUSH_FLOAT, four), instr(ir::STORE_INT, 1)},
         "movdqa xmm8, xmm9\n"},
        {"the word copied to a slot in memory",
         {instr(ir::LOAD_INT, 1), instr(ir::STORE_INT, 2)},
         "movq rax, xmm8\nmov qword ptr [rbp - 24], rax\n"},
        {"an int compare of the word reads the register, not the slot",
         {instr(ir::LOAD_INT, 1), instr(ir::PUSH_INT, 0), instr(ir::EQ),
          instr(ir::JUMP_IF_FALSE, 7)},
         "movq r8, xmm8\ncmp r8, 0\njne .L7\n"},
    };
    // In the first case zr * zr <= 4.0 compares xmm9 with the product and leaves on jb, which is
    // also taken for a NaN. An int operation on a float's word has to move it to a general
    // register first, and takes it from xmm8 because the slot may be stale.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        fixture(f);
        const Lowered got = lower(f, c.code);
        EXPECT_FALSE(got.declined);
        EXPECT_EQ(got.lines, c.want);
    }
    // A store marks the register; written back, and reloaded with the constant.
    Fixture g;
    fixture(g);
    EXPECT_FALSE(lower(g, {instr(ir::PUSH_FLOAT, four), instr(ir::STORE_INT, 1)}).declined);
    EXPECT_EQ(g.vs.dirty, 2u);
    // The order matters: reloading before writing back would replace xmm8 with the old contents of
    // slot 1 and lose the store.
    g.vs.writeBack();
    // Reloads all the mirrors, changed or not: variables from their slots and the constant from
    // the data section.
    g.vs.reloadMirrors();
    EXPECT_EQ(g.lines(),
              "movdqa xmm8, xmm9\nmovsd qword ptr [rbp - 16], xmm8\n"
              "mov rbx, qword ptr [rbp - 8]\nmovsd xmm8, qword ptr [rbp - 16]\n"
              "movsd xmm9, qword ptr [rip + mivo_f_4010000000000000]\n");
    // The store copied xmm9, so it is the reload that puts the constant into the data.
    EXPECT_TRUE(g.p.Data.Has("mivo_f_4010000000000000"));
    // A pending load is pushed from its register.
    Fixture h;
    fixture(h);
    h.vs.push(ofKind(vSlot, 1));
    h.vs.flush();
    // There is no push for an xmm register, so the word goes through rax.
    EXPECT_EQ(h.lines(), "movq rax, xmm8\npush rax\n");
}

// Which slots of a loop go to which registers: floats to xmm registers, the variables of the
// innermost loop first, float constants into the xmm registers left over.
TEST(Vstack, LoopFloatsAndConstantsGetXmmRegisters) {
    // Three nested loops. print stands after them, since a call inside a body would keep the
    // variables in memory.
    auto program = codegen::testing::Compile(
        "size: int = 40\nscale: float = 40.0\ny: int = 0\nsteps: int = 0\n"
        "while y < size {\n  x: int = 0\n  while x < size {\n"
        "    fx: float = convert(x)\n    cr: float = fx / scale - 1.5\n"
        "    zr: float = 0.0\n    zi: float = 0.0\n    n: int = 0\n"
        "    while n < 50 && zr * zr + zi * zi <= 4.0 {\n"
        "      t: float = zr * zr - zi * zi + cr\n      zi = 2.0 * zr * zi + 0.25\n"
        "      zr = t\n      n = n + 1\n    }\n    steps = steps + n\n    x = x + 1\n  }\n"
        "  y = y + 1\n}\nprint(steps)\n");
    ASSERT_FALSE(program.error()) << program.error().Message();
    const std::vector<mirrorLoop> loops = mirrorLoops(program.value());
    // The whole nest counts as one loop with a single assignment of registers, so inner loops need
    // no writing back and reloading of their own.
    ASSERT_EQ(loops.size(), 1u);
    int ints = 0, floats = 0, constants = 0;
    for (const mirror& m : loops[0].slots) {
        // Constants also have inX set, so they must be told apart from float variables within that
        // branch.
        if (!m.inX) {
            ints++;
        } else if (m.constant()) {
            constants++;
            EXPECT_NE(m.bits, 0);  // 0.0 is a pxor, never a register
        } else {
            floats++;
        }
    }
    // size, y, steps, x, n in general registers; zr, zi, t, cr, the constants of the
    // innermost loop (4.0, 2.0, 0.25) and fx in xmm registers, scale and 1.5, used only in
    // the middle loop once each, in memory.
    EXPECT_EQ(ints, 5);
    // Five variables and three constants make eight registers, as many as there are from xmm8 to
    // xmm15. With none left, scale and 1.5 stay in memory.
    EXPECT_EQ(floats, 5);
    EXPECT_EQ(constants, 3);
    // The innermost loop's variables come first: zr, the first declared of its busiest.
    const mirror& firstX = *std::find_if(loops[0].slots.begin(), loops[0].slots.end(),
                                         [](const mirror& m) { return m.inX; });
    EXPECT_EQ(firstX.x, xmm8);
    // Slots follow the order of declaration: size 0, scale 1, y 2, steps 3, x 4, fx 5, cr 6, zr 7.
    EXPECT_EQ(firstX.slot, 7);
}

// A body qualifies only if it makes no calls, even where the call would run once on the way out,
// as in return f(i - 1). The bounds check of xs[i] does not count, although its error branch calls
// the runtime. Only single-word numbers are mirrored: in that function n and i get registers and
// the list xs does not, giving 2. Of six int variables, five are mirrored and one stays in its
// slot.
TEST(Vstack, LoopsWhoseBodiesCallNothingMirrorTheirVariables) {
    struct Case {
        const char* name;
        const char* source;
        size_t loops;
        size_t slots;  // of the first loop
    } cases[] = {
        {"a counting loop", "i: int = 0\nt: int = 0\nwhile i < 9 {\n  t = t + i\n  i = i + 1\n}\n",
         1, 2},
        {"nested loops are one",
         "i: int = 0\nwhile i < 9 {\n  j: int = 0\n  while j < i {\n    j = j + 1\n  }\n"
         "  i = i + 1\n}\n",
         1, 2},
        {"a call in the body keeps it in memory",
         "i: int = 0\nwhile i < 9 {\n  print(i)\n  i = i + 1\n}\n", 0, 0},
        {"a return from the middle",
         "fn f(xs: [int], n: int): int {\n  i: int = 0\n  while i < n {\n    if xs[i] == 3 {\n"
         "      return i\n    }\n    i = i + 1\n  }\n  return n\n}\nprint(f([3], 1))\n",
         1, 2},
        {"a call on the way to the return keeps it in memory",
         "fn f(n: int): int {\n  i: int = 0\n  while i < n {\n    if i == 3 {\n"
         "      return f(i - 1)\n    }\n    i = i + 1\n  }\n  return n\n}\nprint(f(5))\n",
         0, 0},
        {"a text variable is not mirrored",
         "i: int = 0\ns: str = \"a\"\nwhile s == \"b\" {\n  i = i + 1\n}\n", 0, 0},
        {"at most five registers",
         "a: int = 0\nb: int = 0\nc: int = 0\nd: int = 0\ne: int = 0\nf: int = 0\n"
         "while a < 9 {\n  a = a + 1\n  b = b + a\n  c = c + b\n  d = d + c\n  e = e + d\n"
         "  f = f + e\n}\n",
         1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto program = codegen::testing::Compile(c.source);
        ASSERT_FALSE(program.error()) << program.error().Message();
        const std::vector<mirrorLoop> loops = mirrorLoops(program.value());
        ASSERT_EQ(loops.size(), c.loops);
        // loops[0] exists only when a loop is expected, so cases with 0 loops skip the check.
        if (c.loops > 0) { EXPECT_EQ(loops[0].slots.size(), c.slots); }
    }
}

// idiv faults on a divisor of 0 and on the smallest int64 divided by -1, and both divisors are
// declined; 1 followed by NEG is seen as the constant -1. -2147483649 is one below the 32-bit
// range. In the last case slot 0 is still a pending load, so storing to it first would make that
// load read the new value instead of the old one.
TEST(Vstack, DeclinesFormsItDoesNotHandle) {
    const ir::Type listFile = ir::ListOf(ir::TypeFile);
    const ir::Type listStr = ir::ListOf(ir::TypeStr);
    struct Case {
        const char* name;
        std::vector<ir::Instr> code;
    } cases[] = {
        {"shift", {instr(ir::LOAD_INT, 0), instr(ir::PUSH_INT, 1), instr(ir::SHL)}},
        {"division by 0", {instr(ir::LOAD_INT, 0), instr(ir::PUSH_INT, 0), instr(ir::DIV)}},
        {"remainder by -1",
         {instr(ir::LOAD_INT, 0), instr(ir::PUSH_INT, 1), instr(ir::NEG), instr(ir::MOD)}},
        {"division below the 32-bit range",
         {instr(ir::LOAD_INT, 0), instr(ir::PUSH_INT, -2147483649LL), instr(ir::DIV)}},
        {"division by a variable",
         {instr(ir::LOAD_INT, 0), instr(ir::LOAD_INT, 1), instr(ir::DIV)}},
        {"an element of a list of files",
         {instr(ir::LOAD_INT, 0, 0, listFile), instr(ir::PUSH_INT, 0),
          instr(ir::LIST_GET, 0, 2, listFile)}},
        {"a text element stored",
         {instr(ir::LOAD_INT, 0, 0, listStr), instr(ir::PUSH_INT, 0), instr(ir::PUSH_STR, 0),
          instr(ir::LIST_SET, 0, 2, listStr)}},
        {"a store over its own pending load",
         {instr(ir::LOAD_INT, 0), instr(ir::LOAD_INT, 1), instr(ir::STORE_INT, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const size_t before = f.vs.entries.size();
        const Lowered got = lower(f, c.code);
        EXPECT_TRUE(got.declined);
        // Declining must leave operands among the entries, since whoever lowers the instruction
        // instead still needs them. before is 0 here, so at least one has to remain.
        EXPECT_GT(f.vs.entries.size(), before);
    }
}

// The index is compared unsigned with the length in memory (a negative one fails too); the
// error branch reads the length for its message; the element's address is scaled by its size.
TEST(Vstack, ListAccessChecksTheIndexUnsigned) {
    struct Case {
        const char* name;
        ir::Type list;
        // Passed as B of LIST_GET. A byte element still counts as one word on the stack although
        // it takes one byte in the list, hence movzx and the scale of 1.
        int64_t words;
        const char* element;  // after the bounds check
    };
    const Case cases[] = {
        {"int elements", ir::ListOf(ir::TypeInt), 1, "mov r8, qword ptr [rax + rcx*8]\n"},
        {"byte elements", ir::ListOf(ir::TypeByte), 1, "movzx r8d, byte ptr [rax + rcx*1]\n"},
        {"text elements", ir::ListOf(ir::TypeStr), 2,
         "shl rcx, 4\nadd rax, rcx\nmov rcx, qword ptr [rax + 8]\nmov rax, qword ptr [rax]\n"
         "push rax\npush rcx\ncall mivo_ref\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const Lowered got = lower(f, {instr(ir::LOAD_INT, 0, 0, c.list), instr(ir::LOAD_INT, 1),
                                      instr(ir::LIST_GET, 0, c.words, c.list)});
        EXPECT_FALSE(got.declined);
        EXPECT_EQ(got.lines,
                  std::string("mov rcx, qword ptr [rbp - 16]\nmov rax, qword ptr [rbp - 8]\n"
                              "cmp rcx, qword ptr [rax + 8]\njb .Lvl_ok1\n"
                              "mov r11, qword ptr [rax + 8]\nmov rax, rcx\nmov rcx, r11\n"
                              "# site\ncall mivo_index_error\n.Lvl_ok1:\n"
                              "mov rax, qword ptr [rax]\n") +
                      c.element);
    }
    // A computed index stays in its register, which then takes the element.
    Fixture f;
    const ir::Type listInt = ir::ListOf(ir::TypeInt);
    // With the index in r8, rcx is free and the error branch copies from r8 instead. The last mov
    // may use r8 as both index and target, because the address is formed before the register is
    // written.
    const Lowered got =
        lower(f, {instr(ir::LOAD_INT, 0, 0, listInt), instr(ir::LOAD_INT, 1), instr(ir::PUSH_INT, 1),
                  instr(ir::ADD), instr(ir::LIST_GET, 0, 1, listInt)});
    EXPECT_FALSE(got.declined);
    EXPECT_EQ(got.lines,
              "mov r8, qword ptr [rbp - 16]\nadd r8, 1\nmov rax, qword ptr [rbp - 8]\n"
              "cmp r8, qword ptr [rax + 8]\njb .Lvl_ok1\nmov r11, qword ptr [rax + 8]\n"
              "mov rax, r8\nmov rcx, r11\n# site\ncall mivo_index_error\n.Lvl_ok1:\n"
              "mov rax, qword ptr [rax]\nmov r8, qword ptr [rax + r8*8]\n");
}

// magic(d) gives m and s so that n / d is the high half of n * m, shifted right by s, plus 1 if n
// is negative. In each row m is 2^(64+s) / d, rounded down, plus 1. For d = 10 and s = 2, 42 gives
// 42 * 0.4 = 16.8, so the high half is 16 and the shift yields 4.
TEST(Vstack, MagicNumbers) {
    struct Case {
        int64_t d;
        // Written unsigned because some multipliers have the top bit set, as for 2, 8 and 25. imul
        // takes such a value as m - 2^64, which leaves the high half short by n, so n has to be
        // added back.
        uint64_t m;
        int s;
    } cases[] = {
        {2, 0x8000000000000001, 0},          {3, 0x5555555555555556, 0},
        {5, 0x6666666666666667, 1},          {7, 0x4924924924924925, 1},
        {8, 0x8000000000000001, 2},          {10, 0x6666666666666667, 2},
        {25, 0xa3d70a3d70a3d70b, 4},         {1000, 0x20c49ba5e353f7cf, 7},
        {INT64_MAX, 0x4000000000000001, 61},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d);
        const auto [m, s] = magic(c.d);
        // m is compared as unsigned to match the table; as a signed number 0x8000000000000001
        // would be negative.
        EXPECT_EQ(uint64_t(m), c.m);
        EXPECT_EQ(s, c.s);
    }
}

}  // namespace
}  // namespace mivo::codegen
