// Traits: their declarations and methods, the check of every obj against the traits it claims
// (with the methods a trait's own code gives it), and calls on trait values.
#include <map>

#include "ir/calls.h"
#include "ir/startup.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

// Takes a trait from its declaration to the calls made on it. declareTrait registers the name,
// traitMethods fills in signatures, defaults and the functions for methods with a body, and
// checkTraits then compares each claiming obj with them and adds it to the trait's Impls. A call
// on a trait value is lowered to CALL_TRAIT with the method's position in the trait, so that
// position is shared by Methods and by the stored defaults. The steps need this order: each one
// looks up what an earlier one stored. The function here words the method list for error messages.
std::string traitMethodList(const Trait& t) {
    const auto& ms = t.Methods;
    if (ms.empty()) return "it has no methods";
    std::string out = "it has ";
    for (size_t k = 0; k < ms.size(); k++) {
        // The last name is joined with "and", the earlier ones with commas: three methods read,
        // write and close give "it has read, write and close".
        if (k > 0) out += k + 1 == ms.size() ? " and " : ", ";
        out += ms[k].Name;
    }
    return out;
}

// Registers only the name and where it stands; Methods stays empty until traitMethods runs. Every
// refusal comes before RegisterTrait, so a rejected declaration leaves no trait behind.
support::Error gen::declareTrait(const ast::TraitDecl* d) {
    module& m = cur();
    const std::string& name = d->Name;
    if (Startup().IsReserved(name)) {
        return Errorf(d->Pos, "%s is a built-in name and cannot be a trait", name);
    }
    if (Startup().Basic(name) != NoType) return Errorf(d->Pos, "%s is a built-in type", name);
    // objPos holds the positions of obj types and traits alike, so the traits map is asked which
    // of the two took the name.
    if (auto it = m.objPos.find(name); it != m.objPos.end()) {
        if (m.traits.contains(name)) {
            return Errorf(d->Pos, "trait %s is already declared at %s", name, it->second);
        }
        return Errorf(d->Pos, "%s is already an obj type (declared at %s)", name, it->second);
    }
    if (auto it = m.names.find(name); it != m.names.end()) {
        return Errorf(d->Pos, "%s is an imported file (import at %s) and cannot be a trait", name,
                      it->second->Pos);
    }
    auto t = std::make_unique<Trait>();
    // Outside the main module the name gets the module's base name in front, which is how messages
    // show it. The maps below keep the bare name, as lookups are made per module.
    t->Name = mod == mainModule() ? name : moduleBase(m.Name) + "." + name;
    t->Pub = d->Pub;
    t->File = mod;
    t->Pos = d->Pos;
    const Type tt = RegisterTrait(std::move(t));
    m.traits[name] = tt;
    m.objPos[name] = d->Pos;
    return {};
}

// Fills the trait that declareTrait registered; without that entry the lookup in traits fails.
// Methods are added one by one, so a method's position is its place in the source.
support::Error gen::traitMethods(const ast::TraitDecl* d) {
    const Type tt = cur().traits.at(d->Name);
    Trait* t = tt.Trait();
    traitDefaultsT& defs = traitDefaults[tt];
    // Remembers the trait's module, because a default is evaluated there and not in the module of
    // the call.
    defs.mod = mod;
    for (const ast::FuncDecl* md : d->Methods) {
        // Methods holds only the ones handled so far, so the position found is that of the first
        // of the two.
        for (const TraitMethod& seen : t->Methods) {
            if (seen.Name == md->Name) {
                return Errorf(md->Pos, "%s appears twice in trait %s (first at %s)", md->Name,
                              d->Name, seen.Pos);
            }
        }
        if (md->Name == "init") {
            return Errorf(md->Pos,
                          "init can't be in a trait: a trait says what an object can do once it "
                          "is made");
        }
        TraitMethod m;
        m.Name = md->Name;
        m.Pos = md->Pos;
        for (const ast::Param& prm : md->Params) {
            if (prm.Name == "self") {
                return Errorf(prm.Pos,
                              "self is given to every method by itself; don't list it as a "
                              "parameter");
            }
            auto pt = resolveType(prm.Type);
            if (!pt) return pt.error();
            m.Params.push_back(pt.value());
            m.ParamNames.push_back(prm.Name);
        }
        if (md->Result != nullptr) {
            auto rt = resolveType(md->Result);
            if (!rt) return rt.error();
            m.Result = rt.value();
        }
        // The defaults are checked as a function's are, under an index no function has.
        const int64_t scratch = -1 - static_cast<int64_t>(t->Methods.size());
        if (auto err = paramDefaults(scratch, md->Params, m.Params, 0)) return err;
        std::vector<fixedArg> fixed;
        // The defaults are taken out of the shared map at once, because the scratch index comes
        // back: the first method of every trait uses -1, the second -2.
        if (auto it = defaults.find(scratch); it != defaults.end()) {
            fixed = std::move(it->second);
            defaults.erase(it);
            // An empty text stands for a parameter without a default, which keeps the texts in
            // step with the parameters.
            for (const fixedArg& a : fixed) m.Defaults.push_back(a.src ? a.text : "");
        }
        // Added even when empty, so that defs.methods has one entry for each method and can be
        // indexed by the method's position.
        defs.methods.push_back(std::move(fixed));

        // A method with a body also becomes an ordinary function with the trait value as its first
        // parameter. For parameters (int, str) the function takes the trait, an int and a str.
        if (md->Body != nullptr) {
            Func f;
            f.Name = (mod == mainModule() ? d->Name : moduleBase(cur().Name) + "." + d->Name) +
                     "." + md->Name;
            f.Params.push_back(tt);
            f.ParamNames.push_back("self");
            f.Params.insert(f.Params.end(), m.Params.begin(), m.Params.end());
            f.ParamNames.insert(f.ParamNames.end(), m.ParamNames.begin(), m.ParamNames.end());
            f.Result = m.Result;
            // The index is read before the function is appended. The defaults are stored under it
            // with an offset of 1, since parameter 0 is self.
            const auto index = static_cast<int64_t>(p->Funcs.size());
            if (auto err = paramDefaults(index, md->Params, f.Params, 1)) return err;
            // Funcs, funcPos, funcMod, funcPub and decls are indexed alike, so each has to get
            // exactly one entry here.
            p->Funcs.push_back(std::move(f));
            funcPos.push_back(md->Pos);
            funcMod.push_back(mod);
            funcPub.push_back(t->Pub);
            decls.push_back(md);
            methodOf[index] = tt;
            // Stored one higher than the index, so that 0 means the trait gives no code; function
            // 0 is stored as 1.
            m.Code = index + 1;
        }
        t->Methods.push_back(std::move(m));
        // A method with code is recorded as a function when its body compiles.
        if (md->Body == nullptr) refTraitMethod(tt, t->Methods.size() - 1, md->Pos);
    }
    // Recorded once the methods are known, so that the hover text lists them.
    refType(tt, d->Pos, d->Name);
    return {};
}

namespace {

// The text of a method's default for one parameter; empty when it has none.
std::string defaultText(const std::unordered_map<int64_t, std::vector<fixedArg>>& defaults,
                        int64_t index, size_t param) {
    auto it = defaults.find(index);
    // No entry for the function, a parameter beyond the stored ones and a parameter without a
    // source all count as no default.
    if (it == defaults.end() || param >= it->second.size() || !it->second[param].src) return "";
    return it->second[param].text;
}

}  // namespace

// Works in two passes. The first gives the obj the trait methods that have code and that it does
// not write itself; the second checks that every method of every trait is there and has the right
// signature. With one pass, a method that a later trait supplies would be reported missing for an
// earlier trait that only asks for it.
support::Error gen::checkTraits(const ast::ObjDecl* d) {
    const Type ot = cur().objs.at(d->Name);
    Obj* o = ot.Obj();
    const std::string& name = d->Name;
    auto hasField = [&](const std::string& n) {
        for (const ObjField& f : o->Fields) {
            if (f.Name == n) return true;
        }
        return false;
    };
    // A copy of the obj's own methods, made before any are added. Looking in o->Methods instead
    // would take a method given by the first trait for the obj's own and miss the clash with the
    // second.
    std::map<std::string, int64_t> own(o->Methods.begin(), o->Methods.end());
    std::map<std::string, Type> givenBy;
    for (size_t k = 0; k < o->Traits.size(); k++) {
        const Type tt = o->Traits[k];
        const Trait* t = tt.Trait();
        const lexer::Pos at = d->Traits.at(k)->Pos;
        for (const TraitMethod& m : t->Methods) {
            // The obj's own method wins over the trait's code, which also settles a clash between
            // two traits.
            if (m.Code == 0 || own.contains(m.Name)) continue;
            if (auto it = givenBy.find(m.Name); it != givenBy.end()) {
                return Errorf(at, "%s is %s and %s, which both give %s: write %s's own %s", name,
                              An(it->second), An(tt), m.Name, name, m.Signature());
            }
            if (hasField(m.Name)) {
                return Errorf(at, "%s is %s, which gives it the method %s, and it has a field %s",
                              name, An(tt), m.Name, m.Name);
            }
            o->Methods[m.Name] = m.Code - 1;
            givenBy.emplace(m.Name, tt);
        }
    }
    for (size_t k = 0; k < o->Traits.size(); k++) {
        const Type tt = o->Traits[k];
        Trait* t = tt.Trait();
        const lexer::Pos at = d->Traits.at(k)->Pos;
        for (const TraitMethod& m : t->Methods) {
            auto it = o->Methods.find(m.Name);
            if (it == o->Methods.end()) {
                if (hasField(m.Name)) {
                    return Errorf(at, "%s is %s, so it needs the method %s (it has a field %s)",
                                  name, An(tt), m.Signature(), m.Name);
                }
                return Errorf(at, "%s is %s, so it needs the method %s", name, An(tt),
                              m.Signature());
            }
            const int64_t index = it->second;
            // The trait's own code fits its signature by construction, so there is nothing to
            // compare. The test for 0 keeps methods without code out of this shortcut.
            if (m.Code != 0 && index == m.Code - 1) continue;
            const Func& f = p->Funcs.at(index);
            // The function has self in front, so a trait method with one parameter needs a
            // function with two. Comparing the sizes first keeps the index j + 1 below within
            // range.
            bool same = f.Result == m.Result && f.Params.size() == m.Params.size() + 1;
            for (size_t j = 0; same && j < m.Params.size(); j++) {
                same = f.Params[j + 1] == m.Params[j];
            }
            for (size_t j = 0; same && j < m.Defaults.size(); j++) {
                // Defaults are compared by their text: a trait's default 10 is not met by a method
                // without one, whose text is empty.
                same = defaultText(defaults, index, j + 1) == m.Defaults[j];
            }
            if (!same) {
                return Errorf(funcPos.at(index),
                              "%s is %s, so its method %s must be %s, as the trait says", name,
                              An(tt), m.Name, m.Signature());
            }
        }
        // Reached only when all of this trait's methods fit, so an obj that fails is not listed
        // for it.
        t->Impls.push_back(ot);
    }
    return {};
}

// Finds the method's position, completes the arguments from the defaults, then emits the receiver,
// the arguments and CALL_TRAIT. The count is checked before any of that code is emitted.
static support::Result<Type> lowerTraitMethod(gen& g, const ast::MethodCall* c, Type tt, Type,
                                              bool asStmt) {
    const Trait* t = tt.Trait();
    int64_t mi = -1;
    for (size_t k = 0; k < t->Methods.size(); k++) {
        if (t->Methods[k].Name == c->Name) mi = static_cast<int64_t>(k);
    }
    if (mi < 0) {
        return Errorf(c->Pos, "%s has no method %s (%s)", An(t->Name), c->Name,
                      traitMethodList(*t));
    }
    g.refTraitMethod(tt, static_cast<size_t>(mi), c->Pos);
    const TraitMethod& m = t->Methods[mi];
    const std::string name = t->Name + "." + m.Name;
    if (!asStmt && m.Result == NoValue) return Errorf(c->Pos, "%s does not return a value", name);
    std::vector<const ast::Expr*> args(c->Args.begin(), c->Args.end());
    const size_t n = m.Params.size();
    if (args.size() < n) {
        traitDefaultsT& defs = g.traitDefaults[tt];
        std::vector<fixedArg>& fixed = defs.methods.at(mi);
        // Appends defaults until the list is full or a parameter has none. With parameters a, b =
        // 2 and c = 3, a call with one argument gets 2 and 3 added; a call with none stops at a
        // and fails the count below.
        while (args.size() < n && args.size() < fixed.size() && fixed[args.size()].src) {
            auto x = g.fixedValue(fixed[args.size()], defs.mod);
            if (!x) return x.error();
            args.push_back(x.value());
        }
    }
    if (args.size() != n) {
        // Counts back over the trailing defaults to word the range: in the same example 3 goes
        // down to 1, giving "1 to 3 arguments". The number got is taken from the call, since args
        // may have grown.
        size_t required = n;
        while (required > 0 && required <= m.Defaults.size() && !m.Defaults[required - 1].empty()) {
            required--;
        }
        if (required < n) {
            return Errorf(c->Pos, "%s expects %d to %d arguments, got %d", name, required, n,
                          c->Args.size());
        }
        return Errorf(c->Pos, "%s expects %d argument%s, got %d", name, n, n == 1 ? "" : "s",
                      c->Args.size());
    }
    auto r = g.value(c->X, NoType);
    if (!r) return r;
    for (size_t k = 0; k < n; k++) {
        auto vt = g.value(args[k], m.Params[k]);
        if (!vt) return vt;
        if (vt.value() != m.Params[k]) {
            return Errorf(ast::Start(args[k]), "argument %s of %s must be %s, got %s",
                          m.ParamNames[k], name, An(m.Params[k]), vt.value());
        }
    }
    g.emit(CALL_TRAIT, mi, g.at(c->Pos), tt);
    // A statement leaves its result unused, so it has to be taken off the stack again. DROP gets
    // its size in words, and the type only when the value is counted.
    if (asStmt && m.Result != NoValue) {
        g.emit(DROP, m.Result.Words(), 0, m.Result.Counted() ? m.Result : Type(0));
    }
    return m.Result;
}

// Both ways out are errors, since a trait value has no fields; a name that is a method gets a hint
// to call it.
support::Error gen::traitField(Type tt, const std::string& name, lexer::Pos pos,
                               const ast::Expr* x) {
    const Trait* t = tt.Trait();
    for (const TraitMethod& m : t->Methods) {
        if (m.Name == name) {
            return Errorf(pos, "%s is a method of %s; call it: %s.%s()", name, t->Name, describe(x),
                          name);
        }
    }
    return Errorf(pos, "%s is %s, a trait: only its methods can be used, not fields (%s)",
                  describe(x), An(t->Name), traitMethodList(*t));
}

namespace {

// The result of the trait's method of that name; a name it lacks is guessed a str.
inferred inferTraitMethod(gen&, const ast::MethodCall* c, Type t) {
    // Only reads the declared result; the arguments are checked when the call is lowered.
    for (const TraitMethod& tm : t.Trait()->Methods) {
        if (tm.Name == c->Name) return {tm.Result, false, {}};
    }
    return {TypeStr, false, {}};
}

constexpr BuiltinCall kTraitCalls[] = {
    {.recv = Receiver::Trait, .infer = inferTraitMethod, .lower = lowerTraitMethod},
};

}  // namespace

constinit const std::span<const BuiltinCall> TraitCalls = kTraitCalls;

}  // namespace mivo::ir
