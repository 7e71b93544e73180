#pragma once
// What every emitted runtime routine does alike: its head (the label mivo_<name> with its
// register contract, which `mivo asm` shows), its frame and the named slots in it, its local
// labels, its failure exits and the calls that keep or release what a slot holds. A family
// whose routines share more (a handle's error exit, a connection's busy bit, a Windows
// primitive's system calls) builds on Frame instead of copying it.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asm/program.h"
#include "support/filekinds.h"

namespace mivo::codegen {

struct runtime;

// The start of runtime routine mivo_<name>: its label, then its register contract as the
// comment that `mivo asm` shows.
void routineHead(assembler::Text& t, std::string_view name, std::string_view contract);
// A frame of n bytes: push rbp; mov rbp, rsp; sub rsp, n.
void enter(assembler::Program& p, int32_t n);
// mov rsp, rbp; pop rbp; ret.
void leave(assembler::Program& p);

// The frame of a routine that calls system functions which may change more than the routine's
// contract allows: push rbp; mov rbp, rsp; push the saved registers; clear the low four bits
// of rsp; then `size` bytes from rsp (shadow space, stack arguments, buffers; a multiple of 16
// of at least 32) and above them xmm0 to xmm5, which the system may change and the Linux
// routines never do.
struct savingFrame {
    std::vector<assembler::Reg> saved;
    int32_t size;

    savingFrame(std::initializer_list<assembler::Reg> regs, int32_t bytes);
    void enter(assembler::Text& t) const;
    // Restores everything but rax and returns.
    void leave(assembler::Text& t) const;
};

// A word of a routine's frame, named by its offset from the frame's base register: below rbp
// in a frame from enter, above rsp in a savingFrame.
using Slot = int32_t;

// One routine being emitted: its name, its local labels and the slots of its frame.
struct Frame {
    runtime& rt;
    assembler::Text& t;
    std::string name;
    assembler::Reg base;
    // What its local labels begin with: ".L<name>", or a shorter stem where one emitter makes
    // routines of several names.
    std::string stem;

    Frame(runtime& r, std::string routine, assembler::Reg frameBase = assembler::rbp);

    // The head of mivo_<name> with its contract.
    void head(std::string_view contract) const;
    // "<stem>_<what>": a label of this routine alone.
    std::string label(std::string_view what) const;

    void load(assembler::Reg r, Slot s) const;
    void store(Slot s, assembler::Reg r) const;
    void storeImm(Slot s, int32_t value) const;
    void lea(assembler::Reg r, Slot s) const;
    // A text takes two words: its address at s and its length one word further from the base.
    Slot lengthOf(Slot s) const { return base == assembler::rbp ? s - 8 : s + 8; }

    // Emits a call of mivo_<routine>.
    void call(std::string_view routine) const;
    // Gives up one reference to the value in the slot (changes what mivo_unref changes).
    void unref(Slot s) const;
    // Gives the block in the slot back to the allocator.
    void free(Slot s) const;
    // Gives the block in the slot back, keeping rax.
    void freeKeeping(Slot s) const;

    // rax = a result that is negative on failure: a failure becomes its kind, positive, and
    // goes to `to`; others go on at `on`. A kernel's -errno becomes the kind through
    // mivo_os_kind first where `fromErrno` says so.
    void failIfNegative(const std::string& to, const std::string& on, bool fromErrno) const;
};

// Idioms that routines of every family emit alike.

// dst = the byte at base + index, addressed through scratch (which may be dst).
void loadByteAt(assembler::Text& t, assembler::Reg dst, assembler::Reg scratch, assembler::Reg base,
                assembler::Reg index);
// Calls mivo_<routine>; a negative result in rax goes to `failed` (jl, or js where `negative`
// says so), leaving the flags of the test for the code that follows.
void callOrFail(runtime& rt, std::string_view routine, const std::string& failed,
                assembler::Cond negative = assembler::Cond::L);
// count += the bits set in `bits`, which ends as 0, in a loop from label `loop` to label `done`.
void countBits(assembler::Text& t, assembler::Reg bits, assembler::Reg count,
               assembler::Reg scratch, const std::string& loop, const std::string& done);
// Appends the text in rax, rdx to the [str] in the word at base + list.
void appendText(runtime& rt, assembler::Reg base, Slot list);
// rax = a system error number -> rax = -its file error kind by the table, or -(the kind of the
// system's own errors + the number); `exit` follows each answer, whose labels are `next`
// followed by the number.
void kindAnswers(assembler::Text& t, std::span<const support::ErrorKind> table,
                 const std::string& next, const std::function<void()>& exit);
// n = the length of the NUL-terminated text at `at`, counted from label loop to label done;
// changes rax.
void cstrLength(assembler::Text& t, assembler::Reg at, assembler::Reg n, const std::string& loop,
                const std::string& done);
// A wait of ms milliseconds (negative: no end) lasts no longer than `most`; scratch changes.
void clampWait(assembler::Text& t, assembler::Reg ms, assembler::Reg scratch, int32_t most,
               const std::string& done);
// item = the address of text `index` of the [str] at list, or to `done` (by the condition
// `past`) when the list, whose count goes into `count`, has no more; index becomes the item's
// offset.
void strListItem(assembler::Text& t, assembler::Reg list, assembler::Reg index,
                 assembler::Reg count, assembler::Reg item, const std::string& done,
                 assembler::Cond past = assembler::Cond::GE);
// The two answers of a yes-or-no routine: rax = 1 at label yes, 0 at label no, each followed
// by the routine's exit.
void yesNoAnswers(assembler::Text& t, const std::string& yes, const std::string& no,
                  const std::function<void()>& exit);

}  // namespace mivo::codegen
