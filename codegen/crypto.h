#pragma once
// The crypto ops of built programs (HASH, RANDOM, SAME_BYTES, PASSWORD, VERIFY, ENCODE and
// DECODE) and the registry of their runtime routines.
#include <string>

#include "asm/program.h"
#include "codegen/registry.h"
#include "ir/program.h"

namespace mivo::codegen {

// Emits the op, its operand words on the machine stack.
void cryptoCode(assembler::Program& p, runtime& rt, const ir::Program& prog, const ir::Instr& in);
// Emits the big-number and cipher ops (BIG_MONT, BIG_ADDM, BIG_SUBM, AES_GCM, NO_AESNI and
// X25519) and answers true; false for any other instruction.
bool bigCipherCode(assembler::Program& p, runtime& rt, const ir::Instr& in);
// Registers the family's routines (the block routines, digests, HMACs, PBKDF2, password
// texts, encodings, comparison, random bytes and their raisers).
void cryptoRoutines(routineFamily& f);
// Emits one of the raisers random_error, verify_error and decode_error_<encoding>.
void cryptoError(runtime& rt, const std::string& name);

}  // namespace mivo::codegen
