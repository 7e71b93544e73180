#pragma once
// The crypto instructions of the loop (HASH, RANDOM, SAME_BYTES, PASSWORD, VERIFY, ENCODE and
// DECODE), and the
// record cipher and key exchange of the tls module (AES_GCM, X25519), over their operand cells.
#include <cstdint>
#include <string>

#include "ir/program.h"
#include "vm/machine.h"

namespace mivo::vm {

// How many cells the instruction pops.
int64_t CryptoOperands(int64_t op, int64_t b);

// What one instruction gave: its result, or the message of error 11, or a whole run-time
// message that ends the run.
struct CryptoOutcome {
    Value value;
    std::string msg;
    std::string fatal;
};

// Runs the instruction over its operands (the first at args[0]); false when the run failed
// while the instruction waited outside the lock.
bool CryptoOp(Run& run, const ir::Instr& in, const Value* args, CryptoOutcome* out);

}  // namespace mivo::vm
