// The generic lowering of the object operations: making an object, setting its fields while it
// is built and afterwards, and reading a field. A field's value moves
// its reference into the object; the value a field held before is released.
#include "codegen/lower.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

const ir::ObjField& fieldOf(const ir::Instr& in) {
    const ir::Type t(in.Arg);
    if (!t.IsObj())
        Faultf("codegen: %s of type %d, which is no obj type", ir::String(in.Op), in.Arg);
    const ir::Obj& o = *t.Obj();
    if (in.B < 0 || size_t(in.B) >= o.Fields.size()) {
        Faultf("codegen: %s has no field %d", o.Name, in.B);
    }
    return o.Fields[size_t(in.B)];
}

// Moves the value on top of the stack into field f of the object below it and releases the
// field's old value; the object stays on the stack.
void initField(Program& p, runtime& rt, const ir::ObjField& f) {
    Text& t = p.Text;
    const int64_t w = f.Type.Words();
    const int32_t at = int32_t(8 * f.Offset);
    t.Load(r10, rsp, int32_t(8 * w));
    t.Load(rax, r10, at);
    if (w == 2) {
        t.Load(rcx, rsp, 0);
        t.Store(r10, at + 8, rcx);
        t.Load(rcx, rsp, 8);
        t.Store(r10, at, rcx);
    } else {
        t.Load(rcx, rsp, 0);
        t.Store(r10, at, rcx);
    }
    t.AddImm(rsp, int32_t(8 * w));
    if (f.Type.Counted()) rt.unrefValue(f.Type);
}

}  // namespace

bool objCode(lowering& l, const ir::Instr& in) {
    Program& p = l.p;
    Text& t = p.Text;
    runtime& rt = l.rt;
    switch (in.Op) {
        case ir::NEW_OBJ:
            rt.call(rt.newObj(ir::Type(in.B)));
            t.Push(rax);
            return true;
        case ir::OBJ_INIT:
            initField(p, rt, fieldOf(in));
            return true;
        case ir::SET_FIELD:
            initField(p, rt, fieldOf(in));
            done(p, rt, 1, {0}, {});
            return true;
        case ir::GET_FIELD: {
            const ir::ObjField& f = fieldOf(in);
            const int32_t at = int32_t(8 * f.Offset);
            t.Load(r10, rsp, 0);
            t.Load(rax, r10, at);
            if (f.Type.Words() == 2) t.Load(rcx, r10, at + 8);
            if (f.Type.Counted()) rt.refValue(f.Type);
            if (f.Type.Words() == 2) {
                done(p, rt, 1, {0}, {rax, rcx});
            } else {
                done(p, rt, 1, {0}, {rax});
            }
            return true;
        }
        default:
            return false;
    }
}

}  // namespace mivo::codegen
