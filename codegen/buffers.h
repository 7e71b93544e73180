#pragma once
// Byte buffers in built programs: the buffer object (a counted object of seven words: data,
// length, capacity, read position, big-endian flag, mapping base, the text read in place), the
// routines that make, grow, fill, read, show and release it, the raisers of its messages, and
// the lowering of BUF_NEW, BUF_WRITE, BUF_READ, BUF and the conversions to and from buffers.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asm/program.h"
#include "codegen/registry.h"
#include "ir/program.h"

namespace mivo::codegen {

// Registers the buffer routines (buf_new, buf_text, rel_buffer, buf_reserve, buf_put...,
// buf_write_int, buf_str, show_buffer, buf_need, buf_number, buf_read_<kind>, os_unmap) and the
// raisers of the buffer and vector messages (buf_err_*, vec_err_len).
void bufRoutines(routineFamily& f);

// Emits mivo_<name>, a raiser that fills the template's number slots ("%a", "%b", "%c" from
// r10, r11 and rcx), adds an "s" for "%s" unless the number before it is 1, and raises the
// message with the code at the position in r8/r9. Other pieces are constant text.
void bufError(runtime& rt, const std::string& name, std::span<const std::string_view> pieces,
              int64_t code);

// BUF_NEW to BUF.
bool bufOp(ir::Op op);

// Emits one buffer instruction whose operand words lie on the machine stack; position loads
// r8, r9 with the instruction's position text.
void bufCode(assembler::Program& p, runtime& rt, const ir::Instr& in,
             const std::function<void()>& position);

// Emits a CONVERT whose source or target is a buffer: from a str or a [byte], to a str or a
// [byte]; every byte counts, whatever the read position.
void bufConvert(assembler::Program& p, runtime& rt, const ir::Instr& in);

// What BUF_WRITE, BUF_READ or BUF does to the operand stack (BUF_NEW's is the op table's): the
// words it takes and, for each word it leaves, whether it holds a reference; nothing for other
// instructions.
struct bufEffect {
    int64_t pops = 0;
    std::vector<bool> pushes;
};
std::optional<bufEffect> bufStackEffect(const ir::Instr& in);

}  // namespace mivo::codegen
