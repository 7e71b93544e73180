#pragma once
// The virtual stack: IR values that the latest instructions produced, kept in registers,
// frame slots not read yet, the flags of a comparison or literal texts instead of being
// pushed. It lies above the machine stack: the IR's operand stack is the machine stack
// followed by the entries. Generic code flushes it first, so it finds every operand pushed.
//
// The virtual stack never owns a reference: register entries hold uncounted words only, and a
// counted value read from a slot takes its reference only when it is pushed.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "asm/program.h"
#include "codegen/registry.h"
#include "ir/program.h"

namespace mivo::codegen {

enum ventryKind : int {
    vConst = 0,      // the word val
    vReg = 1,        // the word in reg
    vSlot = 2,       // the word in slot, not read yet
    vCounted = 3,    // the counted object in slot, its reference not taken yet
    vFlags = 4,      // a boolean in the flags: true when cc holds
    vFloat = 5,      // a float in x
    vTextSlot = 6,   // a text in slot and slot + 1; val = 1 when counted
    vTextConst = 7,  // literal text number val
    // The counted one-word field at byte offset val of the object in slot, its reference not
    // taken yet: only counted fields are stored by generic code, which flushes first, so the
    // object's reference keeps the value alive until the entry is used or pushed.
    vField = 8,
    // The same for a counted text field: its two words at byte offset val and val + 8.
    vTextField = 9,
};

struct ventry {
    int kind = vConst;
    int64_t val = 0;
    assembler::Reg reg{0};
    int64_t slot = 0;
    assembler::Cond cc{0};
    assembler::XReg x{0};
    ir::Type type;  // vField and vCounted: the value's type, for the reference a push takes
    // vField: the object's type and the field's number.
    int64_t owner = 0;
    int64_t field = 0;

    // The IR operand words the entry stands for.
    int64_t words() const {
        return kind == vTextSlot || kind == vTextConst || kind == vTextField ? 2 : 1;
    }
    // Whether a push of the entry takes a reference.
    bool takesRef() const {
        return kind == vCounted || kind == vField || kind == vTextField ||
               (kind == vTextSlot && val == 1);
    }
    // Whether the entry reads the variable in slot n (or the object in it) when it is used.
    bool reads(int64_t n) const {
        return (kind == vSlot || kind == vCounted || kind == vField || kind == vTextField) &&
               slot == n;
    }
};

// Whether v fits a sign-extended 32-bit immediate.
constexpr bool imm32ok(int64_t v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}

// Emits the code that records the current instruction's call site and loads its position.
using siteHook = std::function<void()>;

// A loop variable or a float constant that lives in a register while its loop runs.
struct mirror {
    int64_t slot = -1;  // the variable's slot; -1 for a constant
    assembler::Reg reg{0};
    assembler::XReg x{0};
    bool inX = false;  // kept in x, as the float's bits; else in reg
    int64_t bits = 0;  // the constant's bits
    bool constant() const { return slot < 0; }
};

struct vstack {
    assembler::Text* text = nullptr;
    runtime* rt = nullptr;
    const std::vector<std::string>* strings = nullptr;
    std::vector<ventry> entries;
    uint32_t used = 0;   // bit n: general register n is held
    uint32_t usedX = 0;  // bit n: xmm n is held
    // Inside a loop whose body calls nothing: slots whose words are also kept in one of rbx,
    // r12 to r15 (ints) or xmm8 to xmm15 (floats), and float constants kept in the xmm
    // registers left over. A load reads the register; a store writes only the register and
    // marks it in dirty, and the walk writes the slots back wherever something could read
    // them: before code that may raise or that the virtual stack declines, and on every way
    // out of the loop.
    std::vector<mirror> mirrored;
    uint32_t dirty = 0;  // bit k: mirrored[k]'s register is newer than its slot
    // The two instructions after the current one when no jump lands between them, else
    // nullptr: a remainder by 2^k compared with 0 becomes one test of the low bits.
    const ir::Instr* ahead = nullptr;
    int swallow = 0;  // instructions still to come that an earlier one has lowered

    // The general register that mirrors slot n, or nullptr.
    const assembler::Reg* mirrorOf(int64_t n) const;
    // The xmm register that mirrors slot n, or nullptr.
    const assembler::XReg* floatMirrorOf(int64_t n) const;
    // The xmm register that holds the float constant of these bits, or nullptr.
    const assembler::XReg* constantIn(int64_t bits) const;
    // The xmm register that holds e's float where it is, a mirror's or a constant's, or
    // nullptr; such a register is only read.
    const assembler::XReg* keptX(const ventry& e) const;
    // Whether e reads its slot from memory when it is used.
    bool inMemory(const ventry& e) const;
    // Loads every mirroring register from its slot.
    void reloadMirrors();
    // Stores the mirroring registers of the bits of mask into their slots.
    void writeBack(uint32_t mask);
    void writeBack() { writeBack(dirty); }
    // Stores the registers newer than their slots and leaves them marked: for a way out that
    // only some runs take, as an error's.
    void writeDirty();
    assembler::Reg alloc();
    assembler::XReg allocX();
    void free(const ventry& e);
    void into(const ventry& e, assembler::Reg r);
    void intoX(const ventry& e, assembler::XReg x);
    assembler::Reg inReg(const ventry& e);
    assembler::XReg inX(const ventry& e);
    void loadStr(const ventry& e, assembler::Reg a, assembler::Reg b);
    void push(const ventry& e);
    ventry pop();
    bool plain(size_t n) const;
    bool pending(int64_t n) const;
    void settle();
    void flush();
    void pushEntry(const ventry& e, bool take);
    void result(assembler::Reg r);
    void borrowFor(const ir::Instr& in);
    // Before a direct call of a function that borrows the parameters flagged in borrowed:
    // when the argument of each of them is an entry that reads a variable of this frame, which
    // the call can't replace, a field of one that keeps says the call leaves alone, or a
    // literal text, pushes every operand, those arguments without a reference and the rest as
    // flush does, and returns true. Otherwise emits nothing.
    bool passBorrowed(const std::vector<ir::Type>& params, const std::vector<bool>& borrowed,
                      const std::function<bool(const ventry&)>& keeps);
    // When the top n operands are entries of one word that hold no reference, takes them off
    // (the deepest first) into out and returns true: the caller moves them into registers with
    // `into` before anything else changes the registers they read. Otherwise changes nothing.
    bool takeWords(size_t n, std::vector<ventry>& out);
    // Leaves the truncating quotient (or remainder) of e by the constant c >= 1 as a register
    // entry: a multiplication by a magic number and shifts, or for a power of two shifts alone.
    void divConst(const ventry& e, int64_t c, bool remainder);
    // The same for c = 2^k, k >= 1: shifts and a mask.
    void divPow2(const ventry& e, int k, bool remainder);
    // e % 2^k followed by PUSH_INT 0 and EQ or NE: the flags of a test of e's low k bits,
    // since the remainder is 0 exactly when they are, whatever the sign. False when the
    // instructions ahead are not that.
    bool remZero(const ventry& e, int k);
    // v + c or v - c followed by the store to v, for a mirrored v: one add to its register,
    // its slot written back where it can be read like any store's. False when the
    // instructions are not that.
    bool addInPlace(const ir::Instr& in);
    // The index in mirrored of the variable e reads when the next instruction stores to it
    // and no other entry still reads it, so a result may be formed in its register; else -1.
    int storedBack(const ventry& e) const;
    // With the index in rcx: the bounds check of the list in the slot of `list` (error 2
    // through the site hook) and the element's address in rax.
    void listAddrOf(const ventry& list, int shift, const siteHook& site);
    // The same bounds check with the index in any register but rax and r11, leaving the list's
    // data pointer in rax.
    void listData(const ventry& list, assembler::Reg index, const siteHook& site);
    // Loads the object or list word of a vCounted or vField entry into r, without a reference.
    void counted(const ventry& e, assembler::Reg r);
    // Makes sure the top k operands are entries: the missing ones, which lie on top of the
    // machine stack, are popped into pool registers. Only for operands the IR types as
    // uncounted words; false (and nothing emitted) when the registers do not suffice.
    bool lift(size_t k);
    static ventry regEntry(assembler::Reg r);
    static ventry ventryOf(int64_t constant);
    // Lowers one instruction on the virtual stack, or declines with false. The walk then
    // flushes and emits the generic code.
    bool op(const ir::Instr& in, const std::function<std::string(int64_t)>& label,
            const siteHook& site);
};

vstack newVstack(assembler::Text& text, runtime& rt, const std::vector<std::string>& strings);

// The registers that mirror loop variables; no code of the virtual stack uses them otherwise.
inline constexpr assembler::Reg kMirrorRegs[] = {assembler::rbx, assembler::r12, assembler::r13,
                                                 assembler::r14, assembler::r15};
inline constexpr assembler::XReg kMirrorX[] = {assembler::xmm8,  assembler::xmm9,  assembler::xmm10,
                                               assembler::xmm11, assembler::xmm12, assembler::xmm13,
                                               assembler::xmm14, assembler::xmm15};

// The operations on ints and floats that the virtual stack lowers in line: constants, int
// variables, arithmetic, comparisons, the jumps and DROP. Each of them is a quietOp too.
bool scalarOp(ir::Op op);

// A conversion of a byte or a bool to an int: the word stays as it is, and nothing can fail.
bool widening(const ir::Instr& in);

// Whether the virtual stack's own lowering of the operation calls no routine that returns, so
// that the mirroring registers survive it.
bool quietOp(ir::Op op);

// A loop of the code whose variables can live in the mirroring registers: the instructions
// from..to (the jump back), entered only from above `from`, and the slots it mirrors.
struct mirrorLoop {
    int64_t from = 0;
    int64_t to = 0;
    std::vector<mirror> slots;
};
// The loops, none inside another, whose bodies are made only of quiet operations and of
// returns (with the drops just before them).
std::vector<mirrorLoop> mirrorLoops(const ir::Program& program);

// The multiplier and shift of signed division by d >= 2: the quotient of n is the high word
// of n * M (plus n when M is negative), shifted right by s, plus 1 when n is negative.
std::pair<int64_t, int> magic(int64_t d);

// The operand words of an instruction that may be pushed without references when they come
// straight from variables: the text, buffer and lookup routines that only read them and drop
// them when done (a raise there leaves them to the variables too: the site skips them).
int64_t borrowWords(const ir::Instr& in);
// Whether the routine of an instruction that borrows operand words can raise while they lie
// on the machine stack: the lookups and the buffer operations, unlike the text routines.
bool lendsAcrossRaise(const ir::Instr& in);

}  // namespace mivo::codegen
