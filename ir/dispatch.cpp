// Calls written with a dot, x.name(args): the dispatcher. A built-in module's bare name comes
// first, then an operation on bytes, a span between dates, an imported file, and last a method
// of the receiver's kind; the built-in ones are rows of the call registry (calls.h). The errors
// for types without methods are made here.
#include "ir/calls.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

// The row of a call on a built-in module's bare name (no variable hides it), or null.
const BuiltinCall* gen::moduleRow(const ast::MethodCall* c) {
    const auto* id = ast::As<ast::Ident>(c->X);
    if (id == nullptr || lookup(id->Name) != nullptr) return nullptr;
    return FindModuleCall(id->Name, c->Name, inLibrary());
}

support::Result<Type> gen::method(const ast::MethodCall* c, Type want, bool asStmt) {
    const std::string& name = c->Name;
    if (completing(c->Pos)) return completeMember(c->X);
    if (const BuiltinCall* row = moduleRow(c)) return row->lower(*this, c, NoType, want, asStmt);
    if (const BuiltinCall* row = FindMethod(Receiver::Bytes, name, NoType, inLibrary())) {
        if (inferred i = infer(c->X); !i.err && BytesLike(i.t)) {
            return row->lower(*this, c, i.t, want, asStmt);
        }
    }
    if (Type dt = SpanDates(*this, c); dt != NoType) {
        return DateSpan(*this, c, ast::As<ast::MethodCall>(c->X), dt, asStmt);
    }
    if (int m = moduleOf(c->X, true); m >= 0) return moduleCall(m, c, asStmt);
    inferred i = infer(c->X);
    if (!i.err && i.t.IsOptional()) return maybeNil(c->X, i.t);
    if (i.err) return i.err;
    const Type t = i.t;
    if (const BuiltinCall* row = FindMethod(ReceiverOf(t), name, t, inLibrary())) {
        return row->lower(*this, c, t, want, asStmt);
    }
    if (t == OpenConvert) {
        return Errorf(c->Pos,
                      "nothing says what type %s is here; put it in a variable first, e.g. f: "
                      "float = convert(n)",
                      describe(c->X));
    }
    if (t == NoValue) {
        // A call that gives nothing has no value to call a method on; compiling it as a value
        // says which call that is.
        if (auto r = value(c->X, NoType); !r) return r.error();
        return Errorf(ast::Start(c->X), "%s does not return a value", describe(c->X));
    }
    return noMethod(c, t);
}

// Whether no row takes the call whatever its arguments; None is a kind this cannot tell.
bool gen::lacksMethod(const ast::MethodCall* c, Type t) {
    const Receiver r = ReceiverOf(t);
    if (r == Receiver::None) return false;
    if (BytesLike(t) && FindMethod(Receiver::Bytes, c->Name, t, inLibrary())) return false;
    return FindMethod(r, c->Name, t, inLibrary()) == nullptr;
}

support::Error gen::noMethod(const ast::MethodCall* c, Type t) {
    const std::string& name = c->Name;
    if (IsFileMethod(name)) {
        return Errorf(c->Pos, "%s is %s; .%s() works on files, e.g. file(\"notes.txt\").%s()",
                      describe(c->X), An(t), name, name);
    }
    return Errorf(c->Pos, "%s has no methods", An(t));
}

}  // namespace mivo::ir
