#pragma once
// The built-in calls written with a dot, x.name(args): one row for each function of a built-in
// module (random.int, http.get) and each method of a built-in receiver kind (a str's upper, a
// file's read), with its type guess (infer) and its lowering side by side. Each domain file
// keeps its own rows; the dispatcher (dispatch.cpp) and the type guess (infer.cpp) find a call
// by its module or receiver kind and its name.
#include <span>
#include <string_view>

#include "ir/domains.h"

namespace mivo::ir {

// The kinds of receivers whose methods are rows. Bytes is any value an operation on bytes takes
// (a str, a buffer or a [byte]): its rows come before those of the value's own kind. Plain is a
// kind without methods (int, byte, bool, error, maps, functions); None is any other type.
enum class Receiver {
    None,
    Bytes,
    Str,
    List,
    Set,
    Trait,
    Obj,
    Float,
    File,
    Date,
    Folder,
    JSON,
    Handle,
    Buffer,
    Vec,
    TCP,
    Process,
    Plain,
};

// The receiver kind of a value of type t (never Bytes).
Receiver ReceiverOf(Type t);
// Whether operations on bytes take a value of type t: a str, a buffer or a [byte].
bool BytesLike(Type t);

// Where a row applies: html, grpc and db are names library modules use for their own purposes,
// and a few operations on bytes exist only for the library's own texts.
enum class Where { Anywhere, ProgramOnly, LibraryOnly };

// The type guess of a call without compiling it; recv is the receiver's type (none for a module).
using InferCall = inferred (*)(gen& g, const ast::MethodCall* c, Type recv);
// The lowering of a call; want is the type the context asks for.
using LowerCall = support::Result<Type> (*)(gen& g, const ast::MethodCall* c, Type recv, Type want,
                                            bool asStmt);

struct BuiltinCall {
    std::string_view module = {};    // the built-in module's name; empty for a method
    Receiver recv = Receiver::None;  // the receiver kind of a method
    std::string_view name = {};      // empty: every name that has no row of its own
    Where where = Where::Anywhere;
    bool (*takes)(Type recv) = nullptr;  // a further test of the receiver's type; null: any
    Type gives = NoType;                 // the guess when it is one fixed type
    InferCall infer = nullptr;  // the guess otherwise; with neither, the guess by name alone
    LowerCall lower = nullptr;
};

// The row's type guess for the call.
inferred InferWith(const BuiltinCall& row, gen& g, const ast::MethodCall* c, Type recv);

// The row of module's function name, else the module's row for every other name; null when
// module is no built-in module where the call is (in a library module or a program's).
const BuiltinCall* FindModuleCall(std::string_view module, std::string_view name, bool inLibrary);
// The row of the method name of receiver kind r for a receiver of type recv, else the kind's
// row for every other name; null when the kind has no such method.
const BuiltinCall* FindMethod(Receiver r, std::string_view name, Type recv, bool inLibrary);
// Every row, in the order of the domains.
std::span<const BuiltinCall> BuiltinCalls();

// The guess for a call nothing else knows: size gives an int, exists a bool, the rest a str.
inferred GuessByName(std::string_view name);

// The domains that have rows; each file defines the span NameCalls over its own table
// (dategen.cpp DateCalls, paths.cpp PathCalls, httpgen.cpp NetCalls for http and grpc, tcpgen.cpp
// TcpCalls for tcp, connections and processes...). The spans are constant-initialized, so they
// are ready before any code runs.
// clang-format off
#define MIVO_CALL_DOMAINS(X) \
    X(Date) X(Path) X(Text) X(Csv) X(List) X(Crypto) X(Uuid) X(Random) X(Env) X(Html) \
    X(Net) X(Tcp) X(Shell) X(Db) X(Trait) X(Obj) X(Float) X(Json) X(Buffer) X(Vec)
// clang-format on
#define MIVO_DECLARE_CALLS(Name) extern const std::span<const BuiltinCall> Name##Calls;
MIVO_CALL_DOMAINS(MIVO_DECLARE_CALLS)
#undef MIVO_DECLARE_CALLS

}  // namespace mivo::ir
