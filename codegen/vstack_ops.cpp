// The instructions lowered on the virtual stack: constants and loads, integer and float
// arithmetic, comparisons fused with the conditional jump, division by constants, and the
// list, walk and field accesses whose operands come straight from variables.
#include <bit>
#include <utility>

#include "codegen/frames.h"
#include "codegen/listelems.h"
#include "codegen/lower.h"
#include "codegen/vstack.h"
#include "ir/subops.h"

namespace mivo::codegen {

using namespace assembler;

std::pair<int64_t, int> magic(int64_t divisor) {
    const uint64_t d = uint64_t(divisor);
    if (d < 2) Faultf("codegen: no magic number for %d", divisor);
    const uint64_t t = uint64_t(1) << 63;
    uint64_t r2 = t % d, q2 = t / d;
    const uint64_t anc = t - 1 - r2;
    uint64_t q1 = t / anc, r1 = t % anc;
    int p = 63;
    for (;;) {
        p++;
        q1 *= 2;
        r1 *= 2;
        if (r1 >= anc) {
            q1++;
            r1 -= anc;
        }
        q2 *= 2;
        r2 *= 2;
        if (r2 >= d) {
            q2++;
            r2 -= d;
        }
        const uint64_t delta = d - r2;
        if (!(q1 < delta || (q1 == delta && r1 == 0))) break;
    }
    return {int64_t(q2 + 1), p - 64};
}

namespace {

// A counted word read straight from a variable or from a counted field of one, whose owner
// keeps it alive while the virtual stack holds it.
bool owned(const ventry& e) {
    return e.kind == vCounted || e.kind == vField;
}

bool isText(const ventry& e) {
    return e.kind == vTextSlot || e.kind == vTextConst || e.kind == vTextField;
}

// The opposite condition: e and ne, l and ge, le and g, b and ae, be and a.
Cond opposite(Cond c) {
    return Cond{uint8_t(c.n ^ 1)};
}

// Field B of obj type Arg, else nullptr.
const ir::ObjField* objField(const ir::Instr& in) {
    const ir::Type t(in.Arg);
    if (!t.IsObj()) return nullptr;
    const ir::Obj* o = t.Obj();
    if (in.B < 0 || size_t(in.B) >= o->Fields.size()) return nullptr;
    return &o->Fields[size_t(in.B)];
}

// The one-word field B of obj type Arg when its being counted is as asked, else nullptr.
const ir::ObjField* oneWordField(const ir::Instr& in, bool counted = false) {
    const ir::ObjField* f = objField(in);
    return f && f->Type.Counted() == counted && f->Type.Words() == 1 ? f : nullptr;
}

// The counted field B of obj type Arg, of one word or two, else nullptr.
const ir::ObjField* countedField(const ir::Instr& in) {
    const ir::ObjField* f = objField(in);
    return f && f->Type.Counted() && f->Type.Words() <= 2 ? f : nullptr;
}

// The counted two-word (text) field B of obj type Arg, else nullptr.
const ir::ObjField* textField(const ir::Instr& in) {
    const ir::ObjField* f = countedField(in);
    return f && f->Type.Words() == 2 ? f : nullptr;
}

}  // namespace

ventry vstack::regEntry(Reg r) {
    ventry e;
    e.kind = vReg;
    e.reg = r;
    return e;
}

bool vstack::lift(size_t k) {
    if (entries.size() >= k) return true;
    const size_t missing = k - entries.size();
    if (size_t(std::popcount(used)) + missing > 5) return false;
    for (size_t j = 0; j < missing; j++) {
        // No flush can happen here: the pool has room for every missing word.
        const Reg r = alloc();
        text->Pop(r);
        entries.insert(entries.begin(), regEntry(r));
    }
    return true;
}

void vstack::divPow2(const ventry& e, int k, bool remainder) {
    // A dividend in a register keeps it as the result's; otherwise the register is taken
    // before anything is computed, as taking it may flush through rax.
    Reg r{0};
    const int mirror = storedBack(e);
    if (mirror >= 0) {
        // Straight into the register of the variable the result is stored to.
        r = mirrored[size_t(mirror)].reg;
    } else if (e.kind == vReg) {
        r = e.reg;
    } else {
        r = alloc();
        into(e, r);
    }
    // Negative dividends are biased by 2^k - 1 first, so the arithmetic shift truncates
    // toward zero: rax = n < 0 ? 2^k - 1 : 0.
    text->Mov(rax, r);
    if (k > 1) text->SarImm(rax, 63);
    text->ShrImm(rax, uint8_t(64 - k));
    if (!remainder) {
        text->Add(r, rax);
        text->SarImm(r, uint8_t(k));
    } else {
        // n - ((n + bias) & -2^k): the remainder keeps the dividend's sign.
        text->Add(rax, r);
        if (k <= 31) {
            text->AndImm(rax, int32_t(-(int64_t(1) << k)));
        } else {
            text->MovAbs(rdx, -(int64_t(1) << k));
            text->And(rax, rdx);
        }
        text->Sub(r, rax);
    }
    if (mirror >= 0) {
        dirty |= 1u << mirror;
        swallow = 1;
        return;
    }
    entries.push_back(regEntry(r));
}

int vstack::storedBack(const ventry& e) const {
    if (ahead == nullptr || ahead[0].Op != ir::STORE_INT || ahead[0].T.Counted() ||
        ir::StoreSub(ahead[0].B) == ir::StoreSub::Replaces || e.kind != vSlot ||
        e.slot != ahead[0].Arg) {
        return -1;
    }
    // An older entry that still reads the variable must see the value before the store.
    for (const ventry& o : entries) {
        if (o.reads(e.slot)) return -1;
    }
    for (size_t k = 0; k < mirrored.size(); k++) {
        if (mirrored[k].slot == e.slot && !mirrored[k].inX) return int(k);
    }
    return -1;
}

bool vstack::addInPlace(const ir::Instr& in) {
    if (in.Op != ir::ADD && in.Op != ir::SUB) return false;
    const ventry a = entries[entries.size() - 2], b = entries.back();
    if (b.kind != vConst || !imm32ok(b.val)) return false;
    entries.resize(entries.size() - 2);
    const int k = storedBack(a);
    if (k < 0) {
        entries.push_back(a);
        entries.push_back(b);
        return false;
    }
    const Reg r = mirrored[size_t(k)].reg;
    if (in.Op == ir::ADD) {
        text->AddImm(r, int32_t(b.val));
    } else {
        text->SubImm(r, int32_t(b.val));
    }
    dirty |= 1u << k;
    swallow = 1;
    return true;
}

bool vstack::remZero(const ventry& e, int k) {
    if (ahead == nullptr || ahead[0].Op != ir::PUSH_INT || ahead[0].Arg != 0 ||
        (ahead[1].Op != ir::EQ && ahead[1].Op != ir::NE) || ahead[1].T.IsFunc()) {
        return false;
    }
    Reg r = rax;
    if (const Reg* m = e.kind == vSlot ? mirrorOf(e.slot) : nullptr) {
        r = *m;
    } else if (e.kind == vReg) {
        r = e.reg;
        free(e);
    } else {
        into(e, rax);
    }
    const int64_t mask = (int64_t(1) << k) - 1;
    if (imm32ok(mask)) {
        text->MovImm(rdx, int32_t(mask));
    } else {
        text->MovAbs(rdx, mask);
    }
    text->Test(r, rdx);
    ventry f;
    f.kind = vFlags;
    f.cc = ahead[1].Op == ir::EQ ? Cond::E : Cond::NE;
    entries.push_back(f);
    swallow = 2;
    return true;
}

void vstack::divConst(const ventry& e, int64_t c, bool remainder) {
    if (c > 1 && std::has_single_bit(uint64_t(c))) {
        if (remainder && remZero(e, std::countr_zero(uint64_t(c)))) return;
        divPow2(e, std::countr_zero(uint64_t(c)), remainder);
        return;
    }
    into(e, rcx);
    if (c == 1) {
        if (remainder) text->Xor32(rcx, rcx);
    } else {
        const auto [m, s] = magic(c);
        text->MovAbs(rax, m);
        text->IMulWide(rcx);
        if (m < 0) text->Add(rdx, rcx);
        if (s > 0) text->SarImm(rdx, uint8_t(s));
        text->Mov(rax, rcx);
        text->ShrImm(rax, 63);
        text->Add(rdx, rax);
        if (remainder) {
            into(ventryOf(c), rax);
            text->IMul(rdx, rax);
            text->Sub(rcx, rdx);
        } else {
            text->Mov(rcx, rdx);
        }
    }
    const Reg r = alloc();
    text->Mov(r, rcx);
    entries.push_back(regEntry(r));
}

ventry vstack::ventryOf(int64_t c) {
    ventry e;
    e.kind = vConst;
    e.val = c;
    return e;
}

void vstack::listData(const ventry& list, Reg index, const siteHook& site) {
    const std::string ok = rt->uniq(".Lvl_ok");
    counted(list, rax);
    text->CmpMem(index, rax, 8);
    text->Jcc(Cond::B, ok);
    text->Load(r11, rax, 8);
    text->Mov(rax, index);
    text->Mov(rcx, r11);
    site();
    rt->call("index_error");
    text->Label(ok);
    text->Load(rax, rax, 0);
}

void vstack::listAddrOf(const ventry& list, int shift, const siteHook& site) {
    listData(list, rcx, site);
    if (shift <= 3) {
        text->LeaIndex(rax, rax, rcx, 1 << shift);
    } else {
        text->ShlImm(rcx, uint8_t(shift));
        text->Add(rax, rcx);
    }
}

bool vstack::op(const ir::Instr& in, const std::function<std::string(int64_t)>& label,
                const siteHook& site) {
    if (swallow > 0) {
        swallow--;
        return true;
    }
    const size_t n = entries.size();
    auto top = [&](size_t k) -> const ventry& { return entries[n - 1 - k]; };
    switch (in.Op) {
        case ir::PUSH_INT:
        case ir::PUSH_FLOAT:
            push(ventryOf(in.Arg));
            return true;
        case ir::PUSH_STR: {
            if (in.Arg < 0 || size_t(in.Arg) >= strings->size()) return false;
            ventry e;
            e.kind = vTextConst;
            e.val = in.Arg;
            push(e);
            return true;
        }
        case ir::LOAD_INT: {
            ventry e;
            e.kind = in.T.Counted() ? vCounted : vSlot;
            e.slot = in.Arg;
            e.type = in.T;
            push(e);
            return true;
        }
        case ir::LOAD_STR: {
            ventry e;
            e.kind = vTextSlot;
            e.slot = in.Arg;
            e.val = in.T.Counted() ? 1 : 0;
            push(e);
            return true;
        }
        case ir::STORE_INT: {
            if (in.T.Counted() || ir::StoreSub(in.B) == ir::StoreSub::Replaces || !lift(1) ||
                !plain(1)) {
                return false;
            }
            settle();
            const ventry e = pop();
            if (pending(in.Arg)) {
                entries.push_back(e);
                return false;
            }
            for (size_t k = 0; k < mirrored.size(); k++) {
                const mirror& m = mirrored[k];
                if (m.slot != in.Arg) continue;
                if (m.inX) {
                    intoX(e, m.x);
                } else {
                    into(e, m.reg);
                }
                dirty |= 1u << k;
                return true;
            }
            if (e.kind == vConst && imm32ok(e.val)) {
                text->StoreImm(rbp, slotOffset(in.Arg), int32_t(e.val));
            } else if (e.kind == vReg) {
                // Straight from its register: the value needs no detour through rax.
                text->Store(rbp, slotOffset(in.Arg), e.reg);
                free(e);
            } else {
                into(e, rax);
                text->Store(rbp, slotOffset(in.Arg), rax);
            }
            return true;
        }
        case ir::ADD:
        case ir::SUB:
        case ir::MUL:
        case ir::AND:
        case ir::OR:
        case ir::XOR: {
            if (!lift(2) || !plain(2)) return false;
            settle();
            if (addInPlace(in)) return true;
            const ventry b = pop(), a = pop();
            Reg r{0};
            if (b.kind == vConst && imm32ok(b.val) && in.Op != ir::MUL) {
                r = inReg(a);
                const int32_t v = int32_t(b.val);
                switch (in.Op) {
                    case ir::ADD:
                        text->AddImm(r, v);
                        break;
                    case ir::SUB:
                        text->SubImm(r, v);
                        break;
                    case ir::AND:
                        text->AndImm(r, v);
                        break;
                    case ir::OR:
                        text->OrImm(r, v);
                        break;
                    default:
                        text->XorImm(r, v);
                        break;
                }
            } else {
                // A mirrored variable is an operand in its own register.
                const Reg* m = b.kind == vSlot ? mirrorOf(b.slot) : nullptr;
                const Reg src = m ? *m : rcx;
                if (!m) into(b, rcx);
                r = inReg(a);
                switch (in.Op) {
                    case ir::ADD:
                        text->Add(r, src);
                        break;
                    case ir::SUB:
                        text->Sub(r, src);
                        break;
                    case ir::MUL:
                        text->IMul(r, src);
                        break;
                    case ir::AND:
                        text->And(r, src);
                        break;
                    case ir::OR:
                        text->Or(r, src);
                        break;
                    default:
                        text->Xor(r, src);
                        break;
                }
            }
            entries.push_back(regEntry(r));
            return true;
        }
        case ir::DIV:
        case ir::MOD: {
            if (!plain(2) || top(0).kind != vConst) return false;
            const int64_t c = top(0).val;
            if (c == 0 || c == -1 || c < INT32_MIN) return false;
            settle();
            pop();
            const ventry e = pop();
            if (c > 0) {
                divConst(e, c, in.Op == ir::MOD);
                return true;
            }
            // The result register is taken before rax holds the quotient: taking it may flush,
            // and a flush goes through rax. A dividend in a register keeps it as the result's.
            Reg r{0};
            if (e.kind == vReg) {
                r = e.reg;
                text->Mov(rax, r);
            } else {
                r = alloc();
                into(e, rax);
            }
            text->MovImm(rcx, int32_t(c));
            text->Cqo();
            text->IDiv(rcx);
            text->Mov(r, in.Op == ir::DIV ? rax : rdx);
            entries.push_back(regEntry(r));
            return true;
        }
        case ir::NEG:
        case ir::TO_BYTE: {
            if (!plain(1)) return false;
            settle();
            if (in.Op == ir::NEG && top(0).kind == vConst) {
                // A negative literal is written as NEG of its magnitude: it stays a constant,
                // so a negative divisor or immediate is seen as one.
                entries.back().val = int64_t(0 - uint64_t(top(0).val));
                return true;
            }
            const Reg r = inReg(pop());
            if (in.Op == ir::NEG) {
                text->Neg(r);
            } else {
                text->AndImm(r, 255);
            }
            entries.push_back(regEntry(r));
            return true;
        }
        case ir::EQ:
        case ir::NE:
        case ir::LT:
        case ir::LE:
        case ir::GT:
        case ir::GE: {
            if (in.T.IsFunc() || !lift(2) || !plain(2)) return false;
            settle();
            const ventry b = pop(), a = pop();
            // An operand already in a register (a mirror or a register entry) is compared
            // where it is, and a plain slot straight from memory.
            const Reg* m = a.kind == vSlot ? mirrorOf(a.slot) : nullptr;
            const Reg* mb = b.kind == vSlot ? mirrorOf(b.slot) : nullptr;
            const Reg* ra = m ? m : a.kind == vReg ? &a.reg : nullptr;
            const Reg* rb = mb ? mb : b.kind == vReg ? &b.reg : nullptr;
            const bool bSlot = inMemory(b);
            if (m && b.kind == vConst && imm32ok(b.val)) {
                text->CmpImm(*m, int32_t(b.val));
            } else if (inMemory(a) && b.kind == vConst && imm32ok(b.val)) {
                text->CmpMemImm(rbp, slotOffset(a.slot), int32_t(b.val));
            } else if (b.kind == vConst && imm32ok(b.val)) {
                const Reg r = inReg(a);
                text->CmpImm(r, int32_t(b.val));
                used &= ~(1u << r.n);
            } else if (ra && (rb || bSlot)) {
                if (rb) {
                    text->Cmp(*ra, *rb);
                } else {
                    text->CmpMem(*ra, rbp, slotOffset(b.slot));
                }
                free(a);
                free(b);
            } else if (ra) {
                into(b, rcx);
                text->Cmp(*ra, rcx);
                free(a);
            } else if (rb) {
                into(a, rax);
                text->Cmp(rax, *rb);
                free(b);
            } else if (bSlot) {
                into(a, rax);
                text->CmpMem(rax, rbp, slotOffset(b.slot));
            } else {
                into(b, rcx);
                into(a, rax);
                text->Cmp(rax, rcx);
            }
            ventry f;
            f.kind = vFlags;
            f.cc = compareCond(in.Op);
            entries.push_back(f);
            return true;
        }
        case ir::STR_EQ: {
            if (n < 2 || !isText(top(0)) || !isText(top(1))) return false;
            const ventry b = pop(), a = pop();
            flush();
            loadStr(a, rsi, rcx);
            loadStr(b, rdi, rdx);
            rt->call("str_eq");
            result(rax);
            return true;
        }
        case ir::NOT: {
            if (n >= 1 && top(0).kind == vFlags) {
                entries.back().cc = opposite(entries.back().cc);
                return true;
            }
            if (!plain(1)) return false;
            const Reg r = inReg(pop());
            text->XorImm(r, 1);
            entries.push_back(regEntry(r));
            return true;
        }
        case ir::FADD:
        case ir::FSUB:
        case ir::FMUL:
        case ir::FDIV: {
            if (!lift(2) || !plain(2)) return false;
            settle();
            // A right operand that a register keeps through the loop is read from there;
            // anything else is copied first, as making room for the result may flush.
            const ventry b = pop();
            const XReg* kept = keptX(b);
            // Over a left operand in a register too, nothing is allocated: both stay where
            // they are.
            const bool both = b.kind == vFloat && !entries.empty() && entries.back().kind == vFloat;
            const XReg src = kept ? *kept : both ? b.x : xmm1;
            if (!kept && !both) intoX(b, xmm1);
            const XReg x = inX(pop());
            if (both) free(b);
            switch (in.Op) {
                case ir::FADD:
                    text->Addsd(x, src);
                    break;
                case ir::FSUB:
                    text->Subsd(x, src);
                    break;
                case ir::FMUL:
                    text->Mulsd(x, src);
                    break;
                default:
                    text->Divsd(x, src);
                    break;
            }
            ventry e;
            e.kind = vFloat;
            e.x = x;
            entries.push_back(e);
            return true;
        }
        case ir::FNEG: {
            if (!plain(1)) return false;
            settle();
            const Reg r = inReg(pop());
            text->Btc(r, 63);
            entries.push_back(regEntry(r));
            return true;
        }
        case ir::FEQ:
        case ir::FNE:
        case ir::FLT:
        case ir::FLE:
        case ir::FGT:
        case ir::FGE: {
            if (!lift(2) || !plain(2)) return false;
            settle();
            // Each operand is compared in the register that holds it; nothing is allocated
            // here, so a float entry's register is free to go at once.
            auto operand = [&](XReg scratch) {
                const ventry e = pop();
                if (const XReg* k = keptX(e)) return *k;
                if (e.kind == vFloat) {
                    free(e);
                    return e.x;
                }
                intoX(e, scratch);
                return scratch;
            };
            const XReg b = operand(xmm1);
            const XReg a = operand(xmm0);
            ventry f;
            f.kind = vFlags;
            switch (in.Op) {
                case ir::FLT:
                case ir::FLE:
                    text->Ucomisd(b, a);
                    f.cc = in.Op == ir::FLT ? Cond::A : Cond::AE;
                    break;
                case ir::FGT:
                case ir::FGE:
                    text->Ucomisd(a, b);
                    f.cc = in.Op == ir::FGT ? Cond::A : Cond::AE;
                    break;
                default:
                    text->Ucomisd(a, b);
                    if (in.Op == ir::FEQ) {
                        text->SetCC(Cond::E, dl);
                        text->SetCC(Cond::NP, cl);
                        text->And8(dl, cl);
                    } else {
                        text->SetCC(Cond::NE, dl);
                        text->SetCC(Cond::P, cl);
                        text->Or8(dl, cl);
                    }
                    text->MovzxByte(rdx, dl);
                    result(rdx);
                    return true;
            }
            entries.push_back(f);
            return true;
        }
        case ir::CONVERT: {
            // The operand, an entry or the word on top of the machine stack, is the result.
            if (widening(in)) return true;
            if (in.T != ir::TypeFloat || (in.B != ir::TypeInt && in.B != ir::TypeByte) ||
                !plain(1)) {
                return false;
            }
            settle();
            const ventry e = pop();
            const XReg x = allocX();
            into(e, rax);
            text->Cvtsi2sd(x, rax);
            ventry f;
            f.kind = vFloat;
            f.x = x;
            entries.push_back(f);
            return true;
        }
        case ir::JUMP:
            flush();
            text->Jmp(label(in.Arg));
            return true;
        case ir::JUMP_IF_FALSE: {
            // A condition the branches of && and || left on the machine stack is popped here.
            if (!lift(1) || !plain(1)) return false;
            ventry e = pop();
            if (e.kind == vConst) {
                flush();
                if (e.val == 0) text->Jmp(label(in.Arg));
                return true;
            }
            if (e.kind == vFlags) {
                bool refs = false;
                for (const ventry& o : entries) refs = refs || o.takesRef();
                if (!refs) {
                    flush();
                    text->Jcc(opposite(e.cc), label(in.Arg));
                    return true;
                }
                // Taking those references would destroy the flags before the jump.
                entries.push_back(e);
                settle();
                e = pop();
            }
            // A register the flush leaves alone is tested where it is.
            const Reg r = e.kind == vReg ? e.reg : rdx;
            if (e.kind != vReg) into(e, rdx);
            flush();
            text->Test(r, r);
            free(e);
            text->Jcc(Cond::E, label(in.Arg));
            return true;
        }
        case ir::LIST_GET: {
            if (n < 2 || !in.T.IsList() || !owned(top(1)) || !plain(1)) return false;
            const ir::Type elem = in.T.Elem();
            const bool textForm = in.B == 2 && elem == ir::TypeStr;
            if (in.B == 1 && elem.IsObj() && ahead != nullptr && ahead[0].Op == ir::GET_FIELD &&
                ir::Type(ahead[0].Arg) == elem) {
                // An object element whose field is read at once: the list keeps the object
                // alive, so the object needs no reference of its own.
                const ir::ObjField* f = oneWordField(ahead[0]);
                const ir::ObjField* c = oneWordField(ahead[0], true);
                if (!f && !c) return false;
                settle();
                const ventry i = pop(), l = pop();
                if (c) flush();
                into(i, rcx);
                const Reg r = c ? rax : alloc();
                listAddrOf(l, elemShift(elem), site);
                loadElemWord(*text, elem, r, rax, 0);
                text->Load(r, r, int32_t(8 * (f ? f : c)->Offset));
                if (c) {
                    text->Push(rax);
                    rt->refValue(c->Type);
                } else {
                    entries.push_back(regEntry(r));
                }
                swallow = 1;
                return true;
            }
            if (!textForm && in.B != 1) return false;
            settle();
            const ventry i = pop(), l = pop();
            if (textForm) {
                flush();
                into(i, rcx);
                listAddrOf(l, 4, site);
                text->Load(rcx, rax, 8);
                text->Load(rax, rax, 0);
                text->Push(rax);
                text->Push(rcx);
                rt->call("ref");
                return true;
            }
            if (elem.Counted()) {
                // The element's copy takes its reference; the list's owner keeps the list.
                flush();
                into(i, rcx);
                listAddrOf(l, elemShift(elem), site);
                text->Load(rax, rax, 0);
                text->Push(rax);
                rt->refValue(elem);
                return true;
            }
            // The index where it already is, a variable's register or an entry's (which then
            // takes the element); the element read through it.
            const Reg* m = i.kind == vSlot ? mirrorOf(i.slot) : nullptr;
            Reg index = rcx;
            if (m) {
                index = *m;
            } else if (i.kind == vReg) {
                index = i.reg;
            } else {
                into(i, rcx);
            }
            const Reg r = i.kind == vReg ? i.reg : alloc();
            listData(l, index, site);
            if (elemBytes(elem) == 1) {
                text->LoadByteIndex(r, rax, index);
            } else {
                text->LoadIndex(r, rax, index, int(elemBytes(elem)));
            }
            entries.push_back(regEntry(r));
            return true;
        }
        case ir::LIST_SET: {
            if (in.B != 1 || !in.T.IsList() || in.T.Elem().Counted() || n < 3 || !owned(top(2)) ||
                !plain(2)) {
                return false;
            }
            settle();
            const ventry v = pop(), i = pop(), l = pop();
            into(v, rdx);
            into(i, rcx);
            listAddrOf(l, elemShift(in.T.Elem()), site);
            storeElemWord(*text, in.T.Elem(), rax, 0, rdx);
            return true;
        }
        case ir::LIST_APPEND: {
            // An element appended to a list variable (or a list field of one), which keeps the
            // list alive, so the list takes no reference. While there is room the element is
            // stored in line; only a full list calls the routine, which grows it. The routine
            // raises nothing, so neither path needs a site.
            if (!in.T.IsList() || n < 2 || !owned(top(1))) return false;
            const ir::Type elem = in.T.Elem();
            const int64_t words = elem.Words();
            const bool scalar = !elem.Counted() && words == 1;
            if (in.B != words || (scalar && !plain(1)) || (!scalar && top(0).words() != words)) {
                return false;
            }
            settle();
            const ventry v = pop(), l = pop();
            if (scalar) {
                into(v, rdx);
                // The routine changes the pool registers; the flush keeps rdx.
                flush();
            } else {
                // The element's reference moves into the list.
                flush();
                pushEntry(v, true);
                if (words == 2) text->Pop(r8);
                text->Pop(rdx);
            }
            const std::string grow = rt->uniq(".Lva_grow"), done = rt->uniq(".Lva_done");
            counted(l, rax);
            text->Load(rcx, rax, 8);
            text->Load(r11, rax, 16);
            text->Cmp(rcx, r11);
            text->Jcc(Cond::AE, grow);
            text->Lea(r11, rcx, 1);
            text->Store(rax, 8, r11);
            text->Load(rax, rax, 0);
            scaleIndex(*text, in.T.Elem(), rcx);
            text->Add(rax, rcx);
            storeElemWord(*text, elem, rax, 0, rdx);
            if (words == 2) text->Store(rax, 8, r8);
            text->Jmp(done);
            text->Label(grow);
            text->MovImm(rcx, int32_t(elemBytes(elem)));
            rt->call("list_append");
            text->Label(done);
            return true;
        }
        case ir::LIST_LEN: {
            if (n < 1 || !(owned(top(0)) || (top(0).kind == vSlot && !in.T.Counted())))
                return false;
            const ventry l = pop();
            const Reg r = alloc();
            if (l.kind == vSlot) {
                into(l, r);
            } else {
                counted(l, r);
            }
            text->Load(r, r, 8);
            entries.push_back(regEntry(r));
            return true;
        }
        case ir::WALK_GET: {
            const ir::Type h(in.B);
            if (!h.IsList() || h.Elem().Counted() || h.Elem().Words() != 1 || n < 2 ||
                top(1).kind != vSlot || !plain(1)) {
                return false;
            }
            settle();
            const ventry i = pop(), l = pop();
            into(i, rcx);
            const Reg r = alloc();
            into(l, rax);
            text->Load(rax, rax, 0);
            scaleIndex(*text, h.Elem(), rcx);
            text->Add(rax, rcx);
            loadElemWord(*text, h.Elem(), r, rax, 0);
            entries.push_back(regEntry(r));
            return true;
        }
        case ir::STR: {
            if (in.B != int64_t(ir::StrSub::Len) || n < 1 || !isText(top(0))) return false;
            const ventry e = pop();
            flush();
            loadStr(e, rsi, rdx);
            rt->call("str_len");
            result(rax);
            return true;
        }
        case ir::GET_FIELD: {
            // A counted field of an object variable: read where it is used, it needs no
            // reference of its own; pushed, the copy takes one then.
            auto fieldEntry = [&](int kind, const ventry& o, const ir::ObjField& f) {
                ventry e;
                e.kind = kind;
                e.slot = o.slot;
                e.val = 8 * f.Offset;
                e.type = f.Type;
                e.owner = in.Arg;
                e.field = in.B;
                entries.push_back(e);
            };
            if (const ir::ObjField* s = textField(in); s && n >= 1 && top(0).kind == vCounted) {
                fieldEntry(vTextField, pop(), *s);
                return true;
            }
            if (const ir::ObjField* c = oneWordField(in, true); c && n >= 1 && owned(top(0))) {
                const ventry o = pop();
                if (o.kind == vCounted) {
                    fieldEntry(vField, o, *c);
                    return true;
                }
                // A field of a field: the object in between is read without a reference.
                flush();
                counted(o, rax);
                text->Load(rax, rax, int32_t(8 * c->Offset));
                text->Push(rax);
                rt->refValue(c->Type);
                return true;
            }
            const ir::ObjField* f = oneWordField(in);
            if (!f || n < 1 || !owned(top(0))) return false;
            const ventry o = pop();
            const Reg r = alloc();
            counted(o, r);
            text->Load(r, r, int32_t(8 * f->Offset));
            entries.push_back(regEntry(r));
            return true;
        }
        case ir::SET_FIELD: {
            if (const ir::ObjField* c = countedField(in);
                c && n >= 2 && owned(top(1)) && top(0).kind != vFlags &&
                top(0).words() == c->Type.Words() && mirrored.empty()) {
                // A counted field of an object variable: the value's reference moves into the
                // field and the old value is released; the object takes no reference. The
                // release may run any release routine, so not where variables live in registers.
                const ventry v = pop(), o = pop();
                const int32_t at = int32_t(8 * c->Offset);
                flush();
                pushEntry(v, true);
                if (c->Type.Words() == 2) text->Pop(rcx);
                text->Pop(rdx);
                counted(o, r10);
                text->Load(rax, r10, at);
                text->Store(r10, at, rdx);
                if (c->Type.Words() == 2) text->Store(r10, at + 8, rcx);
                rt->unrefValue(c->Type);
                return true;
            }
            const ir::ObjField* f = oneWordField(in);
            if (!f || n < 2 || !owned(top(1)) || !plain(1)) return false;
            settle();
            const ventry v = pop(), o = pop();
            // A value already in a register is stored from it; the object goes through rax.
            const Reg* m = v.kind == vSlot ? mirrorOf(v.slot) : nullptr;
            const Reg src = m ? *m : v.kind == vReg ? v.reg : rdx;
            if (!m && v.kind != vReg) into(v, rdx);
            counted(o, rax);
            text->Store(rax, int32_t(8 * f->Offset), src);
            free(v);
            return true;
        }
        case ir::DROP_VAR: {
            // A counted variable read just before it is dropped, as a return of it is: its
            // reference moves to the copy, which needs none of its own, and the slot is cleared
            // as a drop clears it.
            if (ir::DropVarSub(in.B) != ir::DropVarSub::InPlace || !in.T.Counted()) return false;
            settle();
            size_t moved = entries.size(), readers = 0;
            for (size_t k = 0; k < entries.size(); k++) {
                const ventry& e = entries[k];
                if (e.slot != in.Arg || (e.kind != vCounted && e.kind != vTextSlot)) continue;
                if (e.kind == vTextSlot && e.val != 1) return false;
                moved = k;
                readers++;
            }
            if (readers != 1) return false;
            for (size_t k = 0; k < entries.size(); k++) pushEntry(entries[k], k != moved);
            entries.clear();
            used = 0;
            usedX = 0;
            text->StoreImm(rbp, slotOffset(in.Arg), 0);
            return true;
        }
        case ir::DROP: {
            if (in.T.Counted() || in.Arg != 1 || !plain(1)) return false;
            settle();
            free(pop());
            return true;
        }
        default:
            return false;
    }
}

}  // namespace mivo::codegen
