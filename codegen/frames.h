#pragma once
// What a raised error needs to unwind a built program: the frame record of every non-leaf
// frame, the try records, the keep records of runtime routines, and the call-site table that
// says, for each instruction that can raise or call, how many operand words it hands on and
// which counted slots are live there.
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "asm/program.h"
#include "codegen/registry.h"
#include "ir/leaves.h"
#include "ir/program.h"

namespace mivo::codegen {

// The frame offset of slot i from rbp.
constexpr int32_t slotOffset(int64_t i) {
    return int32_t(-8 * i - 8);
}

// The frame offset of the five-word frame record, below a frame's slots; its first word is the
// previous record, which a return puts back into mivo_frame.
constexpr int32_t recordOffset(int64_t slots) {
    return int32_t(-8 * slots - 40);
}

// The bytes a frame of that many slots reserves below the saved rbp: the slots and the
// five-word frame record, rounded up to a multiple of 16.
constexpr int32_t frameSize(int64_t slots) {
    return int32_t((8 * slots + 40 + 15) / 16 * 16);
}

// Fills in the frame record of a frame with that many slots and makes it the innermost one.
void enterFrame(assembler::Program& p, int64_t slots);
// Records the site id and the current rsp in the frame record; changes no register.
void atSite(assembler::Program& p, int64_t slots, int64_t id);

// The operand stack before one instruction: for each word, the deepest first, whether it holds
// a reference. Not exact where the stack effect of an earlier instruction of the same function
// is unknown; an unwinding then tests each word of the frame as the object test decides.
struct stackRefs {
    bool exact = true;
    std::vector<bool> counted;
};
// The operand stack before every instruction, from the IR's types.
std::vector<stackRefs> operandRefs(const ir::Program& program);

// Function number to true for every function that needs no frame record although it can
// raise: it has no try and no counted variable, and no counted word is ever on its operand
// stack below what an instruction hands on, so an unwinding has nothing of it to release.
std::unordered_map<int64_t, bool> recordless(const ir::Program& program,
                                             const std::vector<stackRefs>& refs);
// The operand words an instruction takes off the stack and hands on.
int64_t usesUp(const ir::Program& program, const ir::Instr& in);

// The parameters a direct call may pass without a reference of their own. A function's
// parameter is borrowed when its body only reads it with loads that take their own reference
// and drops it only on its way out: the caller's variable then keeps the value alive for the
// whole call, and the body neither drops nor, when an error unwinds its frame, releases it.
// The function's own entry (the one of function values, trait dispatch and coroutines) takes
// owned arguments, as those callers pass them: it calls the body and releases the borrowed
// ones when it returns.
// Only a suffix of the counted parameters is borrowed, so that entry releases them in the
// order the body would have. Leaf functions and lambdas borrow nothing.
struct borrowing {
    // Function number to one flag per parameter; functions that borrow nothing are absent.
    std::unordered_map<int64_t, std::vector<bool>> params;

    // The flags of function f, or nullptr when it borrows nothing.
    const std::vector<bool>* of(int64_t f) const;
    // Whether slot is the (first) slot of a borrowed parameter of function f.
    bool slot(const ir::Program& program, int64_t f, int64_t slot) const;

    // Function number to the fields (object type, field number) that a call of it may store
    // into, itself or through the functions it calls; absent where that can't be told: it
    // calls function values or trait methods, or other coroutines may run meanwhile.
    std::unordered_map<int64_t, std::set<std::pair<int64_t, int64_t>>> stores;
    // Whether a call of f leaves that field of every object as it is, so that an object the
    // caller keeps keeps the field's value alive for the call.
    bool keepsField(int64_t f, int64_t obj, int64_t field) const;
};
borrowing borrowedParams(const ir::Program& program, const std::unordered_map<int64_t, bool>& leaf);

// The builder of the call-site table `mivo_sites`.
struct sites {
    const ir::Program* p = nullptr;
    // Function number (-1 for the top level) to its lifetimes, in the program's order.
    std::unordered_map<int64_t, std::vector<const ir::Life*>> lives;
    // For each instruction, the function it belongs to (-1 for the top level).
    std::vector<int64_t> fnOf;
    // A record's numbers as one key, to its id.
    std::unordered_map<std::string, int64_t> ids;
    // The records by id: w, then the (slot offset, try level) pairs.
    std::vector<std::vector<int64_t>> lists;
    // By id, the operand words that hold references, counted from the frame's operand-stack
    // start (0 = its first word); {-1} when they are not known and every word is tested.
    std::vector<std::vector<int64_t>> words;
    // The operand stack before each instruction.
    std::vector<stackRefs> refs;
    // The borrowed parameters, whose slots no unwinding releases; none when null.
    const borrowing* borrowed = nullptr;

    // The site id of instruction i: the record of its used-up words and its live slots. The
    // operand words that lent marks (by depth, 0 = the top word) hold no reference of their own
    // there, so no unwinding releases them.
    // handed, when not negative, is the words the instruction hands on on the machine stack,
    // where it passes some in registers.
    int64_t at(int64_t i, const std::unordered_map<int64_t, bool>* lent = nullptr,
               int64_t handed = -1);
    // The id of a record made by the generator itself: rec is w and the (slot offset, try
    // level) pairs, held the operand words that hold references.
    int64_t record(std::vector<int64_t> rec, std::vector<int64_t> held);
    // Appends the table as the quads of `mivo_sites`.
    void emit(assembler::Program& out) const;
};
sites newSites(const ir::Program& program);

// Defines `mivo_keep` and `mivo_handler` (0) unless they exist.
void keepData(runtime& rt);
void handlerData(runtime& rt);
// Links a keep record at rbp + r whose kept cell, cleared first, is rbp + c; changes rax.
void keep(runtime& rt, int32_t r, int32_t c);
// Unlinks the keep record at rbp + r; changes only r11.
void unkeep(runtime& rt, int32_t r);

}  // namespace mivo::codegen
