// The csv method: text.csv() reads CSV text into rows and rows.csv() writes them, with an
// optional one-byte separator; the work is done by csv.mivo.
#include "ir/calls.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

// Lowers both directions: the receiver type t alone decides between read and write. The receiver
// is compiled first and the separator second, which is the argument order of both functions in
// csv.mivo.
static support::Result<Type> lowerCsv(gen& g, const ast::MethodCall* c, Type t, Type, bool asStmt) {
    const size_t n = c->Args.size();
    if (n > 1) {
        return Errorf(c->Pos, "csv takes nothing, or the separator (e.g. \";\"), got %d arguments",
                      n);
    }
    if (asStmt) return Errorf(c->Pos, "the result of csv is not used");
    const bool reading = t == TypeStr;
    auto err = g.shield(c->Pos, [&]() -> support::Error {
        auto r = g.value(c->X, t);
        if (!r) return r.error();
        if (n == 1) {
            const ast::Expr* arg = c->Args[0];
            auto s = g.value(arg, TypeStr);
            if (!s) return s.error();
            // Asking g.value for a str does not guarantee one, so the type that came back is
            // checked before the call is emitted.
            if (s.value() != TypeStr) {
                return Errorf(ast::Start(arg), "a CSV separator is a str, like \";\", not %s",
                              An(s.value()));
            }
        } else {
            // With no argument a comma is pushed instead, so read and write receive two values in
            // either case.
            g.emit(PUSH_STR, g.intern(","));
        }
        g.callInternal("csv.mivo", reading ? "read" : "write", c->Pos);
        return {};
    });
    if (err) return err;
    return reading ? ListOf(ListOf(TypeStr)) : TypeStr;
}

namespace {

bool rowsOfText(Type t) {
    return t == ListOf(ListOf(TypeStr));
}

inferred inferCsvRead(gen&, const ast::MethodCall*, Type) {
    return {ListOf(ListOf(TypeStr)), false, {}};
}

// The str entry needs no takes filter, while the list entry accepts just [[str]], the type that
// reading gives back.
constexpr BuiltinCall kCsvCalls[] = {
    {.recv = Receiver::Str, .name = "csv", .infer = inferCsvRead, .lower = lowerCsv},
    {.recv = Receiver::List,
     .name = "csv",
     .takes = rowsOfText,
     .gives = TypeStr,
     .lower = lowerCsv},
};

}  // namespace

// The span does not own the table; it stays valid because kCsvCalls has static storage.
constinit const std::span<const BuiltinCall> CsvCalls = kCsvCalls;

}  // namespace mivo::ir
