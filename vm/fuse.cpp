// The fuser: runs of loaded code as the loop's fused ops, chains of slot tests as switch tables.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "support/memory.h"
#include "vm/machine.h"

namespace mivo::vm {

namespace {

// The code as it stood before fusing, which the later passes read. A large program's copy is
// mapped by itself, so that its pages go back to the system once fusing is done instead of
// staying in the heap beside the code.
class Unfused {
  public:
    explicit Unfused(const std::vector<Code>& code) : bytes_(code.size() * sizeof(Code)) {
        if (bytes_ >= kMapped) {
            mapped_ = static_cast<Code*>(support::MapPages(bytes_));
            std::copy(code.begin(), code.end(), mapped_);
        } else {
            heap_ = code;
        }
        data_ = mapped_ ? mapped_ : heap_.data();
    }
    ~Unfused() {
        if (mapped_) support::UnmapPages(mapped_, bytes_);
    }
    Unfused(const Unfused&) = delete;
    Unfused& operator=(const Unfused&) = delete;
    const Code& operator[](size_t k) const { return data_[k]; }

  private:
    static constexpr size_t kMapped = size_t{1} << 20;
    size_t bytes_;
    Code* mapped_ = nullptr;
    std::vector<Code> heap_;
    const Code* data_;
};

bool fitsB(int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// Replaces the first instruction of common runs by one that does the whole run. Only
// instructions that cannot fail are fused, so every error still comes from its own
// instruction. The code ends in the OP_END sentinel, so looking a few ahead stays inside.
bool isCompare(uint16_t op) {
    return op == ir::LT || op == ir::LE || op == ir::GT || op == ir::GE || op == ir::EQ ||
           op == ir::NE;
}

// The fused opcode of a comparison, in the family that starts with the one for LT.
uint16_t compareIn(uint16_t family, uint16_t op) {
    switch (op) {
        case ir::LT:
            return family;
        case ir::LE:
            return family + 1;
        case ir::GT:
            return family + 2;
        case ir::GE:
            return family + 3;
        case ir::EQ:
            return family + 4;
        default:
            return family + 5;
    }
}

bool twoSlotArith(uint16_t op) {
    return op == ir::ADD || op == ir::SUB || op == ir::MUL;
}

bool isLoad(uint16_t op) {
    return op == ir::LOAD_INT || op == ir::LOAD_STR;
}
bool isStore(uint16_t op) {
    return op == ir::STORE_INT || op == ir::STORE_STR;
}

// A slot and a field index in one operand: the slot in the low half, the field in the high.
int64_t slotField(int64_t slot, int64_t field) {
    return static_cast<int64_t>(static_cast<uint64_t>(field) << 32 | static_cast<uint32_t>(slot));
}
bool fits32(int64_t v) {
    return v >= 0 && v <= std::numeric_limits<int32_t>::max();
}

// A field read straight from an object in a slot: the object's count is never touched, as
// loading it and reading the field would do twice. Runs that go on with a store, a length or
// an element by a slot's index do those in the same step. orig holds the unfused opcodes;
// only instructions still unfused start a run.
void fuseFields(std::vector<Code>& code, const Unfused& orig) {
    const size_t n = code.size() - 1;
    auto op = [&](size_t at) -> uint16_t { return at <= n ? orig[at].op : uint16_t(OP_END); };
    for (size_t k = 0; k + 1 < n; k++) {
        Code& c = code[k];
        if (isLoad(op(k)) && op(k + 2) == ir::SET_FIELD && fits32(orig[k].a) &&
            fits32(orig[k + 2].b)) {
            const int64_t at = slotField(orig[k].a, orig[k + 2].b);
            if (op(k + 1) == ir::PUSH_INT && fitsB(orig[k + 1].a)) {
                c.op = OP_SET_FIELD_K;
                c.a = at;
                c.b = static_cast<int32_t>(orig[k + 1].a);
                continue;
            }
            if (isLoad(op(k + 1)) && fits32(orig[k + 1].a)) {
                c.op = OP_SET_FIELD_SS;
                c.a = at;
                c.b = static_cast<int32_t>(orig[k + 1].a);
                continue;
            }
        }
        if (c.op == OP_LOAD2 && fits32(orig[k + 1].a)) {
            // Two loads, the second one's object, list or index used at once.
            const int64_t first = orig[k].a, second = orig[k + 1].a;
            if (op(k + 2) == ir::GET_FIELD && fits32(orig[k + 2].b)) {
                c.op = OP_LOAD_FIELD;
                c.a = slotField(second, orig[k + 2].b);
                c.b = static_cast<int32_t>(first);
            } else if (op(k + 2) == ir::LIST_LEN) {
                c.op = OP_LOAD_LEN;
            } else if (op(k + 2) == ir::LIST_GET) {
                c.op = OP_SLOT_INDEX;
            }
            continue;
        }
        if (isLoad(c.op) && op(k + 1) == ir::LIST_LEN) {
            c.op = OP_SLOT_LEN;
            continue;
        }
        if (!isLoad(c.op) || op(k + 1) != ir::GET_FIELD) continue;
        const int64_t slot = orig[k].a, field = orig[k + 1].b;
        if (!fits32(slot) || !fits32(field)) continue;
        if (isStore(op(k + 2)) && fits32(orig[k + 2].a)) {
            c.op = OP_FIELD_STORE;
            c.a = slotField(slot, field);
            c.b = static_cast<int32_t>(orig[k + 2].a);
        } else if (op(k + 2) == ir::LIST_LEN) {
            c.op = OP_FIELD_LEN;
            c.a = slot;
            c.b = static_cast<int32_t>(field);
        } else if (isLoad(op(k + 2)) && op(k + 3) == ir::LIST_GET && fits32(orig[k + 2].a)) {
            c.op = OP_FIELD_INDEX;
            c.a = slotField(slot, field);
            c.b = static_cast<int32_t>(orig[k + 2].a);
        } else {
            c.op = OP_FIELD;
            c.a = slot;
            c.b = static_cast<int32_t>(field);
        }
    }
}

// The rest of the runs, which start at instructions no earlier run has taken: a store and the
// load after it; a constant and the negation, addition, subtraction or comparison and jump
// after it; the no-op DROP_VARs in front of a return or a jump, and a byte read as an int.
void fuseRest(std::vector<Code>& code, const Unfused& orig) {
    const size_t n = code.size() - 1;
    auto op = [&](size_t at) -> uint16_t { return at <= n ? orig[at].op : uint16_t(OP_END); };
    // Backwards, so that a DROP_VAR meets the one after it already turned into what ends
    // the run.
    for (size_t k = n; k-- > 0;) {
        Code& c = code[k];
        if (c.op != orig[k].op) continue;  // fused already
        const Code& next = code[k + 1];
        switch (c.op) {
            case ir::DROP_VAR:
                if (next.op == ir::RET || next.op == OP_RET_AT) {
                    c.op = OP_RET_AT;
                    c.b = next.op == ir::RET ? 1 : next.b + 1;
                } else if (next.op == ir::JUMP || next.op == OP_JUMP_TEST ||
                           (next.op >= OP_JUMP_LT_SK && next.op < OP_JUMP_LT_SS + 6)) {
                    c = next;
                }
                break;
            case ir::LOAD_INT:
            case ir::LOAD_STR:
                if (next.op == OP_RET_AT) {
                    c.op = OP_RET_SLOT;
                    c.b = next.b + 1;
                }
                break;
            case ir::STORE_INT:
            case ir::STORE_STR:
                if (isLoad(next.op) && fitsB(next.a)) {
                    c.op = OP_STORE_LOAD;
                    c.b = static_cast<int32_t>(next.a);
                }
                break;
            case ir::NOT:
                if (op(k + 1) == ir::JUMP_IF_FALSE) {
                    c.op = OP_JUMP_IF_TRUE;
                    c.a = orig[k + 1].a;
                }
                break;
            case ir::JUMP:
                // Onto a JUMP_IF_FALSE, as the end of the first operand of || and && does:
                // the test at once, and on to the instruction after it or to its target.
                if (op(c.a) == ir::JUMP_IF_FALSE && fitsB(c.a + 1)) {
                    c.op = OP_JUMP_TEST;
                    c.b = static_cast<int32_t>(c.a + 1);
                    c.a = orig[c.a].a;
                }
                break;
            case ir::PUSH_INT:
                // A constant tested at once: the test's outcome is known here.
                if (op(k + 1) == ir::JUMP_IF_FALSE) {
                    c.op = ir::JUMP;
                    c.a = c.a == 0 ? orig[k + 1].a : static_cast<int64_t>(k + 2);
                    break;
                }
                if (op(k + 1) == ir::JUMP && op(orig[k + 1].a) == ir::JUMP_IF_FALSE) {
                    const int64_t test = orig[k + 1].a;
                    c.op = ir::JUMP;
                    c.a = c.a == 0 ? orig[test].a : test + 1;
                    break;
                }
                if (op(k + 1) == ir::NEG) {
                    c.op = OP_PUSH_SKIP;
                    c.a = static_cast<int64_t>(0 - static_cast<uint64_t>(c.a));
                } else if ((op(k + 1) == ir::ADD || op(k + 1) == ir::SUB) && fitsB(c.a) &&
                           fitsB(-c.a)) {
                    c.op = OP_ADD_K;
                    c.b = static_cast<int32_t>(op(k + 1) == ir::ADD ? c.a : -c.a);
                } else if (isCompare(op(k + 1)) && op(k + 2) == ir::JUMP_IF_FALSE &&
                           fitsB(orig[k + 2].a)) {
                    c.op = compareIn(OP_LT_K_JF, op(k + 1));
                    c.b = static_cast<int32_t>(orig[k + 2].a);
                }
                break;
            default:
                break;
        }
    }
}

// The place of a float operation in its family of fused runs (FADD, FSUB, FMUL, FDIV), or -1.
int floatArith(uint16_t op) {
    switch (op) {
        case ir::FADD:
            return 0;
        case ir::FSUB:
            return 1;
        case ir::FMUL:
            return 2;
        case ir::FDIV:
            return 3;
        default:
            return -1;
    }
}

// The same for the float comparisons (FLT, FLE, FGT, FGE, FEQ, FNE).
int floatCompare(uint16_t op) {
    switch (op) {
        case ir::FLT:
            return 0;
        case ir::FLE:
            return 1;
        case ir::FGT:
            return 2;
        case ir::FGE:
            return 3;
        case ir::FEQ:
            return 4;
        case ir::FNE:
            return 5;
        default:
            return -1;
    }
}

// Float operations with their operands from slots and constants, and float comparisons with
// the jump after them, at instructions the other runs left alone (two loads the first pass
// made one OP_LOAD2 of). Each computes exactly the one operation it stands for.
void fuseFloats(std::vector<Code>& code, const Unfused& orig) {
    const size_t n = code.size() - 1;
    auto op = [&](size_t at) -> uint16_t { return at <= n ? orig[at].op : uint16_t(OP_END); };
    for (size_t k = 0; k + 1 < n; k++) {
        Code& c = code[k];
        const uint16_t was = orig[k].op;
        const int arith1 = floatArith(op(k + 1)), arith2 = floatArith(op(k + 2));
        const int compare1 = floatCompare(op(k + 1));
        if (was == ir::LOAD_INT && (c.op == ir::LOAD_INT || c.op == OP_LOAD2)) {
            const uint16_t op3 = op(k + 3);
            if (op(k + 1) == ir::LOAD_INT && op(k + 2) == ir::FMUL &&
                (op3 == ir::FADD || op3 == ir::FSUB) && fitsB(orig[k + 1].a)) {
                c.op = op3 == ir::FADD ? OP_FMUL_SS_ADD : OP_FMUL_SS_SUB;
                c.b = static_cast<int32_t>(orig[k + 1].a);
            } else if (op(k + 1) == ir::LOAD_INT && arith2 >= 0 && fitsB(orig[k + 1].a)) {
                c.op = static_cast<uint16_t>(OP_FADD_SS + arith2);
                c.b = static_cast<int32_t>(orig[k + 1].a);
            } else if (c.op == ir::LOAD_INT && arith1 >= 0 && op(k + 2) == ir::STORE_INT) {
                c.op = static_cast<uint16_t>(OP_FADD_S_STORE + arith1);
            } else if (c.op == ir::LOAD_INT && arith1 >= 0) {
                c.op = static_cast<uint16_t>(OP_FADD_S + arith1);
            } else if (c.op == ir::LOAD_INT && op(k + 1) == ir::STORE_INT && fitsB(orig[k + 1].a)) {
                c.op = OP_COPY_SLOT;
                c.b = static_cast<int32_t>(orig[k + 1].a);
            }
        } else if (was == ir::PUSH_FLOAT && c.op == ir::PUSH_FLOAT) {
            if (op(k + 1) == ir::LOAD_INT && arith2 >= 0 && fitsB(orig[k + 1].a)) {
                c.op = static_cast<uint16_t>(OP_FADD_KS + arith2);
                c.b = static_cast<int32_t>(orig[k + 1].a);
            } else if (arith1 >= 0) {
                c.op = static_cast<uint16_t>(OP_FADD_K + arith1);
            } else if (compare1 >= 0 && op(k + 2) == ir::JUMP_IF_FALSE && fitsB(orig[k + 2].a)) {
                c.op = static_cast<uint16_t>(OP_FLT_K_JF + compare1);
                c.b = static_cast<int32_t>(orig[k + 2].a);
            } else if (compare1 >= 0 && k + 2 < n && code[k + 2].op == OP_JUMP_TEST) {
                c.op = static_cast<uint16_t>(OP_FLT_K_TEST + compare1);
            }
        } else if (floatCompare(was) >= 0 && c.op == was && op(k + 1) == ir::JUMP_IF_FALSE &&
                   fitsB(orig[k + 1].a)) {
            c.op = static_cast<uint16_t>(OP_FLT_JF + floatCompare(was));
            c.b = static_cast<int32_t>(orig[k + 1].a);
        }
    }
}

}  // namespace

void Fuse(std::vector<Code>& code, const std::vector<Callee>& callees) {
    const size_t n = code.size() - 1;
    // A jump onto a jump goes where the last of them goes (a bounded chain, so that a loop of
    // jumps stays one).
    for (size_t k = 0; k < n; k++) {
        if (code[k].op != ir::JUMP) continue;
        int64_t to = code[k].a;
        for (int hops = 0; hops < 8 && code[static_cast<size_t>(to)].op == ir::JUMP; hops++) {
            to = code[static_cast<size_t>(to)].a;
        }
        code[k].a = to;
    }
    const Unfused orig(code);
    // Past the last instruction sits the OP_END sentinel, so op(k + 3) is always readable
    // while k + 3 <= n.
    auto op = [&](size_t at) -> uint16_t { return at <= n ? code[at].op : uint16_t(OP_END); };
    for (size_t k = 0; k < n; k++) {
        Code& c = code[k];
        const Code& next = code[k + 1];
        const uint16_t op2 = op(k + 2), op3 = op(k + 3);
        switch (c.op) {
            case ir::LOAD_INT:
                if (next.op == ir::PUSH_INT && fitsB(next.a) && op2 == ir::ADD &&
                    op3 == ir::STORE_INT && code[k + 3].a == c.a) {
                    c.op = OP_INC_SLOT;
                    c.b = static_cast<int32_t>(next.a);
                } else if (next.op == ir::PUSH_INT && fitsB(c.a) && isCompare(op2) &&
                           op3 == ir::JUMP_IF_FALSE) {
                    c.b = static_cast<int32_t>(c.a);
                    c.a = next.a;
                    c.op = compareIn(OP_LT_SK_JF, op2);
                } else if (next.op == ir::PUSH_INT && (op2 == ir::ADD || op2 == ir::SUB) &&
                           fitsB(next.a) && fitsB(-next.a)) {
                    const bool call1 = op3 == ir::CALL && callees[code[k + 3].a].direct &&
                                       callees[code[k + 3].a].nparams == 1;
                    c.op = call1 ? OP_CALL_SK : OP_ADD_SK;
                    c.b = static_cast<int32_t>(op2 == ir::ADD ? next.a : -next.a);
                } else if (next.op == ir::LOAD_INT && fitsB(next.a) && isCompare(op2) &&
                           op3 == ir::JUMP_IF_FALSE) {
                    c.op = compareIn(OP_LT_SS_JF, op2);
                    c.b = static_cast<int32_t>(next.a);
                } else if (next.op == ir::LOAD_INT && fitsB(next.a) && op2 == ir::ADD &&
                           op3 == ir::STORE_INT) {
                    c.op = OP_ADD_SS_STORE;
                    c.b = static_cast<int32_t>(next.a);
                } else if (next.op == ir::LOAD_INT && fitsB(next.a) && twoSlotArith(op2)) {
                    c.op = op2 == ir::ADD ? OP_ADD_SS : op2 == ir::SUB ? OP_SUB_SS : OP_MUL_SS;
                    c.b = static_cast<int32_t>(next.a);
                } else if (next.op == ir::LOAD_INT &&
                           (op2 == ir::LOAD_INT || op2 == ir::PUSH_INT)) {
                    // The next load starts a longer run of its own; this one stays alone.
                } else if (next.op == ir::RET) {
                    c.op = OP_RET_SLOT;
                    c.b = 1;
                } else if (next.op == ir::LOAD_INT && fitsB(next.a)) {
                    c.op = OP_LOAD2;
                    c.b = static_cast<int32_t>(next.a);
                } else if (next.op == ir::PUSH_INT && fitsB(next.a)) {
                    c.op = OP_LOAD_K;
                    c.b = static_cast<int32_t>(next.a);
                }
                break;
            case ir::PUSH_INT:
                // A constant divisor that is neither 0 nor -1 cannot make the division fail.
                if ((next.op == ir::DIV || next.op == ir::MOD) && c.a != 0 && c.a != -1) {
                    c.op = next.op == ir::DIV ? OP_DIV_K : OP_MOD_K;
                }
                break;
            case ir::LT:
            case ir::LE:
            case ir::GT:
            case ir::GE:
            case ir::EQ:
            case ir::NE:
                if (next.op == ir::JUMP_IF_FALSE && fitsB(next.a)) {
                    c.b = static_cast<int32_t>(next.a);
                    c.op = compareIn(OP_LT_JF, c.op);
                }
                break;
            default:
                break;
        }
    }
    // Jumps onto fused comparisons, once those are all in place.
    for (size_t k = 0; k < n; k++) {
        Code& c = code[k];
        if (c.op != ir::JUMP) continue;
        const uint16_t t = code[static_cast<size_t>(c.a)].op;
        if (t >= OP_LT_SK_JF && t <= OP_NE_SK_JF) {
            c.op = static_cast<uint16_t>(OP_JUMP_LT_SK + (t - OP_LT_SK_JF));
        } else if (t >= OP_LT_SS_JF && t <= OP_NE_SS_JF) {
            c.op = static_cast<uint16_t>(OP_JUMP_LT_SS + (t - OP_LT_SS_JF));
        }
    }
    fuseFields(code, orig);
    fuseRest(code, orig);
    fuseFloats(code, orig);
    // A jump onto a return, past the no-op DROP_VARs in front of it, is that return.
    for (size_t k = 0; k < n; k++) {
        Code& c = code[k];
        if (c.op != ir::JUMP) continue;
        const Code& t = code[static_cast<size_t>(c.a)];
        int64_t ret = -1;
        if (t.op == ir::RET) ret = c.a;
        if (t.op == OP_RET_AT) ret = c.a + t.b;
        if (ret < 0 || !fitsB(ret - static_cast<int64_t>(k))) continue;
        c.op = OP_RET_AT;
        c.b = static_cast<int32_t>(ret - static_cast<int64_t>(k));
    }
    // A field read and what uses it at once, with every run in its final form.
    for (size_t k = 0; k + 2 < n; k++) {
        Code& c = code[k];
        if (c.op != OP_FIELD) continue;
        const uint16_t after = code[k + 2].op;
        if (after == OP_FIELD) {
            c.op = OP_FIELD2;
        } else if (after >= OP_LT_K_JF && after < OP_LT_K_JF + 6) {
            c.op = OP_FIELD_K_JF;
        }
    }
}

// Chains of tests of one slot against constants, as a chain of else-ifs on one variable gives
// them, become one step through a table: the first test that holds wins, as it would one by
// one. A chain is taken from its first test on when it has at least four tests of values
// close enough together for a small table.
void MakeSwitches(Run& run) {
    std::vector<Code>& code = run.code;
    const size_t n = code.size() - 1;
    constexpr size_t kLeast = 4, kMostLinks = 256;
    constexpr uint64_t kWidest = 256;
    // The false target of the test at k, or -1 when k holds no such test of slot.
    auto next = [&](int64_t k, int32_t slot) -> int64_t {
        if (k < 0 || static_cast<size_t>(k) + 3 >= n) return -1;
        const Code& c = code[static_cast<size_t>(k)];
        if (c.op != OP_EQ_SK_JF || c.b != slot) return -1;
        return code[static_cast<size_t>(k) + 3].a;
    };
    std::vector<bool> inChain(n, false);
    for (size_t k = 0; k + 3 < n; k++) {
        if (code[k].op != OP_EQ_SK_JF || inChain[k]) continue;
        const int32_t slot = code[k].b;
        std::vector<std::pair<int64_t, int64_t>> tests;  // value, target
        int64_t at = static_cast<int64_t>(k);
        int64_t lo = code[k].a, hi = code[k].a;
        for (int64_t f; tests.size() < kMostLinks && (f = next(at, slot)) >= 0; at = f) {
            const int64_t v = code[static_cast<size_t>(at)].a;
            const uint64_t span =
                static_cast<uint64_t>(std::max(hi, v)) - static_cast<uint64_t>(std::min(lo, v));
            if (span >= kWidest) break;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            tests.emplace_back(v, at + 4);
            if (static_cast<size_t>(at) != k) inChain[static_cast<size_t>(at)] = true;
        }
        if (tests.size() < kLeast || run.switches.size() >= (size_t(1) << 16)) continue;
        SwitchTable t;
        t.lo = lo;
        t.none = at;
        t.to.assign(static_cast<size_t>(hi - lo + 1), -1);
        for (const auto& [v, to] : tests) {
            int64_t& cell = t.to[static_cast<size_t>(v - lo)];
            if (cell < 0) cell = to;
        }
        for (int64_t& cell : t.to) {
            if (cell < 0) cell = t.none;
        }
        const size_t index = run.switches.size();
        run.switches.push_back(std::move(t));
        Code& c = code[k];
        c.op = OP_SWITCH;
        c.pad[0] = static_cast<uint8_t>(index);
        c.pad[1] = static_cast<uint8_t>(index >> 8);
    }
}

}  // namespace mivo::vm
