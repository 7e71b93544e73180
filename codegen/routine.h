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

// ---- Idioms of emitted routines. Each helper emits exactly the instructions its comment
// names, in that order, so a routine written with them reads as its listing does.

// A slot below rbp and the register it keeps.
struct SlotReg {
    Slot slot;
    assembler::Reg reg;
};
// mov [rbp + slot], reg for each pair in turn: the arguments a routine keeps in its frame.
void storeSlots(assembler::Text& t, std::initializer_list<SlotReg> pairs);
// mov reg, [rbp + slot] for each pair in turn: a call's arguments taken back from the frame.
void loadSlots(assembler::Text& t, std::initializer_list<SlotReg> pairs);
// mov scratch, [rbp + s]; inc scratch; mov [rbp + s], scratch: a counter kept in a slot.
void incSlot(assembler::Text& t, Slot s, assembler::Reg scratch);
// mov scratch, [rbp + s]; dec scratch; mov [rbp + s], scratch.
void decSlot(assembler::Text& t, Slot s, assembler::Reg scratch);

// top: test counter, counter; je done: the head of a loop that counts down to zero.
void whileNonZero(assembler::Text& t, const std::string& top, assembler::Reg counter,
                  const std::string& done);
// dec counter; jmp top; done: the foot of that loop.
void countDown(assembler::Text& t, assembler::Reg counter, const std::string& top,
               const std::string& done);
// top: cmp at, end; jae done: the head of a loop over the bytes or words from at to end.
void whileBelow(assembler::Text& t, const std::string& top, assembler::Reg at, assembler::Reg end,
                const std::string& done);

// mov scratch, base; add scratch, index; movzx dst, byte [scratch]: the byte at base + index.
void loadByteAt(assembler::Text& t, assembler::Reg dst, assembler::Reg scratch, assembler::Reg base,
                assembler::Reg index);
// cmp r, k; j<c> to, for each k in turn: one target for several values.
void jumpIfAny(assembler::Text& t, assembler::Reg r, std::initializer_list<int32_t> values,
               assembler::Cond c, const std::string& to);

// top: while count is not zero, mov scratch, [at]; cmp scratch, key; je found; add at, step;
// dec count; jmp top. A count of zero goes to none: the search of a table for a word.
void findWord(assembler::Text& t, const std::string& top, assembler::Reg count, assembler::Reg at,
              int32_t step, assembler::Reg key, assembler::Reg scratch, const std::string& found,
              const std::string& none);
// push rbx; mov rax, 1; xor ecx, ecx; cpuid; pop rbx: the feature bits of leaf 1 in rcx and
// rdx, rbx kept.
void cpuidLeaf1(assembler::Text& t);
// xor eax, eax; cpuid; a highest leaf below 7 jumps to none; else mov rax, 7; xor ecx, ecx;
// cpuid: the feature bits of leaf 7 in rbx (the caller saves rbx) and rcx.
void cpuidLeaf7(assembler::Text& t, const std::string& none);
// The optional sign of a number whose first byte c holds: '-' sets neg to 1 and goes to sign;
// '+' goes to sign; any other byte goes to rest. Emits the label plus (where '+' is tested)
// and then sign, where the caller steps past the sign.
void optionalSign(assembler::Text& t, assembler::Reg c, assembler::Reg neg, const std::string& plus,
                  const std::string& sign, const std::string& rest);

// mov rsi, [rbp + text]; mov rcx, [rbp + len]; rep movsb: the text kept in two slots copied
// to rdi, which ends up after it.
void copyFromSlots(assembler::Text& t, Slot text, Slot len);
// Raises error `kind` with the message string at rbp + msg, written up to rdi, at the
// position kept at rbp + pos (r8) and rbp + pos - 8 (r9). The error takes over the message's
// reference.
void raiseBuilt(runtime& rt, Slot msg, Slot pos, int32_t kind);
// mov scratch, index; shl scratch, 3; add scratch, base; mov dst, [scratch]: word `index` of
// the table at base.
void loadWordAt(assembler::Text& t, assembler::Reg dst, assembler::Reg scratch, assembler::Reg base,
                assembler::Reg index);
// top: mov rax, [rbp + obj]; mov rcx, [rbp + index]; mov rdx, [rax + count]; cmp rcx, rdx;
// jae done: the head of a loop whose index, kept in a slot, runs up to the count at offset
// `count` of the object kept in another.
void whileIndexBelow(assembler::Text& t, const std::string& top, Slot obj, Slot index,
                     int32_t count, const std::string& done);
// The foot of that loop (or of any loop on an index kept in a slot): incSlot(index, rcx);
// jmp top; done:.
void nextIndex(assembler::Text& t, Slot index, const std::string& top, const std::string& done);
// pop rax; call mivo_rc_free; ret: the end of a release routine that pushed its object on
// entry and has released what the object held.
void freePushedObject(runtime& rt);

// inc counter; jmp top; done: the foot of a loop that counts up.
void countUp(assembler::Text& t, assembler::Reg counter, const std::string& top,
             const std::string& done);
// add r, step; jmp top; done: the foot of a loop that moves r on by a step.
void stepUp(assembler::Text& t, assembler::Reg r, int32_t step, const std::string& top,
            const std::string& done);
// sub r, step; jmp top; done: the foot of a loop that takes a step off r.
void stepDown(assembler::Text& t, assembler::Reg r, int32_t step, const std::string& top,
              const std::string& done);
// mov dst, index; shl dst, shift; add dst, base: the address of element `index` of the array
// at base, of 1 << shift bytes each.
void scaledIndex(assembler::Text& t, assembler::Reg dst, assembler::Reg index, uint8_t shift,
                 assembler::Reg base);
// mov r, [base + disp]; test r, r; je to: the word loaded and a jump when it is zero.
void loadJumpIfZero(assembler::Text& t, assembler::Reg r, assembler::Reg base, int32_t disp,
                    const std::string& to);
// mov r, [base + disp]; test r, r; jne to.
void loadJumpIfNonZero(assembler::Text& t, assembler::Reg r, assembler::Reg base, int32_t disp,
                       const std::string& to);
// push each register in turn: what a routine keeps for its caller, or around a call.
void pushAll(assembler::Text& t, std::initializer_list<assembler::Reg> regs);
// pop the registers of the same list as pushAll's, the last first.
void popAll(assembler::Text& t, std::initializer_list<assembler::Reg> regs);
// A value and the label it goes to.
struct JumpCase {
    int32_t value;
    std::string to;
};
// cmp r, value; je to, for each case in turn: a jump by the value in r; others fall through.
void jumpOnValue(assembler::Text& t, assembler::Reg r, std::initializer_list<JumpCase> cases);

// Idioms that routines of every family emit alike.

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
