// The built-in type names of library modules: http, grpc, html, qmat, tcp.listener and db name
// objs (and function types made of them) declared in library texts, without an import.
#include <algorithm>
#include <array>
#include <functional>
#include <span>

#include "ir/gen.h"
#include "ir/library.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::Errorf;

namespace {

constexpr std::array<std::string_view, 5> kGrpcNames = {"conn", "pipe", "health", "reader",
                                                        "sender"};
constexpr std::array<std::string_view, 10> kHttpObjs = {"feed",    "event",   "route",  "stream",
                                                        "upload",  "server",  "socket", "request",
                                                        "session", "response"};

bool listed(std::string_view name, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool gen::libraryKnown(std::string_view name) const {
    if (lib == nullptr || lib->table == nullptr) return false;
    for (const LibraryText& t : *lib->table) {
        if (t.name == name) return true;
    }
    return false;
}

Type gen::libraryObj(const std::string& moduleName, const std::string& name) {
    const module& m = internalMod(moduleName);
    auto it = m.objs.find(name);
    if (it == m.objs.end()) Faultf("%s declares no obj %s", moduleName, name);
    return it->second;
}

Type gen::handlerType() {
    return FuncOf({libraryObj("http.mivo", "request")}, libraryObj("http.mivo", "response"));
}

Type gen::streamerType() {
    return FuncOf({libraryObj("http.mivo", "request"), libraryObj("http.mivo", "stream")}, NoValue);
}

bool gen::internalType(Type t) const {
    if (!t.IsObj()) return false;
    const int64_t file = t.Obj()->File;
    return file >= 0 && file < static_cast<int64_t>(mods->size()) &&
           (*mods)[static_cast<size_t>(file)].Internal;
}

std::pair<support::Result<Type>, bool> gen::builtinObj(const ast::TypeExpr* t) {
    if (inLibrary() || t->Elem != nullptr || t->Key != nullptr || t->Set) {
        return {Type(NoType), false};
    }
    const std::string& part = t->Module;
    const std::string& name = t->Name;
    // The module that holds the row's type; a text not carried yet is a clean error at the
    // name, like every other construct whose module is missing.
    auto from = [&](std::string_view moduleName) -> support::Error {
        if (!libraryKnown(moduleName)) return notYet(t->Pos, t->String());
        return {};
    };
    auto found = [&](std::string_view moduleName,
                     const std::function<Type()>& make) -> std::pair<support::Result<Type>, bool> {
        if (auto err = from(moduleName)) return {err, true};
        return {make(), true};
    };

    if ((part.empty() && name == "db") || part == "db") {
        if (part.empty()) return found("db.mivo", [&] { return libraryObj("db.mivo", "conn"); });
        if (name == "result") {
            return found("db.mivo", [&] { return libraryObj("db.mivo", "result"); });
        }
        if (name == "driver") {
            return found("db.mivo", [&] {
                const module& m = internalMod("db.mivo");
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
            return found("net.mivo", [&] { return libraryObj("net.mivo", "listener"); });
        }
        return {
            Errorf(t->Pos, "unknown type tcp.%s (tcp.listener is the type of tcp.listen's)", name),
            true};
    }
    if (part.empty()) {
        if (name == "http")
            return found("http.mivo", [&] { return libraryObj("http.mivo", "client"); });
        if (name == "html") {
            return found("html.mivo", [&] { return libraryObj("html.mivo", "htmlnode"); });
        }
        if (name == "qmat") {
            return found("qmat.mivo", [&] { return libraryObj("qmat.mivo", "qmatrix"); });
        }
        return {Type(NoType), false};
    }
    if (part == "grpc") {
        if (listed(name, kGrpcNames)) {
            return found("http.mivo", [&] { return libraryObj("http.mivo", "grpc_" + name); });
        }
        return {Errorf(t->Pos,
                       "unknown type grpc.%s (the gRPC types are grpc.conn, grpc.reader, "
                       "grpc.sender, grpc.pipe and grpc.health)",
                       name),
                true};
    }
    if (part == "http") {
        if (listed(name, kHttpObjs)) {
            return found("http.mivo", [&] { return libraryObj("http.mivo", name); });
        }
        if (name == "handler") return found("http.mivo", [&] { return handlerType(); });
        if (name == "streamer") return found("http.mivo", [&] { return streamerType(); });
        if (name == "middleware") {
            return found("http.mivo", [&] {
                return FuncOf({libraryObj("http.mivo", "request"), handlerType()},
                              libraryObj("http.mivo", "response"));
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
    return {Type(NoType), false};
}

}  // namespace mivo::ir
