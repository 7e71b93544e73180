// Calls written with a dot, x.name(args): the dispatcher that decides, in a fixed order of
// tests, whether the dot names a built-in module, an imported file, a span between dates or a
// method of the receiver's type, and hands the call on; the list part, the file and JSON
// methods and the errors for types without methods are lowered here.
#include "ir/gen.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
        if (n == name) return true;
    }
    return false;
}

// The built-in modules a bare name can stand for, in the order they are tested.
constexpr std::string_view kModules[] = {"date",   "time",  "datetime", "file",   "tcp", "crypto",
                                         "random", "shell", "stdout",   "stderr", "env", "uuid",
                                         "html",   "http",  "grpc",     "db"};
// Modules whose names library modules use for their own purposes.
constexpr std::string_view kProgramOnly[] = {"html", "grpc", "db"};

constexpr std::string_view kFileMethods[] = {"read",   "write", "add", "exists",
                                             "delete", "size",  "open"};

bool fileMethodName(std::string_view name) {
    for (std::string_view n : kFileMethods) {
        if (n == name) return true;
    }
    return false;
}

bool listMethodName(std::string_view name) {
    return isOneOf(name, {"has", "index", "sort", "reverse", "unique", "union", "intersect", "diff",
                          "sum", "min", "max", "mean"});
}

bool zipName(std::string_view name, bool inLibrary) {
    return isOneOf(name, {"gzip", "gunzip", "deflate", "inflate"}) ||
           (inLibrary && isOneOf(name, {"inflate_zlib", "pack_ws", "unpack_ws"}));
}

bool encodingName(std::string_view name) {
    return isOneOf(name, {"hex", "base64", "base64url", "unhex", "unbase64", "unbase64url"});
}

bool bytesLike(Type t) {
    return t == TypeStr || t == TypeBuffer || (t.IsList() && t.Elem() == TypeByte);
}

}  // namespace

// The name of a built-in module that the receiver stands for, or empty.
static std::string_view builtinModule(const gen& g, const ast::Expr* x, bool inLibrary) {
    const auto* id = ast::As<ast::Ident>(x);
    if (id == nullptr || g.lookup(id->Name) != nullptr) return {};
    for (std::string_view m : kModules) {
        if (m != id->Name) continue;
        if (inLibrary) {
            for (std::string_view only : kProgramOnly) {
                if (only == m) return {};
            }
        }
        return m;
    }
    return {};
}

support::Result<Type> gen::method(const ast::MethodCall* c, Type want, bool asStmt) {
    const std::string& name = c->Name;
    if (completing(c->Pos)) return completeMember(c->X);
    if (Type dt = dateTypeNamed(c->X); dt != NoType) return dateStatic(c, dt, asStmt);
    if (std::string_view m = builtinModule(*this, c->X, inLibrary()); !m.empty()) {
        // Files and the standard streams.
        if (m == "stdout" || m == "stderr") return stdCall(c, m, asStmt);
        if (m == "file") return fileThis(c, asStmt);
        // The random and env modules.
        if (m == "random") return randomCall(c, asStmt);
        if (m == "env") return envCall(c, want, asStmt);
        // crypto and uuid
        if (m == "crypto") return cryptoCall(c, want, asStmt);
        if (m == "uuid") return uuidCall(c, asStmt);
        if (m == "html") return htmlStatic(c, asStmt);
        if (m == "tcp") return tcpConnect(c, asStmt);
        if (m == "shell") return shellStart(c, asStmt);
        if (m == "db") return dbStatic(c, asStmt);
        if (m == "http") return httpStatic(c, asStmt);
        if (m == "grpc") return grpcStatic(c, asStmt);
        if (!NotYetBuilt(Pending::Module, m)) Faultf("the built-in module %s has no lowering", m);
        return notYet(c->Pos, support::Format("%s.%s", m, name));
    }
    const bool zip = zipName(name, inLibrary());
    const bool encoding = encodingName(name);
    if (zip || encoding) {
        if (inferred i = infer(c->X); !i.err && bytesLike(i.t)) {
            if (encoding) return encodeMethod(c, want, asStmt);
            return zipMethod(c, want, asStmt);
        }
    }
    if (const auto* inner = ast::As<ast::MethodCall>(c->X);
        inner && (inner->Name == "until" || inner->Name == "since")) {
        if (inferred i = infer(inner->X); !i.err && i.t.IsDate()) {
            return dateSpan(c, inner, i.t, asStmt);
        }
    }
    if (int m = moduleOf(c->X, true); m >= 0) return moduleCall(m, c, asStmt);
    inferred i = infer(c->X);
    if (!i.err && i.t.IsOptional()) return maybeNil(c->X, i.t);
    if (i.err) return i.err;
    const Type t = i.t;

    if (t.IsList() && (name == "map" || name == "filter")) return mapMethod(c, t, asStmt);
    if (name == "csv" && (t == TypeStr || t == ListOf(ListOf(TypeStr)))) {
        return csvMethod(c, t, asStmt);
    }
    if (t.IsList() && listMethodName(name)) return listMethod(c, t, asStmt);
    if (t.IsSet() && isOneOf(name, {"union", "intersect", "diff"})) return setMethod(c, t, asStmt);
    if (t.IsList() && name == "part") return listPart(c, t, asStmt);
    if (t == TypeStr || (t.IsList() && name == "join")) return strMethod(c, t, asStmt);
    if (t.IsTrait()) return traitMethod(c, t, asStmt);
    if (t.IsObj()) {
        auto r = objMethod(htmlMethod(socketMethod(c, t, want), t), t, asStmt);
        if (!r) return htmlNames(r.error());
        return r;
    }
    if (t == TypeFloat) return floatMethod(c, asStmt);
    if (t == TypeFile && isOneOf(name, {"name", "ext", "folder"})) return pathMethod(c, asStmt);
    if (t == TypeFile && isOneOf(name, {"copy", "move"})) return moveMethod(c, t, asStmt);
    if (t == TypeFile && isOneOf(name, {"modified", "mode"})) return fileMeta(c, asStmt);
    if (t.IsDate()) return dateMethod(c, t, asStmt);
    if (t == TypeFolder) return folderMethod(c, asStmt);
    if (t == TypeFile) return fileMethod(c, want, asStmt);
    if (t == TypeJSON) return jsonMethod(c, asStmt);
    if (t == TypeHandle) return handleMethod(c, want, asStmt);
    if (t == TypeBuffer) return bufMethod(c, want, asStmt);
    if (t == TypeVec) return vecMethod(c, asStmt);
    if (t == TypeTCP || t == TypeProcess) return tcpMethod(c, t, want, asStmt);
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

bool gen::lacksMethod(const ast::MethodCall* c, Type t) {
    const std::string& name = c->Name;
    if (t.IsList()) {
        if (t.Elem() == TypeByte && (zipName(name, inLibrary()) || encodingName(name))) {
            return false;
        }
        if (name == "csv") return t != ListOf(ListOf(TypeStr));
        return name != "map" && name != "filter" && name != "part" && name != "join" &&
               !listMethodName(name);
    }
    if (t.IsSet()) return !isOneOf(name, {"union", "intersect", "diff"});
    return t == TypeInt || t == TypeByte || t == TypeBool || t == TypeError || t.IsMap() ||
           t.IsFunc();
}

support::Error gen::noMethod(const ast::MethodCall* c, Type t) {
    const std::string& name = c->Name;
    if (fileMethodName(name)) {
        return Errorf(c->Pos, "%s is %s; .%s() works on files, e.g. file(\"notes.txt\").%s()",
                      describe(c->X), An(t), name, name);
    }
    return Errorf(c->Pos, "%s has no methods", An(t));
}

support::Result<Type> gen::listPart(const ast::MethodCall* c, Type t, bool asStmt) {
    if (c->Args.size() != 2) {
        return Errorf(c->Pos,
                      "part expects 2 arguments (where the part starts, and where it ends), got %d",
                      c->Args.size());
    }
    if (asStmt) return Errorf(c->Pos, "the result of part is not used");
    auto r = value(c->X, NoType);
    if (!r) return r;
    const char* which[] = {"start", "end"};
    for (size_t k = 0; k < 2; k++) {
        auto vt = value(c->Args[k], TypeInt);
        if (!vt) return vt;
        if (vt.value() != TypeInt) {
            return Errorf(ast::Start(c->Args[k]), "the %s of part must be an int, got %s", which[k],
                          vt.value());
        }
    }
    emit(LIST_PART, at(c->Pos), 0, t);
    return t;
}

support::Result<Type> gen::fileMethod(const ast::MethodCall* c, Type want, bool asStmt) {
    const std::string& name = c->Name;
    if (!fileMethodName(name)) {
        return Errorf(c->Pos, "a file has no method %s (it has %s)", name,
                      "read, write, add, exists, delete, size, open, name, ext, folder, copy, "
                      "move, modified and mode");
    }
    const bool oneArg = name == "write" || name == "add";
    if (oneArg && c->Args.size() != 1) {
        return Errorf(c->Pos, "%s expects 1 argument (%s), got %d", name,
                      name == "write" ? "the new contents" : "the line to add", c->Args.size());
    }
    if (!oneArg && !c->Args.empty()) {
        return Errorf(c->Pos, "%s takes no arguments, got %d", name, c->Args.size());
    }
    const bool gives = !isOneOf(name, {"write", "add", "delete"});
    if (gives && asStmt) return Errorf(c->Pos, "the result of %s is not used", name);
    if (!gives && !asStmt) return Errorf(c->Pos, "%s does not return a value", name);
    Type read = TypeStr;
    if (name == "read" && want != TypeBuffer && want != NoType) {
        if (want != TypeStr && want != ListOf(TypeStr) && want != ListOf(TypeByte)) {
            return Errorf(c->Pos,
                          "read gives a str, a [str] (the lines), a [byte] or a buffer, not %s",
                          An(want));
        }
        read = want;
    }
    auto r = value(c->X, NoType);
    if (!r) return r;
    const int64_t pos = at(c->Pos);
    if (name == "read") {
        emit(FILE_READ, pos, read);
        if (want == TypeBuffer) {
            emit(CONVERT, pos, TypeStr, TypeBuffer);
            return TypeBuffer;
        }
        return read;
    }
    if (name == "write") {
        const ast::Expr* arg = c->Args[0];
        auto vt = value(arg, NoType);
        if (!vt) return vt;
        Type t = vt.value();
        if (t == TypeBuffer) {
            emit(CONVERT, pos, TypeBuffer, TypeStr);
            t = TypeStr;
        }
        if (t != TypeStr && t != ListOf(TypeStr) && t != ListOf(TypeByte)) {
            return Errorf(ast::Start(arg),
                          "write takes a str, a [str] (one line each), a [byte] or a buffer, got "
                          "%s",
                          vt.value());
        }
        emit(FILE_WRITE, pos, t);
        return NoValue;
    }
    if (name == "add") {
        const ast::Expr* arg = c->Args[0];
        auto vt = value(arg, TypeStr);
        if (!vt) return vt;
        if (vt.value() != TypeStr) {
            return Errorf(ast::Start(arg), "add takes a str (one line), got %s", vt.value());
        }
        emit(FILE_ADD, pos);
        return NoValue;
    }
    if (name == "exists") {
        emit(FILE_EXISTS);
        return TypeBool;
    }
    if (name == "delete") {
        emit(FILE_DELETE, pos);
        return NoValue;
    }
    if (name == "size") {
        emit(FILE_SIZE, pos);
        return TypeInt;
    }
    emit(FILE_OPEN, pos);
    return TypeHandle;
}

support::Result<Type> gen::jsonMethod(const ast::MethodCall* c, bool asStmt) {
    const std::string& name = c->Name;
    if (name != "kind" && name != "pretty") {
        return Errorf(c->Pos,
                      "a json has no method %s (it has kind and pretty; walk it with .walk)", name);
    }
    if (!c->Args.empty()) {
        return Errorf(c->Pos, "%s takes no arguments, got %d", name, c->Args.size());
    }
    if (asStmt) return Errorf(c->Pos, "the result of %s is not used", name);
    auto r = value(c->X, NoType);
    if (!r) return r;
    emit(name == "kind" ? JSON_KIND : JSON_PRETTY);
    return TypeStr;
}

}  // namespace mivo::ir
