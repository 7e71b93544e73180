// The type of a method call x.name(...) without compiling it: the first rule that knows the
// receiver's kind decides. An error inferring x is not reported by the rules that know the
// receiver's kind; a rule that needs x's type simply does not apply. Where no rule knows the
// call, x's error is the call's.
#include "ir/gen.h"
#include "ir/startup.h"
#include "support/format.h"

namespace mivo::ir {

namespace {

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
        if (n == name) return true;
    }
    return false;
}

// The results of the text methods by name; a name not listed gives a str.
Type strMethodResult(std::string_view name) {
    if (oneOf(name, {"contains", "starts", "ends"})) return TypeBool;
    if (name == "index") return TypeInt;
    if (name == "split" || name == "chars") return ListOf(TypeStr);
    return TypeStr;
}

// The list methods written from templates, with the result each gives on a list of type t.
bool listMethodResult(std::string_view name, Type t, Type* out) {
    if (name == "has") {
        *out = TypeBool;
    } else if (name == "index") {
        *out = TypeInt;
    } else if (oneOf(name, {"sum", "min", "max"})) {
        *out = t.Elem();
    } else if (name == "mean") {
        *out = TypeFloat;
    } else if (oneOf(name, {"reverse", "unique", "union", "intersect", "diff", "sort"})) {
        *out = t;
    } else {
        return false;
    }
    return true;
}

}  // namespace

inferred gen::inferMethod(const ast::MethodCall* mc) {
    const std::string& name = mc->Name;
    if (completing(mc->Pos)) return {NoType, false, completeMember(mc->X)};
    const auto* id = ast::As<ast::Ident>(mc->X);
    // A built-in module's name, when no variable hides it.
    auto bare = [&](std::string_view n) {
        return id != nullptr && id->Name == n && lookup(n) == nullptr;
    };
    const int m = moduleOf(mc->X, false);
    inferred x{NoType, false, {}};
    bool typed = false;
    if (m < 0) {
        x = infer(mc->X);
        typed = !x.err;
    }
    const Type t = typed ? x.t : NoType;
    auto is = [&](Type want) { return typed && t == want; };

    if (auto [dt, ok] = inferDate(mc); ok) return {dt, false, {}};
    // The random and env modules.
    if (bare("random")) return inferRandom(mc);
    if (bare("env")) return inferEnv(mc);
    if (bare("uuid")) return {name == "valid" ? TypeBool : TypeStr, false, {}};
    if (bare("db") && !inLibrary()) return inferDb(mc);
    if (bare("http")) return inferHttpStatic(mc);
    if (bare("grpc") && !inLibrary()) return inferGrpcStatic(mc);
    if (!inLibrary()) {
        if (auto [ht, ok] = inferHtmlStatic(mc); ok) return {ht, false, {}};
    }
    if (inferred r = inferCrypto(mc); r.t != NoType) return r;
    if (bare("tcp")) {
        if (name == "listen") return {libraryObj("net.mivo", "listener"), false, {}};
        return {name == "connect" ? TypeTCP : NoValue, false, {}};
    }
    if (is(TypeTCP)) {
        if (oneOf(name, {"read", "line", "peer", "protocol"})) return {TypeStr, false, {}};
        return {NoValue, false, {}};
    }
    if (is(TypeVec)) {
        if (oneOf(name, {"dot", "max", "sum", "norm", "cosine"})) return {TypeFloat, false, {}};
        if (name == "bytes") return {TypeBuffer, false, {}};
        if (name == "index") return {TypeInt, false, {}};
        return {TypeVec, false, {}};
    }
    if (is(TypeBuffer)) return {inferBuf(mc), false, {}};
    if (is(TypeProcess)) {
        if (name == "wait") return {TypeInt, false, {}};
        return {oneOf(name, {"read", "line"}) ? TypeStr : NoValue, false, {}};
    }
    if (bare("shell") && name == "start") return {TypeProcess, false, {}};
    if (is(TypeHandle)) {
        if (name == "map") return {TypeBuffer, false, {}};
        if (name == "own" || name == "share") return {TypeBool, false, {}};
        if (name == "read") return {TypeStr, false, {}};
        if (name == "size") return {TypeInt, false, {}};
        return {NoValue, false, {}};
    }
    if (is(TypeFile) && name == "open") return {TypeHandle, false, {}};
    if (inferred r; typed && inferPath(mc, t, &r)) return r;
    if (typed && t.IsTrait()) {
        for (const TraitMethod& tm : t.Trait()->Methods) {
            if (tm.Name == name) return {tm.Result, false, {}};
        }
        return {TypeStr, false, {}};
    }
    if (typed && t.IsObj()) {
        const Obj* o = t.Obj();
        const std::string& mname = htmlMethod(mc, t)->Name;
        if (mname != name) return {NoValue, false, {}};
        // A socket's typed sends give nothing either; read keeps its ?str here.
        if (const std::string& sname = socketMethod(mc, t, NoType)->Name; sname != name) {
            if (auto it = o->Methods.find(sname); it != o->Methods.end()) {
                return {p->Funcs.at(static_cast<size_t>(it->second)).Result, false, {}};
            }
        }
        if (auto it = o->Methods.find(name); it != o->Methods.end()) {
            return {p->Funcs.at(static_cast<size_t>(it->second)).Result, false, {}};
        }
        for (const ObjField& f : o->Fields) {
            if (f.Name == name && f.Type.IsFunc()) return {f.Type.Sig().Result, false, {}};
        }
        return {TypeStr, false, {}};
    }
    if (is(TypeJSON)) return {TypeStr, false, {}};
    if (is(TypeFloat)) return {name == "decimals" ? TypeStr : TypeFloat, false, {}};
    if (name == "csv") {
        if (is(TypeStr)) return {ListOf(ListOf(TypeStr)), false, {}};
        if (is(ListOf(ListOf(TypeStr)))) return {TypeStr, false, {}};
    }
    if (typed && t.IsList()) {
        if (name == "part" || name == "filter") return {t, false, {}};
        if (name == "map" && mc->Args.size() == 1) {
            lambdaHintT hint;
            hint.params = std::vector<Type>{t.Elem()};
            inferred f = inferArg(mc->Args[0], hint);
            if (f.err) return f;
            if (!f.t.IsFunc() || f.t.Sig().Result.n < 0) return {NoType, false, {}};
            return {ListOf(f.t.Sig().Result), false, {}};
        }
        if (Type r; listMethodResult(name, t, &r)) return {r, false, {}};
    }
    if (typed && t.IsSet() && oneOf(name, {"union", "intersect", "diff"})) return {t, false, {}};
    if (is(TypeStr) || (typed && t.IsList() && name == "join")) {
        return {name == "join" ? TypeStr : strMethodResult(name), false, {}};
    }
    if (m < 0) {
        // What compiling the call would refuse is refused here too: a guessed type would only
        // make a mismatch of operands out of it.
        if (typed && lacksMethod(mc, t)) return {NoType, false, noMethod(mc, t)};
        if (x.err && !(id != nullptr && ir::Startup().IsReserved(id->Name))) return x;
        if (name == "size") return {TypeInt, false, {}};
        if (name == "exists") return {TypeBool, false, {}};
        return {TypeStr, false, {}};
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
