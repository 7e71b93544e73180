// Objects, traits and function values in built programs. An object is a counted block whose
// fields lie in declaration order (a text field takes two words); the release routine at -16
// is its run-time type, so trait dispatch, trait display and the object test compare that
// word with a candidate type's release routine. Every obj type gets its constructor, release
// and display routine, every trait its display and one dispatcher per method, each emitted
// once on first request.
#include <algorithm>

#include "codegen/maps.h"
#include "codegen/registry.h"
#include "lexer/errors.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// Deeper than this, display writes "..." instead of going on: a value can reach itself
// through its fields, and a very deep chain must not exhaust the machine stack.
constexpr int32_t kShowDepth = 1000;

const ir::Obj& objOf(ir::Type t) {
    if (!t.IsObj()) Faultf("codegen: type %d is no obj type", int64_t(t));
    return *t.Obj();
}

const ir::Trait& traitOf(ir::Type t) {
    if (!t.IsTrait()) Faultf("codegen: type %d is no trait", int64_t(t));
    return *t.Trait();
}

// A default written as an obj literal makes its object even when the literal names no field.
bool makesObj(ir::Type type, const ir::ObjDefault& d) {
    return !d.Fields.empty() || d.Obj != 0 || type.IsObj() || type.IsTrait();
}

}  // namespace

std::string runtime::newObj(ir::Type t) {
    objOf(t);
    std::string name = "new_" + mangle(t);
    generated(name, [this, name, t] {
        Text& x = p->Text;
        const ir::Obj& o = objOf(t);
        routineHead(x, name,
                    support::Format("-> rax = a new %s, its fields set to their defaults", o.Name));
        const int64_t words = t.ObjWords();
        const bool defaults =
            std::any_of(o.Fields.begin(), o.Fields.end(),
                        [](const ir::ObjField& f) { return static_cast<bool>(f.Default); });
        if (!defaults) {
            newFixed(8 * (words == 0 ? 1 : words), release(t));
            x.Ret();
            return;
        }
        // The frame: the new object.
        constexpr Slot kObject = -8;
        enter(*p, 16);
        newFixed(8 * (words == 0 ? 1 : words), release(t));
        x.Store(rbp, kObject, rax);
        for (const ir::ObjField& f : o.Fields) {
            if (!f.Default) continue;
            defaultValue(f.Type, *f.Default);
            storeField(kObject, false, f);
        }
        x.Load(rax, rbp, kObject);
        leave(*p);
    });
    return name;
}

void runtime::storeField(int32_t offset, bool releaseOld, const ir::ObjField& f) {
    Text& x = p->Text;
    const int32_t at = int32_t(8 * f.Offset);
    x.Load(r10, rbp, offset);
    x.Load(r11, r10, at);
    x.Store(r10, at, rax);
    if (f.Type.Words() == 2) x.Store(r10, at + 8, rdx);
    if (releaseOld && f.Type.Counted()) {
        x.Mov(rax, r11);
        call("unref");
    }
}

void runtime::defaultValue(ir::Type type, const ir::ObjDefault& d) {
    Text& x = p->Text;
    if (makesObj(type, d)) {
        const ir::Type made = d.Obj != 0 ? d.Obj : type;
        const ir::Obj& o = objOf(made);
        call(newObj(made));
        x.Push(rax);
        x.Push(rax);
        for (const auto& [k, inner] : d.Fields) {
            if (k < 0 || size_t(k) >= o.Fields.size()) {
                Faultf("codegen: %s has no field %d", o.Name, k);
            }
            const ir::ObjField& f = o.Fields[size_t(k)];
            defaultValue(f.Type, inner);
            const int32_t at = int32_t(8 * f.Offset);
            x.Load(r10, rsp, 0);
            x.Load(r11, r10, at);
            x.Store(r10, at, rax);
            if (f.Type.Words() == 2) x.Store(r10, at + 8, rdx);
            if (f.Type.Counted()) {
                // The nested type's own default gives way to the literal's.
                x.Mov(rax, r11);
                call("unref");
            }
        }
        x.Pop(rax);
        x.Pop(rax);
        return;
    }
    if (type == ir::TypeStr) {
        const std::string label = uniq("mivo_default");
        ascii(label, d.Str);
        x.LeaRIP(rax, label);
        x.MovImm(rdx, int32_t(d.Str.size()));
        return;
    }
    if (type.IsFunc()) {
        fnObj(d.Num, rax);
        return;
    }
    if (d.Empty) {
        if (type.IsList()) {
            x.LeaRIP(rdx, release(type));
            call("list_new");
        } else if (type == ir::TypeBuffer) {
            call("buf_new");
        } else if (type.Hashed()) {
            const layout l = layoutOf(type);
            x.LeaRIP(rdx, release(type));
            mapCall("new", l.strKey, l.boolKey, l.vw);
        } else {
            Faultf("codegen: no empty default for %s", type.String());
        }
        return;
    }
    x.MovAbs(rax, d.Num);
}

void runtime::relObj(const std::string& name, ir::Type t) {
    Text& x = p->Text;
    const ir::Obj& o = objOf(t);
    routineHead(x, name, support::Format("rax = %s: release it", lexer::An(t.String())));
    // Entered with the stack aligned as by a call: each push of rax around a call keeps the
    // callee's stack aligned the same way.
    for (const ir::ObjField& f : o.Fields) {
        if (f.Type.Counted()) unrefPart(f.Type, int32_t(8 * f.Offset));
    }
    if (memCheck) {
        call("rc_free");
    } else {
        x.SubImm(rax, 16);
        freeInline();
    }
    x.Ret();
}

std::string runtime::showObjOf(ir::Type t) {
    std::string name = "show_" + mangle(t);
    if (t.IsTrait()) return generated(name, [this, name, t] { showTrait(name, t); });
    return generated(name, [this, name, t] { showObj(name, t); });
}

void runtime::showEnter() {
    Text& x = p->Text;
    if (!p->Data.Has("mivo_show_path")) {
        std::vector<uint64_t> zeros(kShowDepth, 0);
        p->Data.Quads("mivo_show_path", zeros);
        p->Data.Quad("mivo_show_depth", 0);
    }
    routineHead(x, "show_enter",
                "rax = a list or object about to be shown: carry set when it is already being");
    x.Comment("shown or the display is too deep (write ... instead); else it joins the path");
    x.LoadRIP(rcx, "mivo_show_depth");
    x.LeaRIP(rdx, "mivo_show_path");
    findWord(x, ".Lsp_look", rcx, rdx, 8, rax, r11, ".Lsp_seen", ".Lsp_new");
    x.Label(".Lsp_new");
    x.LoadRIP(rcx, "mivo_show_depth");
    x.CmpImm(rcx, kShowDepth);
    x.Jcc(Cond::AE, ".Lsp_seen");
    x.Store(rdx, 0, rax);
    x.Inc(rcx);
    x.StoreRIP("mivo_show_depth", rcx);
    // cmp rcx, rcx leaves the carry flag clear.
    x.Cmp(rcx, rcx);
    x.Ret();
    x.Label(".Lsp_seen");
    x.Xor32(rcx, rcx);
    x.CmpImm(rcx, 1);
    x.Ret();
}

void runtime::showLeave() {
    Text& x = p->Text;
    need("show_enter");
    routineHead(x, "show_leave",
                "the list or object shown last leaves the display path (changes rcx)");
    x.LoadRIP(rcx, "mivo_show_depth");
    x.Dec(rcx);
    x.StoreRIP("mivo_show_depth", rcx);
    x.Ret();
}

void runtime::showObj(const std::string& name, ir::Type t) {
    Text& x = p->Text;
    const ir::Obj& o = objOf(t);
    const std::string has = ".L" + name + "_has", end = ".L" + name + "_end",
                      cycle = ".L" + name + "_cycle";
    routineHead(x, name,
                support::Format("rax = %s; writes it like %s {field: value, ...}",
                                lexer::An(t.String()), o.Name));
    // The frame: the object.
    constexpr Slot kObject = -8;
    enter(*p, 16);
    x.Store(rbp, kObject, rax);
    // The type rules leave no obj nil outside an optional; a zero word still shows as nil.
    x.Test(rax, rax);
    x.Jcc(Cond::NE, has);
    write("mivo_nil_text", "nil");
    leave(*p);
    x.Label(has);
    if (o.Opaque) {
        write(uniq("mivo_objname"), o.Name);
        leave(*p);
        return;
    }
    call("show_enter");
    x.Jcc(Cond::B, cycle);
    write(uniq("mivo_objname"), o.Name + " {");
    bool first = true;
    for (size_t i = 0; i < o.Fields.size(); i++) {
        const ir::ObjField& f = o.Fields[i];
        if (f.Unshown) continue;
        write(uniq("mivo_objfield"), (first ? "" : ", ") + f.Name + ": ");
        first = false;
        x.Load(rax, rbp, kObject);
        const int32_t at = int32_t(8 * f.Offset);
        if (f.Type.Words() == 2) {
            x.Load(rsi, rax, at);
            x.Load(rdx, rax, at + 8);
        } else {
            x.Load(rax, rax, at);
        }
        call(show(f.Type));
    }
    write("mivo_rbrace", "}");
    call("show_leave");
    x.Jmp(end);
    x.Label(cycle);
    write("mivo_dots", "...");
    x.Label(end);
    leave(*p);
}

void runtime::showTrait(const std::string& name, ir::Type t) {
    Text& x = p->Text;
    const ir::Trait& tr = traitOf(t);
    const std::string has = ".L" + name + "_has";
    routineHead(x, name,
                support::Format("rax = %s: write it as its own obj type does", lexer::An(tr.Name)));
    x.Test(rax, rax);
    x.Jcc(Cond::NE, has);
    write("mivo_nil_text", "nil");
    x.Ret();
    x.Label(has);
    x.Load(rdx, rax, -16);
    for (ir::Type impl : tr.Impls) {
        const std::string shown = showObjOf(impl);
        need(shown);
        x.LeaRIP(rcx, release(impl));
        x.Cmp(rdx, rcx);
        x.Jcc(Cond::E, "mivo_" + shown);
    }
    x.Ud2();
}

std::string runtime::dispatch(ir::Type trait, int64_t method) {
    const ir::Trait& tr = traitOf(trait);
    if (method < 0 || size_t(method) >= tr.Methods.size()) {
        Faultf("codegen: %s has no method %d", tr.Name, method);
    }
    std::string name = support::Format("dispatch_%s_%d", mangle(trait), method);
    generated(name, [this, name, trait, method] {
        Text& x = p->Text;
        const ir::Trait& tr = traitOf(trait);
        const ir::TraitMethod& m = tr.Methods[size_t(method)];
        routineHead(x, name,
                    support::Format(
                        "rax = %s, called as its method would be: jumps on into its own %s method",
                        lexer::An(tr.Name), m.Name));
        x.Load(rdx, rax, -16);
        for (size_t i = 0; i < tr.Impls.size(); i++) {
            x.LeaRIP(rcx, release(tr.Impls[i]));
            x.Cmp(rdx, rcx);
            x.Jcc(Cond::E, support::Format(".L%s_%d", name, i));
        }
        x.Ud2();
        for (size_t i = 0; i < tr.Impls.size(); i++) {
            const ir::Obj& o = objOf(tr.Impls[i]);
            auto it = o.Methods.find(m.Name);
            if (it == o.Methods.end())
                Faultf("codegen: %s lists no function for %s", o.Name, m.Name);
            x.Label(support::Format(".L%s_%d", name, i));
            x.Jmp(fnLabel(it->second));
        }
    });
    return name;
}

}  // namespace mivo::codegen
