// JSON nodes to typed values in built programs: one straight-line routine per type, made on
// first request, which requests the routines of the types it holds. Each keeps the container
// it is building in a keep record, so an error raised below it (a refused kind, a missing key,
// a tree deeper than the limit) frees what was made while the error unwinds. Texts and nodes
// are shared with the tree, never copied.
#include <string>

#include "codegen/errors.h"
#include "codegen/frames.h"
#include "codegen/json.h"
#include "codegen/json_convert.h"
#include "codegen/listelems.h"
#include "codegen/lower.h"
#include "codegen/maps.h"
#include "lexer/errors.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// The frame of a routine: the node, the container being built (kept), the loop index, a
// converted value's two words, the keep record, the depth.
constexpr int32_t fNode = -8, fMade = -16, fIndex = -24, fValue = -32, fValue2 = -40, fKeep = -56,
                  fDepth = -64;

// What the node should become, for the messages.
std::string description(ir::Type t) {
    const std::string_view basic = convertTarget(t);
    return basic.empty() ? lexer::An(t.String()) : std::string(basic);
}

// The routine that takes the depth: rax = a node, rcx = its depth.
std::string fromJsonAt(runtime& rt, ir::Type t);

void fromJsonRoutine(runtime& rt, const std::string& name, ir::Type type) {
    Text& t = rt.p->Text;
    const std::string L = ".L" + name;
    const std::string jt = "mivo_jt_" + mangle(type);
    const std::string want = description(type);
    rt.ascii(jt, want);
    jsonData(rt);
    routineHead(t, name,
                support::Format("rax = a json, rcx = depth -> rax (rdx) = it as %s, or error 11",
                                lexer::An(type.String())));
    enter(*rt.p, 64);
    t.Store(rbp, fNode, rax);
    t.Store(rbp, fDepth, rcx);
    depthCheck(rt, L);
    keep(rt, fKeep, fMade);
    t.Load(rax, rbp, fNode);

    // Every way out unlinks the keep record, which keeps rax and rdx.
    auto finish = [&] {
        unkeep(rt, fKeep);
        leave(*rt.p);
    };
    auto kindError = [&] {
        t.Load(rax, rbp, fNode);
        t.LeaRIP(rsi, jt);
        t.MovImm(rdx, int32_t(want.size()));
        rt.call("json_conv_error");
    };
    // Continues with rax = the node when its kind is k, else raises the kind error.
    auto kindTest = [&](ir::JsonKind k) {
        const std::string ok = support::Format("%s_kind%d", L, int64_t(k));
        t.Load(rcx, rax, 0);
        t.CmpImm(rcx, kindImm(k));
        t.Jcc(Cond::E, ok);
        kindError();
        t.Label(ok);
    };
    // Raises "cannot convert" with r10 = kind: 0 the text in rsi/rdx, 1 an int or 2 a float's
    // bits in rax.
    auto convError = [&](int32_t kind) {
        t.LoadRIP(r8, "mivo_json_pos");
        t.LoadRIP(r9, "mivo_json_pos_len");
        t.MovImm(r10, kind);
        t.LeaRIP(r11, jt);
        t.MovImm(rcx, int32_t(want.size()));
        rt.call("conv_error");
    };
    // Converts the node in rax to elem, one level deeper (or at the same level).
    auto convert = [&](ir::Type elem, int32_t deeper) {
        t.Load(rcx, rbp, fDepth);
        if (deeper) t.AddImm(rcx, deeper);
        rt.call(fromJsonAt(rt, elem));
    };
    // rax = the text of the string node in rax, with one more reference.
    auto sharedText = [&] {
        t.Load(rdx, rax, 16);
        t.Load(rax, rax, 8);
        rt.call("ref");
    };

    // The end of the walk over an array's elements or an object's entries: the next index,
    // and after the last the container made.
    auto loopEnd = [&] {
        t.Label(L + "_next");
        t.Load(rcx, rbp, fIndex);
        t.Inc(rcx);
        t.Store(rbp, fIndex, rcx);
        t.Jmp(L + "_loop");
        t.Label(L + "_done");
        t.Load(rax, rbp, fMade);
        finish();
    };

    if (type.IsOptional()) {
        const ir::Type elem = type.Elem();
        t.Load(rcx, rax, 0);
        t.Test(rcx, rcx);
        t.Jcc(Cond::NE, L + "_some");
        t.Xor32(rax, rax);
        finish();
        t.Label(L + "_some");
        convert(elem, 0);
        if (type.Boxed()) {
            t.Store(rbp, fValue, rax);
            t.Store(rbp, fValue2, rdx);
            rt.call(rt.newObj(type.Box()));
            t.Load(rcx, rbp, fValue);
            t.Store(rax, 0, rcx);
            if (elem.Words() == 2) {
                t.Load(rcx, rbp, fValue2);
                t.Store(rax, 8, rcx);
            }
        }
        finish();
        return;
    }
    switch (int64_t(type)) {
        case ir::TypeJSON:
            rt.call("ref");
            finish();
            return;
        case ir::TypeStr:
            t.Load(rcx, rax, 0);
            t.CmpImm(rcx, kindImm(ir::JsonKind::String));
            t.Jcc(Cond::NE, L + "_text");
            sharedText();
            finish();
            t.Label(L + "_text");
            t.Xor32(rcx, rcx);
            rt.call("json_text");
            finish();
            return;
        case ir::TypeFile:
        case ir::TypeFolder:
            kindTest(ir::JsonKind::String);
            sharedText();
            finish();
            return;
        case ir::TypeDate:
        case ir::TypeTime:
        case ir::TypeDatetime:
            kindTest(ir::JsonKind::String);
            t.Load(rsi, rax, 8);
            t.Load(rdx, rax, 16);
            rt.call("parse_value_" + type.String());
            t.Test(rcx, rcx);
            t.Jcc(Cond::NE, L + "_parsed");
            t.Load(rax, rbp, fNode);
            t.Load(rsi, rax, 8);
            t.Load(rdx, rax, 16);
            convError(0);
            t.Label(L + "_parsed");
            finish();
            return;
        case ir::TypeBool:
            kindTest(ir::JsonKind::Bool);
            t.Load(rax, rax, 8);
            finish();
            return;
        case ir::TypeInt:
        case ir::TypeByte:
        case ir::TypeFloat: {
            t.Load(rcx, rax, 0);
            t.CmpImm(rcx, kindImm(ir::JsonKind::Int));
            t.Jcc(Cond::E, L + "_int");
            t.CmpImm(rcx, kindImm(ir::JsonKind::Float));
            t.Jcc(Cond::E, L + "_float");
            kindError();
            t.Label(L + "_int");
            t.Load(rax, rax, 8);
            if (type == ir::TypeByte) {
                t.CmpImm(rax, 255);
                t.Jcc(Cond::BE, L + "_int_ok");
                convError(1);
                t.Label(L + "_int_ok");
            } else if (type == ir::TypeFloat) {
                t.Cvtsi2sd(xmm0, rax);
                t.MovqFromX(rax, xmm0);
            }
            finish();
            t.Label(L + "_float");
            t.Load(rax, rax, 8);
            if (type == ir::TypeFloat) {
                finish();
                return;
            }
            // NaN, 2^63 and more and below -2^63 are refused; the rest is truncated.
            t.MovqToX(xmm0, rax);
            t.MovAbs(rcx, int64_t(0x43E0000000000000));
            t.MovqToX(xmm1, rcx);
            t.Ucomisd(xmm0, xmm1);
            t.Jcc(Cond::P, L + "_bad");
            t.Jcc(Cond::AE, L + "_bad");
            t.MovAbs(rcx, int64_t(0xC3E0000000000000ull));
            t.MovqToX(xmm1, rcx);
            t.Ucomisd(xmm0, xmm1);
            t.Jcc(Cond::B, L + "_bad");
            t.Cvttsd2si(rcx, xmm0);
            if (type == ir::TypeByte) {
                t.CmpImm(rcx, 255);
                t.Jcc(Cond::A, L + "_bad");
            }
            t.Mov(rax, rcx);
            finish();
            t.Label(L + "_bad");
            convError(2);
            return;
        }
        default:
            break;
    }
    if (type.IsList() || type.IsSet()) {
        const ir::Type elem = type.Elem();
        const bool isSet = type.IsSet();
        kindTest(ir::JsonKind::Array);
        t.LeaRIP(rdx, rt.release(type));
        const layout l = isSet ? layoutOf(type) : layout{};
        if (isSet) {
            rt.mapCall("new", l.strKey, l.boolKey, l.vw);
        } else {
            rt.call("list_new");
        }
        nodeItemsLoop(t, L, fMade, fIndex, fNode, 8);
        t.Load(rax, rax, 0);
        t.ShlImm(rcx, 3);
        t.Add(rax, rcx);
        t.Load(rax, rax, 0);
        convert(elem, 1);
        if (isSet) {
            t.Store(rbp, fValue, rax);
            t.Mov(r8, rax);
            t.Mov(r9, rdx);
            t.Load(rdi, rbp, fMade);
            rt.mapCall("put", l.strKey, l.boolKey, l.vw);
            if (elem.Counted()) {
                // Of equal elements the first stays: the new one is not needed.
                t.CmpImm(rdx, 1);
                t.Jcc(Cond::NE, L + "_next");
                t.Load(rax, rbp, fValue);
                rt.call("unref");
            }
        } else if (elem.Words() == 2) {
            appendText(rt, rbp, fMade);
        } else {
            t.Mov(rdx, rax);
            t.Load(rax, rbp, fMade);
            t.MovImm(rcx, int32_t(elemBytes(elem)));
            rt.call("list_append");
        }
        loopEnd();
        return;
    }
    if (type.IsMap()) {
        const ir::Type elem = type.Elem();
        const layout l = layoutOf(type);
        // The entry at the index of the object node's map into rax.
        auto entry = [&] {
            t.Load(rax, rbp, fNode);
            t.Load(rax, rax, 8);
            t.Load(rcx, rbp, fIndex);
            t.ImulImm(rcx, rcx, 40);
            t.Load(rax, rax, 0);
            t.Add(rax, rcx);
        };
        kindTest(ir::JsonKind::Object);
        t.LeaRIP(rdx, rt.release(type));
        rt.mapCall("new", l.strKey, l.boolKey, l.vw);
        nodeItemsLoop(t, L, fMade, fIndex, fNode, 16);
        entry();
        t.Load(rcx, rax, 0);
        t.Test(rcx, rcx);
        t.Jcc(Cond::NE, L + "_next");
        t.Load(rax, rax, 32);
        convert(elem, 1);
        t.Store(rbp, fValue, rax);
        t.Store(rbp, fValue2, rdx);
        t.Push(r12);
        t.Push(r13);
        t.Mov(r12, rax);
        t.Mov(r13, rdx);
        entry();
        t.Load(r8, rax, 16);
        t.Load(r9, rax, 24);
        t.Mov(rax, r8);
        rt.call("ref");
        t.Load(rdi, rbp, fMade);
        rt.mapCall("put", l.strKey, l.boolKey, l.vw);
        t.Pop(r13);
        t.Pop(r12);
        loopEnd();
        return;
    }
    if (type.IsObj()) {
        kindTest(ir::JsonKind::Object);
        rt.call(rt.newObj(type));
        t.Store(rbp, fMade, rax);
        const ir::Obj* o = type.Obj();
        for (size_t k = 0; k < o->Fields.size(); k++) {
            const ir::ObjField& f = o->Fields[k];
            const std::string next = support::Format("%s_f%d", L, int64_t(k));
            const std::string label = "mivo_fname_" + f.Name;
            rt.ascii(label, f.Name);
            t.Load(rax, rbp, fNode);
            t.Load(rdi, rax, 8);
            t.LeaRIP(r8, label);
            t.MovImm(r9, int32_t(f.Name.size()));
            rt.mapCall("find", true, false, 1);
            t.Test(rax, rax);
            t.Jcc(Cond::NE, next + "_found");
            if (f.Default || f.Type.IsOptional()) {
                t.Jmp(next);
            } else {
                t.LoadRIP(rsi, "mivo_json_pos");
                t.LoadRIP(rdx, "mivo_json_pos_len");
                raiseConst(rt, 11, rt.uniq("mivo_jnokey"),
                           "cannot convert a json object to " + lexer::An(type.String()) +
                               ": it has no key \"" + f.Name + "\"");
            }
            t.Label(next + "_found");
            t.Load(rax, rax, 32);
            if (f.Default && f.Type != ir::TypeJSON) {
                // A null keeps the default.
                t.Load(rcx, rax, 0);
                t.Test(rcx, rcx);
                t.Jcc(Cond::E, next);
            }
            convert(f.Type, 1);
            rt.storeField(fMade, true, f);
            t.Label(next);
        }
        t.Load(rax, rbp, fMade);
        finish();
        return;
    }
    Faultf("codegen: json does not convert to %s values", type.String());
}

std::string fromJsonAt(runtime& rt, ir::Type t) {
    const std::string name = "from_json_" + mangle(t) + "_at";
    return rt.generated(name, [&rt, name, t] { fromJsonRoutine(rt, name, t); });
}

}  // namespace

std::string fromJson(runtime& rt, ir::Type t) {
    const std::string name = "from_json_" + mangle(t);
    return rt.generated(name, [&rt, name, t] {
        Text& x = rt.p->Text;
        routineHead(x, name,
                    support::Format("rax = a json -> rax (rdx) = it as %s, or error 11",
                                    lexer::An(t.String())));
        // The conversion's top level is level 1.
        x.MovImm(rcx, 1);
        const std::string inner = fromJsonAt(rt, t);
        rt.need(inner);
        x.Jmp("mivo_" + inner);
    });
}

}  // namespace mivo::codegen
