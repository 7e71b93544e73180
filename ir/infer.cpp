// The type of a method call x.name(...) without compiling it, in the dispatcher's order: a
// built-in module's bare name, a span between dates, an operation on bytes, a method of the
// receiver's kind (the rows of calls.h give each guess), then an imported module's member. An
// error inferring x is not reported by the rows; a row that needs x's type simply does not
// apply. Where nothing knows the call, x's error is the call's.
#include "ir/calls.h"
#include "ir/startup.h"
#include "support/format.h"

namespace mivo::ir {

support::Error gen::receiverError(const ast::Expr* x, const inferred& i) {
    if (!i.err) return {};
    const auto* id = ast::As<ast::Ident>(x);
    if (id != nullptr && ir::Startup().IsReserved(id->Name)) return {};
    return i.err;
}

inferred gen::inferMethod(const ast::MethodCall* mc) {
    const std::string& name = mc->Name;
    if (completing(mc->Pos)) return {NoType, false, completeMember(mc->X)};
    const int m = moduleOf(mc->X, false);
    inferred x{NoType, false, {}};
    bool typed = false;
    if (m < 0) {
        x = infer(mc->X);
        typed = !x.err;
    }
    const Type t = typed ? x.t : NoType;

    if (const BuiltinCall* row = moduleRow(mc)) return InferWith(*row, *this, mc, NoType);
    if (SpanDates(*this, mc) != NoType) return {TypeInt, false, {}};
    if (const BuiltinCall* row = FindMethod(Receiver::Bytes, name, NoType, inLibrary())) {
        if (inferred b = infer(mc->X); !b.err && BytesLike(b.t)) {
            return InferWith(*row, *this, mc, b.t);
        }
    }
    if (typed) {
        if (const BuiltinCall* row = FindMethod(ReceiverOf(t), name, t, inLibrary())) {
            return InferWith(*row, *this, mc, t);
        }
    }
    if (m < 0) {
        // What compiling the call would refuse is refused here too: a guessed type would only
        // make a mismatch of operands out of it.
        if (typed && lacksMethod(mc, t)) return {NoType, false, noMethod(mc, t)};
        if (support::Error err = receiverError(mc->X, x)) return {NoType, false, err};
        return GuessByName(name);
    }
    const module& from = (*mods)[m];
    if (auto it = from.objs.find(name); it != from.objs.end()) return {it->second, false, {}};
    if (auto it = from.funcs.find(name); it != from.funcs.end()) {
        if (Type r = p->Funcs.at(static_cast<size_t>(it->second)).Result; r != NoValue) {
            return {r, false, {}};
        }
    }
    return {TypeStr, false, {}};
}

}  // namespace mivo::ir
