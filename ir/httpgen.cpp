// The built-in type names of library modules: http, grpc, html, qmat, tcp.listener and db name
// objs (and function types made of them) declared in library texts, without an import.
#include <algorithm>
#include <array>
#include <functional>
#include <span>

#include "ir/calls.h"
#include "ir/library.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::Errorf;

namespace {

constexpr std::array<std::string_view, 5> kGrpcNames = {"conn", "pipe", "health", "reader",
                                                        "sender"};
// These equal the obj names in http.mivo, so BuiltinObj passes them on as they are. handler,
// streamer and middleware are absent because they are function types, not objs.
constexpr std::array<std::string_view, 10> kHttpObjs = {"feed",    "event",   "route",  "stream",
                                                        "upload",  "server",  "socket", "request",
                                                        "session", "response"};

bool listed(std::string_view name, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Tells whether the library table carries a text of this name, without compiling it. With no
// library or no table the answer is false, which BuiltinObj turns into a notYet error.
bool LibraryKnown(const gen& g, std::string_view name) {
    if (g.lib == nullptr || g.lib->table == nullptr) return false;
    for (const LibraryText& t : *g.lib->table) {
        if (t.name == name) return true;
    }
    return false;
}

// For objs the library text is expected to declare. A missing one is a fault and not an error at a
// source position, so callers that can meet an incomplete text have to test for it first, as
// BuiltinObj and lowerGrpc do.
Type LibraryObj(gen& g, const std::string& moduleName, const std::string& name) {
    const module& m = g.internalMod(moduleName);
    auto it = m.objs.find(name);
    if (it == m.objs.end()) Faultf("%s declares no obj %s", moduleName, name);
    return it->second;
}

// A function from request to response. It is built from the library's objs at each call, because
// their types belong to the gen.
static Type handlerType(gen& g) {
    return FuncOf({LibraryObj(g, "http.mivo", "request")}, LibraryObj(g, "http.mivo", "response"));
}

// Takes the request and a stream and returns nothing: what it sends goes through the stream, so
// there is no response type here.
static Type streamerType(gen& g) {
    return FuncOf({LibraryObj(g, "http.mivo", "request"), LibraryObj(g, "http.mivo", "stream")},
                  NoValue);
}

// True for an obj declared in a library module. File is used as an index into g.mods, so it is
// checked for both ends before the cast: a negative value would otherwise become a huge index.
// IsObj comes first because Obj() is read right after it.
bool InternalType(const gen& g, Type t) {
    if (!t.IsObj()) return false;
    const int64_t file = t.Obj()->File;
    return file >= 0 && file < static_cast<int64_t>(g.mods->size()) &&
           (*g.mods)[static_cast<size_t>(file)].Internal;
}

// The bool says whether the name was claimed here. {NoType, false} leaves it to the caller, {type,
// true} is a match, and {error, true} means the name belongs to a built-in module but can't be
// used. Library code and composite types (list, map or set) are not claimed.
std::pair<support::Result<Type>, bool> BuiltinObj(gen& g, const ast::TypeExpr* t) {
    if (g.inLibrary() || t->Elem != nullptr || t->Key != nullptr || t->Set) {
        return {Type(NoType), false};
    }
    const std::string& part = t->Module;
    const std::string& name = t->Name;
    // The module that holds the row's type; a text not carried yet is a clean error at the
    // name, like every other construct whose module is missing.
    auto from = [&](std::string_view moduleName) -> support::Error {
        if (!LibraryKnown(g, moduleName)) return notYet(t->Pos, t->String());
        return {};
    };
    // Takes a function instead of a finished type so that the lookup runs after the LibraryKnown
    // test. Passing the type directly would call LibraryObj first, for a module that may not be
    // carried.
    auto found = [&](std::string_view moduleName,
                     const std::function<Type()>& make) -> std::pair<support::Result<Type>, bool> {
        if (auto err = from(moduleName)) return {err, true};
        return {make(), true};
    };

    // Plain db is the connection type, obj conn, while a dotted name picks from the same module.
    // An unknown db.x is claimed with an error, so it isn't looked for elsewhere.
    if ((part.empty() && name == "db") || part == "db") {
        if (part.empty()) return found("db.mivo", [&] { return LibraryObj(g, "db.mivo", "conn"); });
        if (name == "result") {
            return found("db.mivo", [&] { return LibraryObj(g, "db.mivo", "result"); });
        }
        if (name == "driver") {
            // driver is a trait, and LibraryObj searches objs alone, so this lookup is written out
            // with its own fault.
            return found("db.mivo", [&] {
                const module& m = g.internalMod("db.mivo");
                auto it = m.traits.find("driver");
                if (it == m.traits.end()) Faultf("db.mivo declares no trait driver");
                return it->second;
            });
        }
        return {Errorf(t->Pos,
                       "unknown type db.%s (the database types are db, db.driver and "
                       "db.result)",
                       name),
                true};
    }
    if (part == "tcp") {
        if (name == "listener") {
            return found("net.mivo", [&] { return LibraryObj(g, "net.mivo", "listener"); });
        }
        return {
            Errorf(t->Pos, "unknown type tcp.%s (tcp.listener is the type of tcp.listen's)", name),
            true};
    }
    // A bare module name stands for that module's main obj: http for client, html for htmlnode,
    // qmat for qmatrix. Other bare names are returned unclaimed, since they may be the program's
    // own types.
    if (part.empty()) {
        if (name == "http")
            return found("http.mivo", [&] { return LibraryObj(g, "http.mivo", "client"); });
        if (name == "html") {
            return found("html.mivo", [&] { return LibraryObj(g, "html.mivo", "htmlnode"); });
        }
        if (name == "qmat") {
            return found("qmat.mivo", [&] { return LibraryObj(g, "qmat.mivo", "qmatrix"); });
        }
        return {Type(NoType), false};
    }
    if (part == "grpc") {
        if (listed(name, kGrpcNames)) {
            // Has to come before internalMod below, which needs the text to be there.
            if (auto err = from("http.mivo")) return {err, true};
            // The gRPC part of the text may not declare its objs yet.
            if (!g.internalMod("http.mivo").objs.contains("grpc_" + name)) {
                return {notYet(t->Pos, t->String()), true};
            }
            return {LibraryObj(g, "http.mivo", "grpc_" + name), true};
        }
        return {Errorf(t->Pos,
                       "unknown type grpc.%s (the gRPC types are grpc.conn, grpc.reader, "
                       "grpc.sender, grpc.pipe and grpc.health)",
                       name),
                true};
    }
    if (part == "http") {
        if (listed(name, kHttpObjs)) {
            return found("http.mivo", [&] { return LibraryObj(g, "http.mivo", name); });
        }
        if (name == "handler") return found("http.mivo", [&] { return handlerType(g); });
        if (name == "streamer") return found("http.mivo", [&] { return streamerType(g); });
        if (name == "middleware") {
            // A middleware gets the request and the next handler and returns the response, so it
            // has the shape of a handler with one more parameter.
            return found("http.mivo", [&] {
                return FuncOf({LibraryObj(g, "http.mivo", "request"), handlerType(g)},
                              LibraryObj(g, "http.mivo", "response"));
            });
        }
        return {Errorf(t->Pos,
                       "unknown type http.%s (the HTTP types are http, http.request, "
                       "http.response, http.route, http.server, http.handler, http.middleware, "
                       "http.upload, http.session, for events http.stream, http.streamer, "
                       "http.feed and http.event, and http.socket)",
                       name),
                true};
    }
    // A module prefix that none of the branches knows is left to the caller, without an error.
    return {Type(NoType), false};
}

}  // namespace mivo::ir

// ---- http.* and grpc.* functions, http(url) and the WebSocket's typed reads and sends

namespace mivo::ir {

using lexer::An;

namespace {

// Holds the gRPC part as well: the functions of both tables below are called in this one module.
constexpr const char* kHttp = "http.mivo";

// One function of http or grpc: its parameters (as messages name them), result and the library
// function behind it. Types are made when asked, since they are objs of the library text.
struct netFunc {
    std::string_view name;
    // Its size is the number of arguments a call must have, and its entries name them in messages.
    // netArgs reads it by the index of the type, so it must be as long as the list httpParams or
    // grpcParams gives for the same name.
    std::vector<std::string_view> params;
    std::string_view func;
};

// The five verbs share route_of, and lowerHttp passes the verb itself as an extra first argument
// that params doesn't count. The row for bytes gives just its name here: lowerHttp handles that
// call before the argument count is compared.
const netFunc kHttpFuncs[] = {
    {"get", {"path", "handler"}, "route_of"},
    {"post", {"path", "handler"}, "route_of"},
    {"put", {"path", "handler"}, "route_of"},
    {"patch", {"path", "handler"}, "route_of"},
    {"delete", {"path", "handler"}, "route_of"},
    {"events", {"path", "handler"}, "events_route"},
    {"websocket", {"path", "handler"}, "socket_route"},
    {"text", {"text"}, "text_reply"},
    {"html", {"page"}, "html_reply"},
    {"json", {"value"}, "json_reply"},
    {"file", {"path"}, "file_reply"},
    {"bytes", {"data", "kind"}, "bytes_reply"},
    {"status", {"status", "text"}, "status_reply"},
    {"redirect", {"where to"}, "redirect"},
    {"escape", {"text"}, "html_escape"},
    {"serve", {"port", "routes"}, "serve_routes"},
};

// A row is not enough for a function to be usable: lowerGrpc and inferGrpc also ask whether
// http.mivo declares func, and answer notYet if it doesn't.
const netFunc kGrpcFuncs[] = {
    {"connect", {"address"}, "grpc_connect"},
    {"unary", {"path", "handler"}, "grpc_unary_route"},
    {"stream", {"path", "handler"}, "grpc_stream_route"},
    {"collect", {"path", "handler"}, "grpc_collect_route"},
    {"bidi", {"path", "handler"}, "grpc_bidi_route"},
    {"health", {"routes"}, "grpc_health_new"},
    {"reflection", {"routes", "files"}, "grpc_reflection_new"},
};

// The order carries the value: GrpcConst adds the index to 1000, so a name inserted or moved here
// changes the numbers of those after it. The indexes are the standard gRPC status codes, 0 for OK
// up to 16 for UNAUTHENTICATED.
constexpr std::string_view kGrpcStatus[] = {
    "OK",
    "CANCELLED",
    "UNKNOWN",
    "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED",
    "NOT_FOUND",
    "ALREADY_EXISTS",
    "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION",
    "ABORTED",
    "OUT_OF_RANGE",
    "UNIMPLEMENTED",
    "INTERNAL",
    "UNAVAILABLE",
    "DATA_LOSS",
    "UNAUTHENTICATED",
};

// The array is taken by reference so that its length is deduced and one search serves both tables.
// The pointer leads into a table that lives as long as the program; null means no such name.
template <size_t N>
const netFunc* funcNamed(const netFunc (&table)[N], std::string_view name) {
    for (const netFunc& f : table) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

std::string joined(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::string_view n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

// Changes ASCII letters alone, independent of the locale: 'g' is 103 and becomes 71, 'G'.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& ch : out) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    }
    return out;
}

}  // namespace

// The types stand in the order of the row's params in kHttpFuncs. Names without a line of their
// own (text, html, file, redirect, escape) end at the single str, so a new function with other
// parameters needs a line here too.
static std::vector<Type> httpParams(gen& g, std::string_view name) {
    const Type route = LibraryObj(g, kHttp, "route");
    const Type request = LibraryObj(g, kHttp, "request");
    if (IsOneOf(name, {"get", "post", "put", "patch", "delete"})) {
        return {TypeStr, handlerType(g)};
    }
    if (name == "events") return {TypeStr, streamerType(g)};
    if (name == "websocket")
        return {TypeStr, FuncOf({request, LibraryObj(g, kHttp, "socket")}, NoValue)};
    if (name == "json") return {TypeJSON};
    if (name == "status") return {TypeInt, TypeStr};
    if (name == "serve") return {TypeInt, ListOf(route)};
    return {TypeStr};
}

// Shared by inferHttp and lowerHttp, so the type inferred for a known function is the one its
// lowering returns. What isn't a route, serve or escape makes a response.
static Type httpResult(gen& g, std::string_view name) {
    if (IsOneOf(name, {"get", "post", "put", "patch", "delete", "events", "websocket"})) {
        return LibraryObj(g, kHttp, "route");
    }
    if (name == "serve") return NoValue;
    if (name == "escape") return TypeStr;
    return LibraryObj(g, kHttp, "response");
}

// Whether the gRPC text of the http module is there yet.
static bool grpcReady(gen& g) {
    const module& m = g.internalMod(kHttp);
    // One obj and one function serve as the sign that the gRPC part exists. Callers still check
    // the function they need.
    return m.objs.contains("grpc_conn") && m.funcs.contains("grpc_connect");
}

// The reader, sender and route objs are looked up for whatever name is asked, even connect, and a
// missing one is a fault. Call this after grpcReady. Messages are plain byte lists on this level;
// what streams on a side is a reader or a sender instead of a list.
static std::vector<Type> grpcParams(gen& g, std::string_view name) {
    const Type bytes = ListOf(TypeByte);
    const Type reader = LibraryObj(g, kHttp, "grpc_reader");
    const Type sender = LibraryObj(g, kHttp, "grpc_sender");
    const Type routes = ListOf(LibraryObj(g, kHttp, "route"));
    if (name == "connect") return {TypeStr};
    if (name == "unary") return {TypeStr, FuncOf({bytes}, bytes)};
    if (name == "stream") return {TypeStr, FuncOf({bytes, sender}, NoValue)};
    if (name == "collect") return {TypeStr, FuncOf({reader}, bytes)};
    if (name == "bidi") return {TypeStr, FuncOf({reader, sender}, NoValue)};
    if (name == "health") return {routes};
    // What is left is reflection: the list of routes to add to, and the files as byte lists.
    return {routes, ListOf(bytes)};
}

// reflection alone has no result, because it adds to the list it is given; lowerGrpc uses this to
// refuse it as a value. The four kinds of call fall through to route.
static Type grpcResult(gen& g, std::string_view name) {
    if (name == "connect") return LibraryObj(g, kHttp, "grpc_conn");
    if (name == "health") return LibraryObj(g, kHttp, "grpc_health");
    if (name == "reflection") return NoValue;
    return LibraryObj(g, kHttp, "route");
}

// Compiles the arguments of a row inside the shield, each for its parameter's type, and calls
// the library function; `first` is pushed before them when not empty.
static support::Error netArgs(gen& g, const ast::MethodCall* c, std::string_view module,
                              const std::vector<std::string_view>& names,
                              const std::vector<Type>& types, std::string_view func,
                              std::string_view first) {
    return g.shield(c->Pos, [&]() -> support::Error {
        // Pushed first, so it becomes the library function's first parameter. For http.get(path,
        // handler) the stack holds "GET", the path and the handler when route_of is called.
        if (!first.empty()) g.emit(PUSH_STR, g.intern(std::string(first)));
        // Runs over the types, not the arguments, so the caller must have compared the argument
        // count already; with fewer arguments, Args[i] would be read past its end.
        for (size_t i = 0; i < types.size(); i++) {
            auto r = g.value(c->Args[i], types[i]);
            if (!r) return r.error();
            if (r.value() != types[i]) {
                return Errorf(ast::Start(c->Args[i]), "the %s of %s.%s must be %s, got %s",
                              names[i], module, c->Name, An(types[i]), r.value());
            }
        }
        g.callInternal(kHttp, std::string(func), c->Pos);
        return {};
    });
}

// bytes and html of an html value have paths of their own; the rest goes through the tables and
// netArgs. Each path refuses a wrong count or a misplaced statement before it compiles arguments.
static support::Result<Type> lowerHttp(gen& g, const ast::MethodCall* c, Type, Type, bool asStmt) {
    const std::string& name = c->Name;
    const netFunc* f = funcNamed(kHttpFuncs, name);
    if (f == nullptr) {
        return Errorf(c->Pos,
                      "http has no function %s (it has get, post, put, patch, delete, events, "
                      "websocket, text, html, json, file, bytes, status, redirect, escape and "
                      "serve)",
                      name);
    }
    const size_t n = c->Args.size();
    // Kept apart because the second argument may be left out and the data goes through BytesValue,
    // which a fixed list of types can't express.
    if (name == "bytes") {
        if (n < 1 || n > 2) {
            return Errorf(c->Pos,
                          "http.bytes expects 1 or 2 arguments (the data, and its content type), "
                          "got %d",
                          n);
        }
        if (asStmt) return Errorf(c->Pos, "the result of http.bytes is not used");
        const Type response = LibraryObj(g, kHttp, "response");
        auto err = g.shield(c->Pos, [&]() -> support::Error {
            if (auto e = BytesValue(g, c->Args[0], "the data of http.bytes")) return e;
            if (n == 2) {
                auto r = g.value(c->Args[1], TypeStr);
                if (!r) return r.error();
                if (r.value() != TypeStr) {
                    return Errorf(ast::Start(c->Args[1]),
                                  "the content type of http.bytes must be a str, got %s",
                                  r.value());
                }
            } else {
                // bytes_reply takes two arguments, so the default kind is pushed when the call
                // gives none.
                g.emit(PUSH_STR, g.intern("application/octet-stream"));
            }
            g.callInternal(kHttp, "bytes_reply", c->Pos);
            return {};
        });
        if (err) return err;
        return response;
    }
    if (name == "serve" && !asStmt) {
        return Errorf(c->Pos,
                      "http.serve does not return a value: it serves until the program is "
                      "stopped");
    }
    // http.html takes a str or an html value. The argument is inferred before anything is emitted,
    // and for an html value the library's show makes the text that html_reply expects. A failed
    // inference or another type falls through to the usual path, which expects a str and reports
    // the error.
    if (name == "html" && n == 1 && !g.inLibrary()) {
        inferred i = g.infer(c->Args[0]);
        if (!i.err && LibraryKnown(g, "html.mivo") && g.internal.contains("html.mivo") &&
            HtmlShow(g, i.t) == "show") {
            if (asStmt) return Errorf(c->Pos, "the result of http.html is not used");
            auto err = g.shield(c->Pos, [&]() -> support::Error {
                auto r = g.value(c->Args[0], i.t);
                if (!r) return r.error();
                // The order matters: show replaces the node on the stack by its text, which
                // html_reply then takes as its argument.
                g.callInternal("html.mivo", "show", c->Pos);
                g.callInternal(kHttp, "html_reply", c->Pos);
                return {};
            });
            if (err) return err;
            return LibraryObj(g, kHttp, "response");
        }
    }
    if (n != f->params.size()) {
        return Errorf(c->Pos, "http.%s expects %d argument%s (%s), got %d", name, f->params.size(),
                      f->params.size() == 1 ? "" : "s", joined(f->params), n);
    }
    const Type result = httpResult(g, name);
    if (asStmt && result != NoValue)
        return Errorf(c->Pos, "the result of http.%s is not used", name);
    // The verb for route_of, "delete" giving "DELETE". For other functions it is empty, which
    // tells netArgs to push nothing extra.
    const std::string method = f->func == "route_of" ? upper(name) : "";
    if (auto err = netArgs(g, c, "http", f->params, httpParams(g, name), f->func, method)) {
        return err;
    }
    return result;
}

static support::Result<Type> lowerGrpc(gen& g, const ast::MethodCall* c, Type, Type, bool asStmt) {
    const std::string& name = c->Name;
    const netFunc* f = funcNamed(kGrpcFuncs, name);
    if (f == nullptr) {
        return Errorf(c->Pos,
                      "grpc has no function %s (it has connect, unary, stream, collect, bidi, "
                      "health and reflection; the rest comes from mivo proto)",
                      name);
    }
    // A function the gRPC text doesn't have yet is refused like the rest of it.
    if (!grpcReady(g) || !g.internalMod(kHttp).funcs.contains(std::string(f->func))) {
        return notYet(c->Pos, "grpc." + name);
    }
    const size_t n = c->Args.size();
    if (n != f->params.size()) {
        return Errorf(c->Pos, "grpc.%s expects %d argument%s (%s), got %d", name, f->params.size(),
                      f->params.size() == 1 ? "" : "s", joined(f->params), n);
    }
    const Type result = grpcResult(g, name);
    if (asStmt && result != NoValue)
        return Errorf(c->Pos, "the result of grpc.%s is not used", name);
    // The opposite of the check above: a function without a result can't stand where a value is
    // wanted.
    if (!asStmt && result == NoValue) {
        return Errorf(c->Pos, "grpc.%s does not return a value: it adds its routes to the list",
                      name);
    }
    if (auto err = netArgs(g, c, "grpc", f->params, grpcParams(g, name), f->func, {})) return err;
    return result;
}

// A variable called grpc takes precedence: once lookup finds one, the name no longer means the
// module. Library code doesn't get this meaning either.
bool GrpcName(gen& g, const ast::Expr* x) {
    const auto* id = ast::As<ast::Ident>(x);
    return id != nullptr && id->Name == "grpc" && !g.inLibrary() && g.lookup("grpc") == nullptr;
}

support::Result<Type> GrpcConst(gen& g, const ast::Field* f) {
    for (size_t k = 0; k < std::size(kGrpcStatus); k++) {
        if (kGrpcStatus[k] == f->Name) {
            // NOT_FOUND is entry 5, so grpc.NOT_FOUND becomes the int 1005. It is a constant in
            // the code and needs nothing from http.mivo.
            g.emit(PUSH_INT, 1000 + static_cast<int64_t>(k));
            return TypeInt;
        }
    }
    std::string all;
    for (std::string_view s : kGrpcStatus) {
        if (!all.empty()) all += ", ";
        all += s;
    }
    return Errorf(f->Pos, "grpc has no status %s (it has %s)", f->Name, all);
}

// Lowers http(url): constructs a client, then puts the module's conns into its field shared, so
// that clients made this way use the same value.
support::Result<Type> HttpNew(gen& g, const ast::Call* c) {
    if (c->Args.size() != 1) {
        return Errorf(c->Pos, "http expects 1 argument (the URL), got %d", c->Args.size());
    }
    const Type client = LibraryObj(g, kHttp, "client");
    auto err = g.shield(c->Pos, [&]() -> support::Error {
        auto r = g.construct(client, c->Args, c->Pos);
        if (!r) return r.error();
        // The second reference is for SET_FIELD, which uses it up together with the pool; the
        // first stays on the stack as the value of the expression.
        g.emit(DUP, 0, 0, client);
        const Type pool = g.loadInternal(kHttp, "conns");
        const Obj* o = client.Obj();
        // SET_FIELD wants the field's index. Finding it by name lets the library's client gain or
        // reorder fields without a change here; renaming shared ends in the fault below.
        for (size_t k = 0; k < o->Fields.size(); k++) {
            if (o->Fields[k].Name == "shared") {
                g.emit(SET_FIELD, client, static_cast<int64_t>(k), pool);
                return {};
            }
        }
        Faultf("http.mivo's client has no field shared");
    });
    if (err) return err;
    return client;
}

// Picks the byte forms of a socket's read and send by type and returns c unchanged in other cases.
// The InternalType test keeps an obj of the program with a similar name out of this.
const ast::MethodCall* SocketMethod(gen& g, const ast::MethodCall* c, Type recv, Type want) {
    if (!InternalType(g, recv)) return c;
    const Obj* o = recv.Obj();
    if (!o->Name.starts_with("http.") || !o->Name.ends_with("socket")) return c;
    std::string name;
    // read has no argument to tell the forms apart, so the type wanted by the context decides. An
    // optional is unwrapped first: an optional byte list wanted also gives read_bytes. Without a
    // byte list or buffer wanted, read stays as it is.
    if (c->Name == "read" && c->Args.empty() && want.n >= 0) {
        Type w = want.IsOptional() ? want.Elem() : want;
        if (w == ListOf(TypeByte)) name = "read_bytes";
        if (w == TypeBuffer) name = "read_buffer";
    }
    // For send the argument's own type decides, with optionals unwrapped as for read. If inference
    // fails the name stays, and the error is left to the normal compilation of the call.
    if (c->Name == "send" && c->Args.size() == 1) {
        inferred i = g.infer(c->Args[0]);
        if (!i.err) {
            Type t = i.t.IsOptional() ? i.t.Elem() : i.t;
            if (t == ListOf(TypeByte)) name = "send_bytes";
            if (t == TypeBuffer) name = "send_buffer";
        }
    }
    if (name.empty()) return c;
    // As in HtmlMethod, the original call stays untouched and g.renamedCalls owns the copy, which
    // keeps the returned pointer valid.
    auto copy = std::make_unique<ast::MethodCall>(*c);
    copy->Name = name;
    g.renamedCalls.push_back(std::move(copy));
    return g.renamedCalls.back().get();
}

namespace {

inferred inferHttp(gen& g, const ast::MethodCall* c, Type) {
    if (!LibraryKnown(g, kHttp)) return {NoType, false, notYet(c->Pos, "http." + c->Name)};
    // An unknown function gets response and no error here; lowerHttp reports it with the list of
    // names.
    if (!funcNamed(kHttpFuncs, c->Name)) return {LibraryObj(g, kHttp, "response"), false, {}};
    return {httpResult(g, c->Name), false, {}};
}

// Makes the same two readiness tests as lowerGrpc, in the same order, so grpcResult isn't asked
// for objs the text lacks. An unknown name gives no type and no error, and lowerGrpc has the
// message.
inferred inferGrpc(gen& g, const ast::MethodCall* c, Type) {
    const netFunc* f = funcNamed(kGrpcFuncs, c->Name);
    if (f == nullptr) return {NoType, false, {}};
    if (!grpcReady(g) || !g.internalMod(kHttp).funcs.contains(std::string(f->func))) {
        return {NoType, false, notYet(c->Pos, "grpc." + c->Name)};
    }
    return {grpcResult(g, c->Name), false, {}};
}

// One row without a name for each module: the functions are told apart by the tables above, so a
// new one needs no row here.
constexpr BuiltinCall kNetCalls[] = {
    {.module = "http", .infer = inferHttp, .lower = lowerHttp},
    {.module = "grpc", .where = Where::ProgramOnly, .infer = inferGrpc, .lower = lowerGrpc},
};

}  // namespace

constinit const std::span<const BuiltinCall> NetCalls = kNetCalls;

}  // namespace mivo::ir
