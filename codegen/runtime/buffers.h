#pragma once
// What the buffer routines share: the words of the buffer object and the registrations of each
// group, which bufRoutines gathers.
#include <cstdint>
#include <string>
#include <string_view>

#include "asm/program.h"
#include "codegen/registry.h"

namespace mivo::codegen {

inline constexpr int32_t bufData = 0;   // address of the first byte; 0 until the first growth
inline constexpr int32_t bufLen = 8;    // bytes held
inline constexpr int32_t bufCap = 16;   // bytes available at data
inline constexpr int32_t bufPos = 24;   // the index of the next byte to read
inline constexpr int32_t bufBig = 32;   // 1: numbers most significant byte first
inline constexpr int32_t bufBase = 40;  // 0, or where the file mapping that holds the bytes begins
inline constexpr int32_t bufText = 48;  // 0, or the text whose own bytes the data are (a reference)

// The label mivo_<name> and the routine's contract as its listing comment.
void bufHead(assembler::Text& t, std::string_view name, std::string_view contract);

// The object's routines: buf_new, buf_text, rel_buffer, buf_reserve, the put routines,
// buf_write_int, buf_str, show_buffer and os_unmap.
void bufObjectRoutines(routineFamily& f);
// The readers: buf_need, buf_number and buf_read_<kind>.
void bufReadRoutines(routineFamily& f);
// rax = a buffer that holds a byte at its position: rax = the byte, the position moves past
// it; otherwise on to the label. rsi, rdx and r11 change.
void byteIfThere(assembler::Text& t, const std::string& otherwise);
// The routine name of read kind k (0 to 9): buf_read_byte ... buf_read_until_str.
std::string bufReadName(int64_t kind);
// The raisers of the buffer messages (error 13) and of the vector length message (error 11).
void bufErrorRoutines(routineFamily& f);

}  // namespace mivo::codegen
