#pragma once
// What the built-in domains give the language core and each other: functions of the domain files
// that take the gen. A domain's own calls x.name(args) are rows of the call registry (calls.h);
// what is here is what other files of the compiler call.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ir/gen.h"

namespace mivo::ir {

// ---- Built-in type names of library objs, http and grpc (httpgen.cpp)
// The type a built-in name (http.request, tcp.listener, html, db...) stands for, and whether the
// name is one; false lets the resolver go on with its own rules.
std::pair<support::Result<Type>, bool> BuiltinObj(gen& g, const ast::TypeExpr* t);
// An obj declared in a library module.
bool InternalType(const gen& g, Type t);
// Whether the compilation's table carries that library module at all.
bool LibraryKnown(const gen& g, std::string_view name);
// The obj of a library module; one the text doesn't declare is a fault.
Type LibraryObj(gen& g, const std::string& moduleName, const std::string& name);
// grpc's status names; x is the bare name grpc standing for the module (a program's, with no
// variable of it).
support::Result<Type> GrpcConst(gen& g, const ast::Field* f);
bool GrpcName(gen& g, const ast::Expr* x);
// http(url), and the call to compile for a socket's typed read and send.
support::Result<Type> HttpNew(gen& g, const ast::Call* c);
const ast::MethodCall* SocketMethod(gen& g, const ast::MethodCall* c, Type recv, Type want);

// ---- Connections (tcpgen.cpp): seconds, an int or a float, as milliseconds.
support::Error Millis(gen& g, const ast::Expr* e, std::string_view what, lexer::Pos pos);

// ---- shell(...) (shellgen.cpp)
support::Result<Type> ShellCall(gen& g, const ast::Call* c, bool asStmt);

// ---- Dates, times and datetimes (dategen.cpp)
// The date type a bare name date, time or datetime stands for, or none.
Type DateTypeNamed(const gen& g, const ast::Expr* x);
support::Error DateArgCount(Type t, size_t n, lexer::Pos pos);
// The folded value of a call with constant numbers, none when a number is not constant.
support::Result<std::optional<int64_t>> ConstDate(gen& g, const ast::Call* c, Type t);
support::Result<Type> DateMake(gen& g, const ast::Call* c);
// a.until(b).unit() and a.since(b).unit(); SpanDates gives the date type of a and b when c is
// one, else none.
support::Result<Type> DateSpan(gen& g, const ast::MethodCall* c, const ast::MethodCall* inner,
                               Type t, bool asStmt);
Type SpanDates(gen& g, const ast::MethodCall* c);
// A datetime from Unix seconds and back, through the local clock.
void UnixConvert(gen& g, Type from, lexer::Pos pos);

// ---- Text patterns (paths.cpp)
support::Result<Type> MatchesMethod(gen& g, const ast::MethodCall* c, bool asStmt);

// ---- buffer(...) (bufgen.cpp)
support::Result<Type> BufNew(gen& g, const ast::Call* c);

// ---- Quantized matrices (qmatgen.cpp)
support::Result<Type> QmatCall(gen& g, const ast::Call* c);
// Whether t is the matrix obj of qmat.mivo (in a compilation that holds it).
bool IsQmat(gen& g, Type t);
// Turns the matrix on the stack into its text.
void QmatShow(gen& g, lexer::Pos pos);

// ---- Vecs (vecgen.cpp)
support::Result<Type> VecCall(gen& g, const ast::Call* c);
support::Result<Type> VecLen(gen& g, const ast::Expr* x, lexer::Pos pos);
// v[i] with the vec already on the stack.
support::Result<Type> VecIndex(gen& g, const ast::Index* ix);
// convert between a vec and a [float], buffer, [byte] or json; the value is on the stack.
support::Result<Type> VecConvert(gen& g, const ast::Call* c, Type from, Type want);

// ---- schema(...) (schema.cpp)
support::Result<Type> SchemaCall(gen& g, const ast::Call* c);

// ---- The db module (dbgen.cpp): the argument rule of a connection's query and exec.
support::Error DbArgs(gen& g, const ast::MethodCall* c, Type t);

// ---- Operations on bytes (cryptogen.cpp)
// Compiles e for an operation on bytes: a str stays, a [byte] or buffer becomes a str.
support::Error BytesValue(gen& g, const ast::Expr* e, std::string_view what);

// ---- html (htmlgen.cpp)
// The library's show function for an html, [html] or ?html, or the empty text.
std::string HtmlShow(gen& g, Type t);
// The call to compile: c itself, or a copy that names the library's setter.
const ast::MethodCall* HtmlMethod(gen& g, const ast::MethodCall* c, Type recv);

}  // namespace mivo::ir
