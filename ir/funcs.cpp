// Functions: their declarations, bodies, returns and calls, and the members of imported
// modules reached with a dot.
#include "ir/gen.h"
#include "ir/startup.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

// The module's base file name without ".mivo": lib/util.mivo gives util.
std::string baseName(const std::string& name) {
    std::string base = name;
    if (auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
    // The size test keeps a file called just ".mivo" from ending up with an empty name.
    if (base.size() > 5 && base.ends_with(".mivo")) base.resize(base.size() - 5);
    return base;
}

// NoValue is answered before Words is asked, so a function without a result returns 0 words.
int64_t resultWords(Type t) {
    if (t == NoValue) return 0;
    return t.Words();
}

}  // namespace

// Registers a signature without compiling the body. The parameter and result types are resolved
// into a local Func, which joins the program at the end, so a declaration that fails adds no entry
// to the function lists.
support::Error gen::declareFunc(const ast::FuncDecl* d) {
    module& m = cur();
    const std::string& name = d->Name;
    if (Startup().IsReserved(name)) {
        return Errorf(d->Pos, "%s is a built-in name and cannot be a function", name);
    }
    if (auto it = m.funcs.find(name); it != m.funcs.end()) {
        const int from = funcMod.at(it->second);
        // The module's table can also hold a function that belongs to another module; the message
        // then names that module as well as the position.
        if (from == mod) {
            return Errorf(d->Pos, "function %s is already defined at %s", name,
                          funcPos.at(it->second));
        }
        return Errorf(d->Pos, "function %s is already defined in %s at %s", name,
                      (*mods)[from].Name, funcPos.at(it->second));
    }
    if (auto it = m.names.find(name); it != m.names.end()) {
        return Errorf(d->Pos, "%s is an imported file (import at %s) and cannot be a function",
                      name, it->second->Pos);
    }
    if (auto it = m.objPos.find(name); it != m.objPos.end()) {
        return Errorf(d->Pos, "%s is an obj type (declared at %s) and cannot be a function", name,
                      it->second);
    }
    Func f;
    f.Name = name;
    f.Result = NoValue;
    // Both conditions are needed: a function named fast_sum in a module that isn't Internal stays
    // an ordinary one.
    f.Fast = m.Internal && name.starts_with("fast_");
    for (size_t i = 0; i < d->Params.size(); i++) {
        const ast::Param& prm = d->Params[i];
        // Comparing with earlier parameters alone puts the error on the repeat and lets it point
        // back to the first.
        for (size_t j = 0; j < i; j++) {
            if (d->Params[j].Name == prm.Name) {
                return Errorf(prm.Pos, "parameter %s appears twice (first at %s)", prm.Name,
                              d->Params[j].Pos);
            }
        }
        auto t = resolveType(prm.Type);
        if (!t) return t.error();
        f.Params.push_back(t.value());
        f.ParamNames.push_back(prm.Name);
    }
    if (d->Result != nullptr) {
        auto t = resolveType(d->Result);
        if (!t) return t.error();
        f.Result = t.value();
    }
    // sum in lib/util.mivo becomes util.sum in the program, while the module's table below keeps
    // the plain name for lookups.
    if (mod != mainModule()) f.Name = baseName(m.Name) + "." + name;
    // f isn't in the program yet, so the index it is about to take, the current size, is passed
    // along with its types.
    if (auto err = paramDefaults(static_cast<int64_t>(p->Funcs.size()), d->Params, f.Params, 0)) {
        return err;
    }
    // The same index reads Funcs, funcPos, funcMod and funcPub, so the four lists must grow
    // together, in one order.
    m.funcs[name] = static_cast<int64_t>(p->Funcs.size());
    funcPos.push_back(d->Pos);
    funcMod.push_back(mod);
    funcPub.push_back(d->Pub);
    p->Funcs.push_back(std::move(f));
    return {};
}

// Compiles one body into the program. The state of the previous body is cleared first: returnStmt
// unwinds whatever it finds in tries, walks and scopes, so a leftover entry would put foreign
// cleanup code into this function.
support::Error gen::function(int64_t index, const ast::FuncDecl* d) {
    scopes.clear();
    marks.clear();
    slots = 0;
    maxSlots = 0;
    tries.clear();
    defers.clear();
    walks.clear();
    tryLevel = 0;
    fn = index;
    narrowed.clear();
    ended.clear();
    freed.clear();
    globals.clear();
    for (const variable* v : cur().vars.vars()) globals[v->name] = v->pos;

    p->Funcs.at(index).Entry = emit(FUNC, index);
    {
        // A dotted name is cut to the part after its last dot, so Point.move is recorded as move.
        const size_t dot = d->Name.rfind('.');
        refFunc(index, d->Pos, dot == std::string::npos ? d->Name : d->Name.substr(dot + 1));
    }
    // The parameters get a scope of their own, outside the body's; freeStmt counts on finding them
    // in scopes[0].
    openScope();
    size_t first = 0;
    // A method's self is the first entry in Params but isn't in the declaration's list. Its slot
    // goes in first, and declared parameter i then takes its type from Params[i + 1], which keeps
    // ParamSlots in the order of Params.
    if (auto it = methodOf.find(index); it != methodOf.end()) {
        variable* self = ownVar(scopes.front(), "self", it->second, d->Pos);
        p->Funcs[index].ParamSlots.push_back(self->slot);
        first = 1;
    }
    for (size_t i = 0; i < d->Params.size(); i++) {
        const Type t = p->Funcs[index].Params.at(first + i);
        auto v = newVar(d->Params[i].Name, t, d->Params[i].Pos);
        if (!v) return v.error();
        p->Funcs[index].ParamSlots.push_back(v.value()->slot);
    }
    for (variable* v : scopes.back().vars()) born(v);
    if (auto it = lambdas.find(index); it != lambdas.end()) lambdaEnter(index, it->second);

    const Type result = p->Funcs[index].Result;
    if (p->Funcs[index].Lambda) {
        if (auto err = lambdaArrow(index, d)) return err;
    } else if (d->Arrow && d->Result == nullptr && d->Body != nullptr && d->Body->Stmts.size() == 1) {
        // An arrow body without a result type is compiled as a plain statement, which would lose
        // its value, so an expression that gives one is refused with the type to write. If the
        // type of a call can't be inferred, the error isn't raised here and the call goes on to
        // block.
        if (const auto* es = ast::As<ast::ExprStmt>(d->Body->Stmts[0])) {
            const ast::Expr* x = es->X;
            inferred i = infer(x);
            const bool isCall =
                ast::Is<ast::Call>(x) || ast::Is<ast::CallValue>(x) || ast::Is<ast::MethodCall>(x);
            if (i.err && !isCall) return i.err;
            if (!i.err && i.t != NoValue) {
                return Errorf(ast::Start(x),
                              "%s gives %s here: write its result type, fn %s(...): %s => ...",
                              d->Name, An(i.t), d->Name, i.t);
            }
        }
    }
    if (d->Body == nullptr) Faultf("the function %s has no body", d->Name);
    if (auto err = block(d->Body)) return err;
    // Reaching the end is a valid return when there is no result, so the scopes are dropped from
    // the innermost out and a RET is added. With a result, the body must return by itself, and no
    // RET is emitted here.
    if (result == NoValue) {
        for (size_t j = scopes.size(); j > 0; j--) dropScope(j - 1, false);
        emit(RET, 0, 0);
    } else if (!returns(d->Body->Stmts)) {
        return Errorf(d->Pos, "%s must return %s, but it can reach its end without a return",
                      d->Name, An(result));
    }
    // This can be read only now, because nested blocks may raise the maximum while the body is
    // compiled.
    p->Funcs[index].Slots = maxSlots;
    return {};
}

// The value is computed first, while the variables it may use are still alive. Then the tries are
// left, the walks' copies freed and the scopes dropped, each from the innermost out, and RET comes
// last.
support::Error gen::returnStmt(const ast::ReturnStmt* s) {
    if (fn < 0) return Errorf(s->Pos, "return can only be used inside a function");
    const Func& f = p->Funcs.at(fn);
    // Name and result are copied so that the code below doesn't depend on the reference f, should
    // the function list grow while the value is compiled.
    const std::string name = f.Name;
    const Type result = f.Result;
    if (result == NoValue && s->X != nullptr) {
        return Errorf(ast::Start(s->X),
                      "%s doesn't return a value (it has no return type), so return can't have one",
                      name);
    }
    if (result != NoValue && s->X == nullptr) {
        if (result.IsTuple()) {
            return Errorf(s->Pos, "%s must return %d values, %s: return a, b", name,
                          result.Obj()->Fields.size(), result);
        }
        return Errorf(s->Pos, "%s must return %s: write return and the value", name, An(result));
    }
    if (s->X != nullptr) {
        if (result.IsTuple()) {
            if (auto err = returnTuple(fn, s->X, result)) return err;
        } else {
            // A tuple literal is caught before value sees it, to explain how several results are
            // declared instead of reporting a type mismatch.
            if (ast::Is<ast::TupleLit>(s->X)) {
                return Errorf(ast::Start(s->X),
                              "%s returns one value, %s; to return several, its result is (%s, "
                              "...)",
                              name, result, result);
            }
            auto t = value(s->X, result);
            if (!t) return t.error();
            if (t.value() != result) {
                return Errorf(ast::Start(s->X), "%s returns %s, not %s", name, An(result),
                              An(t.value()));
            }
        }
    }
    for (size_t i = tries.size(); i > 0; i--) {
        if (auto err = leaveTry(i - 1)) return err;
    }
    for (size_t i = walks.size(); i > 0; i--) {
        // A negative copy means the walk has nothing to free. The list is only read: statements
        // after the return are still compiled inside the loop.
        if (walks[i - 1].copy >= 0) {
            emit(LOAD_INT, walks[i - 1].copy, 0, 0, "walk copy");
            emit(WALK_FREE);
        }
    }
    for (size_t j = scopes.size(); j > 0; j--) dropScope(j - 1, false);
    emit(RET, 0, resultWords(result));
    return {};
}

// Emits the arguments from left to right and then the CALL. withDefaults must give no more
// arguments than there are parameters, because the loop uses the same index for both.
support::Error gen::callFunc(const ast::Call* c, int64_t index) {
    refFunc(index, c->Pos, c->Name);
    auto args = withDefaults(index, c->Args, 0, c->Pos, p->Funcs.at(index).Name);
    if (!args) return args.error();
    for (size_t i = 0; i < args->size(); i++) {
        const ast::Expr* arg = (*args)[i];
        // Looked up again on each round rather than held as a reference across value, which
        // compiles arbitrary expressions.
        const Type want = p->Funcs.at(index).Params[i];
        auto t = value(arg, want);
        if (!t) return t.error();
        if (t.value() != want) {
            const Func& g = p->Funcs.at(index);
            return Errorf(ast::Start(arg), "argument %s of %s must be %s, got %s", g.ParamNames[i],
                          g.Name, An(want), t.value());
        }
    }
    emit(CALL, index, at(c->Pos));
    return {};
}

// Gives the index of the module that e names, or -1 if it names none. An identifier goes through
// two tables, from name to import and from the import's path to the index. With record false it
// can be used as a mere question, as methodOfType does.
int gen::moduleOf(const ast::Expr* e, bool record) {
    const module& m = cur();
    if (const auto* r = ast::As<ast::ModuleRef>(e)) {
        auto it = m.Imports.find(r->Path);
        return it == m.Imports.end() ? -1 : it->second;
    }
    const auto* id = ast::As<ast::Ident>(e);
    // A variable hides an import of the same name, so the dot after it then reads the variable.
    if (id == nullptr || lookup(id->Name) != nullptr) return -1;
    auto imp = m.names.find(id->Name);
    if (imp == m.names.end()) return -1;
    auto it = m.Imports.find(imp->second->Path);
    if (it == m.Imports.end()) return -1;
    if (record) refFile(it->second, id->Pos, id->Name);
    return it->second;
}

// A locked value is pushed as a constant, while a variable is loaded from its global slot. A name
// that exists but isn't pub gets its own message, showing the declaration that would make it
// usable.
support::Result<Type> gen::moduleVar(int m, const ast::Field* f) {
    const module& from = (*mods)[m];
    const std::string& name = f->Name;
    if (auto it = from.consts.find(name); it != from.consts.end()) {
        if (it->second.pub) {
            pushConst(it->second);
            return it->second.typ;
        }
        return Errorf(f->Pos,
                      "%s in %s is not pub; to use it here, declare it there as pub lock %s: %s = "
                      "...",
                      name, from.Name, name, it->second.typ);
    }
    if (const variable* v = from.vars.find(name)) {
        if (from.pubVars.contains(name)) {
            const bool counted = v->typ.Counted();
            // The type goes with the load only if it is counted; otherwise Type(0) takes its
            // place.
            emit(LOAD_GLOBAL, v->slot, v->typ.Words(), counted ? v->typ : Type(0),
                 from.Name + ": " + name);
            return v->typ;
        }
        return Errorf(f->Pos,
                      "%s in %s is not pub; to use it here, declare it there as pub %s: %s = ...",
                      name, from.Name, name, v->typ);
    }
    if (from.funcs.contains(name)) {
        return Errorf(f->Pos, "%s in %s is a function; call it: %s(...)", name, from.Name, name);
    }
    return Errorf(f->Pos, "%s has no pub variable or function %s", from.Name, name);
}

// Tries the name as an obj type first, then as a function; variables are looked up just to give a
// clearer error.
support::Result<Type> gen::moduleCall(int m, const ast::MethodCall* c, bool asStmt) {
    const module& from = (*mods)[m];
    const std::string& name = c->Name;
    if (auto it = from.objs.find(name); it != from.objs.end()) {
        if (!it->second.Obj()->Pub) {
            return Errorf(c->Pos,
                          "obj %s in %s is not pub; to use it here, declare it there as pub obj %s",
                          name, from.Name, name);
        }
        if (asStmt) return Errorf(c->Pos, "the %s made here is not used", it->second.Obj()->Name);
        return construct(it->second, c->Args, c->Pos);
    }
    if (auto it = from.funcs.find(name); it != from.funcs.end()) {
        const int64_t index = it->second;
        if (!funcPub.at(index)) {
            return Errorf(c->Pos,
                          "%s in %s is not pub; to use it here, define it there as pub fn %s(...)",
                          name, from.Name, name);
        }
        const Type result = p->Funcs.at(index).Result;
        // Checked before callFunc, so no code is emitted for a call whose missing value is needed.
        if (!asStmt && result == NoValue) {
            return Errorf(c->Pos, "%s does not return a value", p->Funcs.at(index).Name);
        }
        // The call as the callee's module would write it: its name, the arguments, the position.
        ast::Call call;
        // This node lives on the stack and is gone after this block, so callFunc may use it but
        // must not keep its address. The argument nodes still belong to the original tree.
        call.Name = name;
        call.Args = c->Args;
        call.Pos = c->Pos;
        if (auto err = callFunc(&call, index)) return err;
        // A statement has no use for the result, so its words are dropped again; otherwise they
        // would stay on the stack.
        if (asStmt && result != NoValue) {
            emit(DROP, result.Words(), 0, result.Counted() ? result : Type(0));
        }
        return result;
    }
    if (from.vars.find(name) != nullptr) {
        return Errorf(c->Pos, "%s in %s is a variable, not a function", name, from.Name);
    }
    return Errorf(c->Pos, "%s has no pub function %s", from.Name, name);
}

}  // namespace mivo::ir
