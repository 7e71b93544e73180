#pragma once
// Helpers the text routines of built programs share: the continuation-byte test of the
// character model (a character starts at byte 0 and at every byte that is not 0x80 to 0xBF)
// and the save and restore of an open output capture around a routine that builds its
// result by capture.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "asm/program.h"
#include "codegen/registry.h"

namespace mivo::codegen {

// Sets the zero flag exactly when the byte held zero-extended in r is a continuation byte;
// changes r11 and the flags only.
void isCont(assembler::Text& t, assembler::Reg r);

// dst = the byte at base + index, zero-extended (dst may be index but not base).
void byteAt(assembler::Text& t, assembler::Reg dst, assembler::Reg base, assembler::Reg index);

// The scan past one character: from the offset in pos (the character's first byte), advances
// pos over the continuation bytes that follow, up to len; reads through base, changes r11.
// Labels: more + the loop, reached again for each continuation byte.
void charEnd(assembler::Text& t, assembler::Reg pos, assembler::Reg len, assembler::Reg base,
             const std::string& more, const std::string& end);

// The search of a byte eight at a time: x is a word xor the byte repeated; out = the top bit
// of each byte of x that is zero (and maybe of bytes above the lowest such, by a borrow, so
// that only the lowest flag is sure), with the flags set by it. ones holds 0x01 in every byte,
// high 0x80 in every byte, or x itself when no register holds that: it is made from ones there.
// Changes x.
void zeroBytes(assembler::Text& t, assembler::Reg x, assembler::Reg ones, assembler::Reg high,
               assembler::Reg out);

// The head of a loop over the characters of the text kept at rbp + text, its length at
// rbp + len: at top, the offset kept at rbp + scan reaching the length goes to done; else the
// character's first offset goes to rbp + start and the offset past it (charEnd's scan, with
// its labels more and end) to rbp + scan. Leaves rax = that offset, rcx = the length and
// r8 = the text.
void nextChar(assembler::Text& t, const std::string& top, int32_t scan, int32_t len, int32_t start,
              int32_t text, const std::string& more, const std::string& end,
              const std::string& done);

// Jumps to yes when the byte held zero-extended in r is a blank of trim and split(): space,
// tab, LF or CR.
void blankTest(runtime& rt, assembler::Reg r, std::string_view yes);

// The four words of the output capture, copied to the frame at rbp + at, rbp + at - 8, ...
// before a routine opens its own capture, and put back after it has ended it, so that a
// capture that was open goes on where it stood. Change rax.
void saveCapture(runtime& rt, int32_t at);
void restoreCapture(runtime& rt, int32_t at);

// The range error of part, of a text or a list: a 96-byte message "part(start, end) is out of
// range (length n)" kept at rbp + msg, start and end read from rbp + start and rbp + end, n
// left in rax by loadLength, then error 2 raised at the position kept at rbp + pos.
void partRangeError(runtime& rt, int32_t msg, int32_t start, int32_t end, int32_t pos,
                    const std::function<void()>& loadLength);

// The Unicode data the case and category routines write into a program, from package ucat:
// the words code point << 32 | its mapping for every code point whose simple upper-case
// (or lower-case) mapping differs from itself, ascending; the category runs (first code
// point << 8 | category number); and the 30 two-letter names joined in number order.
std::vector<uint64_t> caseTable(bool upper);
const std::vector<uint64_t>& categoryRuns();
std::string categoryNames();

// rax = the room of a new string (a count that did not wrap): rax = a new counted string
// object of that room, or a jump to huge when no allocation could be that large (nor may the
// object's header wrap it). Changes rcx, rdx and r11 too.
void newString(runtime& rt, const std::string& huge);

// Stops the program with the allocator's out-of-memory message (for a size that cannot be
// computed without wrapping).
void outOfMemory(runtime& rt);

// Copies rcx bytes from rsi to rdi, leaving rdi after the copy; changes rsi, rcx, rdx, r11.
void copyBytes(runtime& rt);

// Registers itoa_back (rax = value, rdi = end of the room -> rsi = start of the decimal text)
// and int_str (rax = value -> rax, rdx = a new counted text of it).
void digitsRoutines(routineFamily& f);

// Ends a routine with rax, rdx = a new string of the rcx bytes at the address kept at
// rbp + bytes, whose count is kept at rbp + count.
void strFromSlots(runtime& rt, int32_t bytes, int32_t count);

// The two hex digits of the byte in v, by the table of digits at table, into the bytes at
// rbp + at and rbp + at + 1; changes hi and v.
void hexDigits(assembler::Text& t, assembler::Reg table, assembler::Reg v, assembler::Reg hi,
               int32_t at);

// Ends a routine with rax, rdx = a new string of the rcx bytes at the address kept at
// rbp + bytes, whose count is kept at rbp + count.
void strFromSlots(runtime& rt, int32_t bytes, int32_t count);

// The two hex digits of the byte in v, by the table of digits at table, into the bytes at
// rbp + at and rbp + at + 1; changes hi and v.
void hexDigits(assembler::Text& t, assembler::Reg table, assembler::Reg v, assembler::Reg hi,
               int32_t at);

}  // namespace mivo::codegen
