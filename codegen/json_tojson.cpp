// Typed values to json nodes in built programs: one straight-line routine per type, made on
// first request, which requests the routines of the types it holds. Strings, paths and map
// keys are shared with the value, never copied; a value nested deeper than the limit (a cycle
// of objects among them) raises the depth error.
#include "codegen/json.h"

#include <string>

#include "codegen/frames.h"
#include "codegen/json_convert.h"
#include "codegen/listelems.h"
#include "codegen/maps.h"
#include "lexer/errors.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// The frame: the value (two words), the depth, the list or map being built (kept by the
// record at kToJsonKeep, so a depth error below frees it), the index.
constexpr Slot kToJsonValue = -8, kToJsonDepth = -24, kToJsonBuilt = -32, kToJsonIndex = -40,
               kToJsonKeep = -56;

void convertAt(runtime& rt, ir::Type elem, int32_t depthExtra) {
    Text& t = rt.p->Text;
    t.Load(rcx, rbp, kToJsonDepth);
    if (depthExtra) t.AddImm(rcx, depthExtra);
    rt.call(toJson(rt, elem));
}

// rax = the element's first word at [rax + offset] (rdx the second for a text).
void loadElem(Text& t, ir::Type elem, int32_t offset) {
    if (elem.Words() == 2) t.Load(rdx, rax, offset + 8);
    t.Load(rax, rax, offset);
}

void toJsonRoutine(runtime& rt, const std::string& name, ir::Type type) {
    Text& t = rt.p->Text;
    const std::string L = ".L" + name;
    const ir::Type jlist = ir::ListOf(ir::TypeJSON), jmap = ir::MapOf(ir::TypeStr, ir::TypeJSON);
    routineHead(t, name,
                support::Format("rax (rdx) = %s, rcx = depth -> rax = a new json",
                                lexer::An(type.String())));
    enter(*rt.p, 64);
    t.Store(rbp, kToJsonValue, rax);
    t.Store(rbp, kToJsonValue - 8, rdx);
    t.Store(rbp, kToJsonDepth, rcx);
    depthCheck(rt, L);
    // The container made: its keep record goes, the node takes it over.
    auto wrap = [&](ir::JsonKind kind) {
        unkeep(rt, kToJsonKeep);
        t.Load(rdx, rbp, kToJsonBuilt);
        t.MovImm(rcx, kindImm(kind));
        rt.call("json_new");
        leave(*rt.p);
    };
    // The container made (in rax) kept, then the head of the loop over the value's items,
    // whose count stands at countAt: rax = the value, rcx = the index.
    auto loopStart = [&](int32_t countAt) {
        t.Store(rbp, kToJsonBuilt, rax);
        t.StoreImm(rbp, kToJsonIndex, 0);
        t.Label(L + "_loop");
        t.Load(rax, rbp, kToJsonValue);
        t.Load(rcx, rbp, kToJsonIndex);
        t.Load(rdx, rax, countAt);
        t.Cmp(rcx, rdx);
        t.Jcc(Cond::AE, L + "_done");
    };
    // The loop's next item, then its end.
    auto loopEnd = [&] {
        t.Load(rcx, rbp, kToJsonIndex);
        t.Inc(rcx);
        t.Store(rbp, kToJsonIndex, rcx);
        t.Jmp(L + "_loop");
        t.Label(L + "_done");
    };
    auto node = [&](ir::JsonKind kind) {
        t.MovImm(rcx, kindImm(kind));
        rt.call("json_new");
        leave(*rt.p);
    };
    if (type.IsOptional()) {
        const ir::Type elem = type.Elem();
        t.Test(rax, rax);
        t.Jcc(Cond::NE, L + "_some");
        node(ir::JsonKind::Null);
        t.Label(L + "_some");
        if (type.Boxed()) loadElem(t, elem, 0);
        convertAt(rt, elem, 0);
        leave(*rt.p);
        return;
    }
    switch (int64_t(type)) {
        case ir::TypeInt:
        case ir::TypeByte:
            t.Mov(rdx, rax);
            node(ir::JsonKind::Int);
            return;
        case ir::TypeFloat:
            t.Mov(rdx, rax);
            node(ir::JsonKind::Float);
            return;
        case ir::TypeBool:
            t.Mov(rdx, rax);
            node(ir::JsonKind::Bool);
            return;
        case ir::TypeStr:
        case ir::TypeFile:
        case ir::TypeFolder:
            rt.call("ref");
            t.Mov(r8, rdx);
            t.Mov(rdx, rax);
            node(ir::JsonKind::String);
            return;
        case ir::TypeJSON:
            rt.call("json_copy");
            leave(*rt.p);
            return;
        case ir::TypeDate:
        case ir::TypeTime:
        case ir::TypeDatetime:
            rt.call("cap_begin");
            t.Load(rax, rbp, kToJsonValue);
            rt.call(rt.show(type));
            rt.call("cap_end");
            t.Mov(r8, rdx);
            t.Mov(rdx, rax);
            node(ir::JsonKind::String);
            return;
        default:
            break;
    }
    if (type.IsObj()) {
        keep(rt, kToJsonKeep, kToJsonBuilt);
        t.LeaRIP(rdx, rt.release(jmap));
        rt.mapCall("new", true, false, 1);
        t.Store(rbp, kToJsonBuilt, rax);
        const ir::Obj* o = type.Obj();
        for (const ir::ObjField& f : o->Fields) {
            const std::string label = "mivo_fname_" + f.Name;
            rt.ascii(label, f.Name);
            t.Load(rax, rbp, kToJsonValue);
            loadElem(t, f.Type, int32_t(8 * f.Offset));
            convertAt(rt, f.Type, 1);
            putNode(rt, kToJsonBuilt, [&] {
                t.LeaRIP(r8, label);
                t.MovImm(r9, int32_t(f.Name.size()));
            });
        }
        wrap(ir::JsonKind::Object);
        return;
    }
    if (type.IsList()) {
        const ir::Type elem = type.Elem();
        keep(rt, kToJsonKeep, kToJsonBuilt);
        t.LeaRIP(rdx, rt.release(jlist));
        rt.call("list_new");
        loopStart(8);
        scaleIndex(t, elem, rcx);
        t.Load(rax, rax, 0);
        t.Add(rax, rcx);
        if (elemBytes(elem) == 1) {
            t.LoadByte(rax, rax, 0);
        } else {
            loadElem(t, elem, 0);
        }
        convertAt(rt, elem, 1);
        appendNode(rt, kToJsonBuilt);
        loopEnd();
        wrap(ir::JsonKind::Array);
        return;
    }
    if (type.IsMap() || type.IsSet()) {
        const layout l = layoutOf(type);
        const bool isMap = type.IsMap();
        keep(rt, kToJsonKeep, kToJsonBuilt);
        if (isMap) {
            t.LeaRIP(rdx, rt.release(jmap));
            rt.mapCall("new", true, false, 1);
        } else {
            t.LeaRIP(rdx, rt.release(jlist));
            rt.call("list_new");
        }
        auto entry = [&] {
            t.Load(rax, rbp, kToJsonValue);
            t.Load(rcx, rbp, kToJsonIndex);
            t.ImulImm(rcx, rcx, int8_t(l.esize()));
            t.Load(rax, rax, 0);
            t.Add(rax, rcx);
        };
        loopStart(16);
        entry();
        t.Load(rcx, rax, 0);
        t.Test(rcx, rcx);
        t.Jcc(Cond::NE, L + "_next");
        if (isMap) {
            loadElem(t, type.Elem(), l.voff());
            convertAt(rt, type.Elem(), 1);
            putNode(rt, kToJsonBuilt, [&] {
                entry();
                t.Load(r8, rax, 16);
                t.Load(r9, rax, 24);
                t.Mov(rax, r8);
                rt.call("ref");
            });
        } else {
            loadElem(t, type.Elem(), 16);
            convertAt(rt, type.Elem(), 1);
            appendNode(rt, kToJsonBuilt);
        }
        t.Label(L + "_next");
        loopEnd();
        wrap(isMap ? ir::JsonKind::Object : ir::JsonKind::Array);
        return;
    }
    Faultf("codegen: %s does not convert to json", type.String());
}

}  // namespace

void depthCheck(runtime& rt, const std::string& L) {
    Text& t = rt.p->Text;
    t.CmpImm(rcx, int32_t(kJsonDepthLimit));
    t.Jcc(Cond::LE, L + "_depth_ok");
    rt.call("json_deep_error");
    t.Label(L + "_depth_ok");
}

std::string toJson(runtime& rt, ir::Type t) {
    const std::string name = "to_json_" + mangle(t);
    return rt.generated(name, [&rt, name, t] { toJsonRoutine(rt, name, t); });
}

}  // namespace mivo::codegen
