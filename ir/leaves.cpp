// Which functions call nothing: the leaves, whose direct calls neither road counts in the
// call depth.
#include "ir/leaves.h"

#include <array>

namespace mivo::ir {

namespace {

// The size has to equal the number of entries: a larger one would leave zero elements at the end,
// and leafTable would then flag opcode 0 as a leaf too.
constexpr std::array<Op, 50> kLeafOps = {
    PUSH_INT,    PUSH_STR,
    PUSH_FLOAT,  PUSH_NIL,
    PUSH_FUNC,   ADD,
    SUB,         MUL,
    NEG,         TO_BYTE,
    AND,         OR,
    XOR,         EQ,
    NE,          LT,
    LE,          GT,
    GE,          STR_EQ,
    NOT,         FADD,
    FSUB,        FMUL,
    FDIV,        FNEG,
    FEQ,         FNE,
    FLT,         FLE,
    FGT,         FGE,
    JUMP,        JUMP_IF_FALSE,
    LOAD_INT,    LOAD_STR,
    STORE_INT,   STORE_STR,
    LOAD_GLOBAL, DROP_VAR,
    DROP,        DUP,
    TRY_BEGIN,   TRY_END,
    CATCH,       FUNC,
    RET,         HALT,
    IS_NIL,      WALK_FREE,
};

// One flag per opcode byte, made once.
const std::array<bool, 256>& leafTable() {
    static const std::array<bool, 256> table = [] {
        std::array<bool, 256> t{};
        for (Op op : kLeafOps) t[op] = true;
        return t;
    }();
    return table;
}

}  // namespace

bool LeafOp(Op op) {
    return leafTable()[op];
}

std::unordered_map<int64_t, bool> Leaves(const Program& program) {
    std::unordered_map<int64_t, bool> leaf;
    int64_t c = -1;
    for (const Instr& in : program.Code) {
        // A FUNC opens the function numbered by its Arg, and the instructions up to the next FUNC
        // count as its code; while c is -1, code ahead of the first FUNC is passed over. The entry
        // starts true and one operation outside the list turns it false: FUNC 3, ADD, RET leaves 3
        // as true.
        if (in.Op == FUNC) {
            c = in.Arg;
            leaf[c] = true;
        } else if (c >= 0 && !LeafOp(in.Op)) {
            leaf[c] = false;
        }
    }
    return leaf;
}

}  // namespace mivo::ir
