// Loops whose int variables live in registers: a loop body made only of operations that call
// nothing, and of returns, keeps its most used int variables in rbx and r12 to r15 as well as
// in their slots.
#include <algorithm>
#include <map>

#include "codegen/vstack.h"

namespace mivo::codegen {

bool scalarOp(ir::Op op) {
    switch (op) {
        case ir::PUSH_INT:
        case ir::PUSH_FLOAT:
        case ir::LOAD_INT:
        case ir::STORE_INT:
        case ir::ADD:
        case ir::SUB:
        case ir::MUL:
        case ir::AND:
        case ir::OR:
        case ir::XOR:
        case ir::DIV:
        case ir::MOD:
        case ir::NEG:
        case ir::TO_BYTE:
        case ir::EQ:
        case ir::NE:
        case ir::LT:
        case ir::LE:
        case ir::GT:
        case ir::GE:
        case ir::NOT:
        case ir::FADD:
        case ir::FSUB:
        case ir::FMUL:
        case ir::FDIV:
        case ir::FNEG:
        case ir::FEQ:
        case ir::FNE:
        case ir::FLT:
        case ir::FLE:
        case ir::FGT:
        case ir::FGE:
        case ir::JUMP:
        case ir::JUMP_IF_FALSE:
        case ir::DROP:
            return true;
        default:
            return false;
    }
}

bool widening(const ir::Instr& in) {
    return in.Op == ir::CONVERT && in.T == ir::TypeInt &&
           (in.B == ir::TypeByte || in.B == ir::TypeBool);
}

bool quietOp(ir::Op op) {
    if (scalarOp(op)) return true;
    switch (op) {
        case ir::PUSH_STR:
        case ir::LOAD_STR:
        case ir::CONVERT:
        case ir::LIST_GET:
        case ir::LIST_SET:
        case ir::LIST_LEN:
        case ir::WALK_GET:
        case ir::GET_FIELD:
        case ir::SET_FIELD:
            return true;
        default:
            return false;
    }
}

namespace {

bool jumps(ir::Op op) {
    return op == ir::JUMP || op == ir::JUMP_IF_FALSE || op == ir::TRY_BEGIN;
}

// Whether instruction k is a return, or a drop or the end of a try on the straight way to one:
// it leaves the loop for good, so whatever it calls can't change a register the loop still
// reads.
bool returnTail(const ir::Program& prog, const std::vector<bool>& target, int64_t k) {
    for (; size_t(k) < prog.Code.size(); k++) {
        const ir::Op op = prog.Code[size_t(k)].Op;
        if (op == ir::RET) return true;
        if ((op != ir::DROP_VAR && op != ir::TRY_END) || target[size_t(k + 1)]) return false;
    }
    return false;
}

// Whether the instruction leaves a float on the stack.
bool makesFloat(const ir::Instr& in) {
    switch (in.Op) {
        case ir::PUSH_FLOAT:
        case ir::FADD:
        case ir::FSUB:
        case ir::FMUL:
        case ir::FDIV:
            return true;
        case ir::CONVERT:
            return in.T == ir::TypeFloat;
        default:
            return false;
    }
}

// Whether the instruction takes floats from the stack.
bool takesFloats(ir::Op op) {
    return op == ir::FADD || op == ir::FSUB || op == ir::FMUL || op == ir::FDIV || op == ir::FEQ ||
           op == ir::FNE || op == ir::FLT || op == ir::FLE || op == ir::FGT || op == ir::FGE;
}

// Whether the instruction takes ints from the stack or leaves one there.
bool onInts(ir::Op op) {
    switch (op) {
        case ir::PUSH_INT:
        case ir::ADD:
        case ir::SUB:
        case ir::MUL:
        case ir::DIV:
        case ir::MOD:
        case ir::NEG:
        case ir::AND:
        case ir::OR:
        case ir::XOR:
        case ir::TO_BYTE:
        case ir::EQ:
        case ir::NE:
        case ir::LT:
        case ir::LE:
        case ir::GT:
        case ir::GE:
        case ir::LIST_GET:
        case ir::LIST_LEN:
            return true;
        default:
            return false;
    }
}

// The registers of one loop. A slot's uses count more the deeper the loops they sit in; the
// int variables most used get the general registers, the floats and float constants most used
// the xmm registers. Whether a slot holds a float is read from what is stored into it and what
// its loads feed: a guess that only decides where the word is kept, never what it means. A
// slot also used for a counted value stays in memory only.
std::vector<mirror> mirrorsOf(const ir::Program& prog, int64_t from, int64_t to) {
    std::vector<int64_t> depth(size_t(to - from + 2), 0);
    for (int64_t k = from; k <= to; k++) {
        const ir::Instr& in = prog.Code[size_t(k)];
        if (in.Op != ir::JUMP || in.Arg < from || in.Arg > k) continue;
        depth[size_t(in.Arg - from)]++;
        depth[size_t(k - from + 1)]--;
    }
    struct use {
        int64_t weight = 0;
        int floats = 0;
        int ints = 0;
        bool counted = false;
    };
    std::map<int64_t, use> slots;
    std::map<int64_t, int64_t> constants;  // float bits -> weight
    int64_t level = 0;
    for (int64_t k = from; k <= to; k++) {
        level += depth[size_t(k - from)];
        const int64_t weight = int64_t(1) << (2 * std::min<int64_t>(level, 8));
        const ir::Instr& in = prog.Code[size_t(k)];
        if (in.Op == ir::PUSH_FLOAT && in.Arg != 0) constants[in.Arg] += weight;
        if (in.Op != ir::LOAD_INT && in.Op != ir::STORE_INT) continue;
        use& u = slots[in.Arg];
        if (in.T.Counted()) u.counted = true;
        u.weight += weight;
        if (in.Op == ir::STORE_INT) {
            if (k > from && makesFloat(prog.Code[size_t(k - 1)])) u.floats++;
            if (k > from && onInts(prog.Code[size_t(k - 1)].Op)) u.ints++;
            continue;
        }
        const ir::Op next = k < to ? prog.Code[size_t(k + 1)].Op : ir::HALT;
        const ir::Op after = k + 1 < to ? prog.Code[size_t(k + 2)].Op : ir::HALT;
        const bool operand = next == ir::LOAD_INT || next == ir::PUSH_FLOAT || next == ir::PUSH_INT;
        if (takesFloats(next) || (operand && takesFloats(after))) u.floats++;
        if (onInts(next) || (operand && onInts(after) && next != ir::PUSH_FLOAT)) u.ints++;
    }
    std::vector<std::pair<int64_t, int64_t>> ints, floats;  // (weight, slot), constants as ~bits
    std::vector<int64_t> floatConstants;
    for (const auto& [slot, u] : slots) {
        if (u.counted) continue;
        (u.floats > u.ints ? floats : ints).emplace_back(u.weight, slot);
    }
    for (const auto& [bits, weight] : constants) {
        floats.emplace_back(weight, -1 - int64_t(floatConstants.size()));
        floatConstants.push_back(bits);
    }
    auto heaviest = [](std::vector<std::pair<int64_t, int64_t>>& v) {
        std::stable_sort(v.begin(), v.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
    };
    heaviest(ints);
    heaviest(floats);
    std::vector<mirror> out;
    for (size_t r = 0; r < ints.size() && r < std::size(kMirrorRegs); r++) {
        mirror m;
        m.slot = ints[r].second;
        m.reg = kMirrorRegs[r];
        out.push_back(m);
    }
    for (size_t r = 0; r < floats.size() && r < std::size(kMirrorX); r++) {
        mirror m;
        m.x = kMirrorX[r];
        m.inX = true;
        if (floats[r].second >= 0) {
            m.slot = floats[r].second;
        } else {
            m.bits = floatConstants[size_t(-1 - floats[r].second)];
        }
        out.push_back(m);
    }
    return out;
}

}  // namespace

std::vector<mirrorLoop> mirrorLoops(const ir::Program& prog) {
    const int64_t n = int64_t(prog.Code.size());
    // For each jump target, the first and the last instruction that jumps there.
    std::vector<int64_t> firstFrom(size_t(n + 1), n), lastFrom(size_t(n + 1), -1);
    std::vector<bool> target(size_t(n + 1), false);
    for (int64_t k = 0; k < n; k++) {
        const ir::Instr& in = prog.Code[size_t(k)];
        if (!jumps(in.Op) || in.Arg < 0 || in.Arg > n) continue;
        firstFrom[size_t(in.Arg)] = std::min(firstFrom[size_t(in.Arg)], k);
        lastFrom[size_t(in.Arg)] = std::max(lastFrom[size_t(in.Arg)], k);
        target[size_t(in.Arg)] = true;
    }
    std::vector<std::pair<int64_t, int64_t>> candidates;
    for (int64_t j = 0; j < n; j++) {
        const ir::Instr& in = prog.Code[size_t(j)];
        if (in.Op != ir::JUMP || in.Arg < 0 || in.Arg > j) continue;
        const int64_t from = in.Arg;
        bool ok = true;
        for (int64_t k = from; k <= j && ok; k++) {
            // Every way in, but falling into the first instruction, comes from the loop itself.
            ok = (quietOp(prog.Code[size_t(k)].Op) || returnTail(prog, target, k)) &&
                 firstFrom[size_t(k)] >= from && lastFrom[size_t(k)] <= j;
        }
        if (ok) candidates.emplace_back(from, j);
    }
    // The outermost loops first; a loop inside a chosen one is already covered by it.
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b) { return a.second - a.first > b.second - b.first; });
    std::vector<mirrorLoop> out;
    for (const auto& [from, to] : candidates) {
        bool overlaps = false;
        for (const mirrorLoop& l : out) overlaps = overlaps || (from <= l.to && l.from <= to);
        if (overlaps) continue;
        mirrorLoop l{from, to, mirrorsOf(prog, from, to)};
        if (!l.slots.empty()) out.push_back(l);
    }
    std::sort(out.begin(), out.end(),
              [](const mirrorLoop& a, const mirrorLoop& b) { return a.from < b.from; });
    return out;
}

}  // namespace mivo::codegen
