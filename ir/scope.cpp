// Scopes, variables, slots and slot lifetimes; type expressions; navigation references.
#include <algorithm>

#include "ir/domains.h"
#include "ir/startup.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

// Looks in this scope only and gives null for an unknown name; gen::lookup does the walk over the
// enclosing scopes.
variable* scope::find(std::string_view name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
}

// Each variable goes into both order_, which keeps the order of declaration, and byName_. remove
// relies on the two agreeing. A second variable with the same name would take over the byName_
// entry while both stayed in order_, so callers must rule out duplicates first, as newVar does
// through checkName.
void scope::add(variable* v) {
    order_.push_back(v);
    byName_[v->name] = v;
}

bool scope::remove(std::string_view name) {
    auto it = byName_.find(name);
    if (it == byName_.end()) return false;
    // The erase needs an iterator to a real element, which holds because add puts every variable
    // of byName_ into order_ too. It has to come before byName_.erase, which invalidates the
    // iterator that it->second is read through.
    order_.erase(std::find(order_.begin(), order_.end(), it->second));
    byName_.erase(it);
    return true;
}

// ---- Scopes and slots

void gen::openScope() {
    scopes.emplace_back();
    // scopes and marks grow and shrink together. The mark is the slot count at opening, so each
    // slot reserved later in this scope is numbered at or above it.
    marks.push_back(slots);
}

void gen::closeScope() {
    if (scopes.empty() || marks.empty()) Faultf("closing a scope when none is open");
    const int64_t m = marks.back();
    // Lifetimes end before the releases, so each DROP_VAR lies at or after the To it ends.
    diedFrom(m);
    dropScope(scopes.size() - 1, false);
    // The names must be noted before pop_back, while the scope still holds its variables. An entry
    // in ended keeps the position of the declaration, and newVar removes it when the name is
    // declared again.
    for (const variable* v : scopes.back().vars()) ended[v->name] = v->pos;
    // Gives the slot numbers back for the next scope to use. If slots was 4 at opening and a
    // two-word variable took 4 and 5, slots falls from 6 to 4 here, while maxSlots stays at 6 or
    // more.
    slots = m;
    scopes.pop_back();
    marks.pop_back();
}

// Emits one release for each counted variable of the scope and leaves the scope itself open, so
// closing it is a separate step. Variables whose type is not counted need no instruction.
void gen::dropScope(size_t index, bool atEnd) {
    for (const variable* v : scopes.at(index).vars()) {
        if (!v->typ.Counted()) continue;
        emit(DROP_VAR, v->slot, int64_t(atEnd ? DropVarSub::AtEnd : DropVarSub::InPlace), v->typ,
             v->name);
    }
}

// Hands out a run of consecutive slots and returns the first. With slots at 3, reserve(2) returns
// 3 and moves slots to 5. maxSlots keeps the highest count reached, since closeScope lowers slots
// again.
int64_t gen::reserve(int64_t words) {
    const int64_t slot = slots;
    slots += words;
    maxSlots = std::max(maxSlots, slots);
    return slot;
}

// Opens a lifetime record for a slot in the current function. From is the index of the next
// instruction to be emitted, so a caller that has just emitted the store starts the lifetime right
// after it. A To of -1 marks the record as still open until diedFrom fills it in.
void gen::bornSlot(int64_t slot) {
    Life life;
    life.Fn = fn;
    life.Slot = slot;
    life.From = static_cast<int64_t>(p->Code.size());
    life.To = -1;
    life.Level = tryLevel;
    p->Lives.push_back(life);
}

void gen::born(variable* v) {
    if (!v->typ.Counted()) return;
    bornSlot(v->slot);
    // The size is taken after the push, so life is one more than the index of the record: the
    // first record of the program gives 1. Variables that are not counted return above and get no
    // record.
    v->life = static_cast<int64_t>(p->Lives.size());
}

// Ends the open lifetimes of the current function at or above a slot. With open records for slots
// 2, 4 and 6, diedFrom(4) ends the last two at the next instruction and leaves slot 2 open.
void gen::diedFrom(int64_t slot) {
    const int64_t here = static_cast<int64_t>(p->Code.size());
    for (size_t i = p->Lives.size(); i > 0; i--) {
        Life& life = p->Lives[i - 1];
        // Walking backwards and stopping at the first record of another function relies on the
        // records of the current function lying together at the end of Lives.
        if (life.Fn != fn) break;
        // Records that already have an end are passed over. Slot numbers are reused, so without
        // the -1 test a later scope would move the end of an earlier variable that had the same
        // slot.
        if (life.To == -1 && life.Slot >= slot) life.To = here;
    }
}

// ---- Variables

support::Error gen::declare(const ast::VarDecl* d) {
    if (d->Lock) return lockDecl(d);
    // Checked before the type and the value are compiled, so a bad name is reported ahead of
    // errors in either. newVar runs the same check again for callers that come to it directly.
    if (auto err = checkName(d->Name, d->Pos)) return err;
    if (d->Type == nullptr) Faultf("the declaration of %s has no type", d->Name);
    auto t = resolveType(d->Type);
    if (!t) return t.error();
    // The variable does not exist yet while its own value compiles.
    if (auto err = valueOfType(d->Value, t.value(), d->Name)) return err;
    auto v = newVar(d->Name, t.value(), d->Pos);
    if (!v) return v.error();
    // The value compiled above is the first one in this slot, so nothing is replaced, and store
    // also opens the lifetime.
    store(v.value(), false);
    if (d->Pub) pubVars.insert(d->Name);
    return {};
}

// Returns an empty error when the name is free. The order of the tests decides which message a
// name with several clashes gets.
support::Error gen::checkName(const std::string& name, lexer::Pos pos) {
    if (name == "_") {
        return lexer::Errorf(pos, "_ drops a value (q: int, _ = f()): it can't be a variable");
    }
    if (Startup().IsReserved(name)) {
        return lexer::Errorf(pos, "%s is a built-in name and cannot be a variable", name);
    }
    module& m = cur();
    if (auto it = m.funcs.find(name); it != m.funcs.end()) {
        return lexer::Errorf(pos, "%s is a function (defined at %s) and cannot be a variable", name,
                             funcPos.at(it->second));
    }
    if (auto it = m.names.find(name); it != m.names.end()) {
        return lexer::Errorf(pos, "%s is an imported file (import at %s) and cannot be a variable",
                             name, it->second->Pos);
    }
    if (auto it = m.consts.find(name); it != m.consts.end()) {
        return lexer::Errorf(pos, "%s is already declared at %s (it is locked)", name,
                             it->second.pos);
    }
    if (m.objs.contains(name)) {
        return lexer::Errorf(pos, "%s is an obj type (declared at %s) and cannot be a variable",
                             name, m.objPos[name]);
    }
    // lookup searches every open scope, so an inner scope cannot declare a name that an outer one
    // still holds.
    if (const variable* v = lookup(name)) {
        return lexer::Errorf(pos, "%s is already declared at %s", name, v->pos);
    }
    return {};
}

support::Result<variable*> gen::newVar(const std::string& name, Type t, lexer::Pos pos) {
    if (auto err = checkName(name, pos)) return err;
    if (scopes.empty()) Faultf("declaring %s with no scope open", name);
    // The scope and the caller keep pointers to this element, so varStore must not move its
    // elements as it grows.
    variable& v = varStore.emplace_back();
    v.name = name;
    v.typ = t;
    v.slot = reserve(t.Words());
    v.pos = pos;
    scopes.back().add(&v);
    // The declaration is recorded as a reference to itself, with the same position for use and
    // definition.
    refVar(&v, pos);
    // An earlier variable of this name may have ended or been freed; the new one must not inherit
    // that state.
    ended.erase(name);
    freed.erase(name);
    if (fn == -1) globals[name] = pos;
    return &v;
}

// Goes from the innermost scope outwards, and gives null when no open scope has the name.
variable* gen::lookup(std::string_view name) const {
    for (size_t i = scopes.size(); i > 0; i--) {
        if (variable* v = scopes[i - 1].find(name)) return v;
    }
    return nullptr;
}

void gen::load(const variable* v) {
    const bool counted = v->typ.Counted();
    // The opcode depends on the width alone: a two-word type takes the STR form, others the INT
    // form. The type operand is 0 unless the type is counted.
    emit(v->typ.Words() == 2 ? LOAD_STR : LOAD_INT, v->slot, 0, counted ? v->typ : Type(0),
         v->name);
}

// Replaces is chosen only for a counted type that already holds a value; otherwise the store just
// fills the slot.
void gen::store(variable* v, bool replacing) {
    const bool counted = v->typ.Counted();
    emit(v->typ.Words() == 2 ? STORE_STR : STORE_INT, v->slot,
         int64_t(replacing && counted ? StoreSub::Replaces : StoreSub::Fills),
         counted ? v->typ : Type(0), v->name);
    // Must follow the emit, so that the lifetime starts after the store. A replacing store goes on
    // with the lifetime that is already open.
    if (!replacing) born(v);
}

// ---- Type expressions

namespace {

// The key flag changes the wording only in the default case, because the other reasons hold for
// keys and elements alike.
std::string_view elemReason(Type t, bool key) {
    switch (t) {
        case TypeError:
        case TypeFile:
        case TypeFolder:
            return "only simple values can";
        case TypeFloat:
            return "nan is not equal to itself, so it could never be found again";
        default:
            return key ? "lists and maps can change after being used as a key"
                       : "lists, maps and sets can change after being added";
    }
}

}  // namespace

support::Error setElemError(lexer::Pos pos, Type t) {
    return lexer::Errorf(pos,
                         "%s cannot be a set element (%s); elements can be int, byte, bool or str",
                         lexer::An(t), elemReason(t, false));
}

support::Error keyTypeError(lexer::Pos pos, Type t) {
    return lexer::Errorf(pos, "%s cannot be a map key (%s); keys can be int, byte, bool or str",
                         lexer::An(t), elemReason(t, true));
}

support::Result<Type> gen::resolveType(const ast::TypeExpr* t) {
    if (t == nullptr) Faultf("a missing type expression");
    // Known holds a type number plus one, so that 0 can mean none: 1 stands for type 0, and 18 for
    // type 17, the list of str.
    if (t->Known != 0) return Type(t->Known - 1);
    if (t->Tuple) return resolveTuple(t);
    if (t->Optional) return resolveOptional(t);
    if (t->Fn) {
        std::vector<Type> params;
        for (const ast::TypeExpr* param : t->Params) {
            auto pt = resolveType(param);
            if (!pt) return pt.error();
            params.push_back(pt.value());
        }
        // A function type written without a result keeps NoValue.
        Type result = NoValue;
        if (t->Result) {
            auto rt = resolveType(t->Result);
            if (!rt) return rt.error();
            result = rt.value();
        }
        return FuncOf(params, result);
    }
    // Sets and maps fill Elem too, so both must be tested before the plain Elem case below, which
    // would otherwise take them for lists.
    if (t->Set) {
        auto elem = resolveType(t->Elem);
        if (!elem) return elem.error();
        if (!elem->CanBeKey()) return setElemError(t->Elem->Pos, elem.value());
        return SetOf(elem.value());
    }
    if (t->Key) {
        // The key is checked before the value is looked at.
        auto k = resolveType(t->Key);
        if (!k) return k.error();
        if (!k->CanBeKey()) return keyTypeError(t->Key->Pos, k.value());
        auto v = resolveType(t->Elem);
        if (!v) return v.error();
        return MapOf(k.value(), v.value());
    }
    if (t->Elem) {
        auto elem = resolveType(t->Elem);
        if (!elem) return elem.error();
        return ListOf(elem.value());
    }
    module& m = cur();
    if (t->Module.empty() && completing(t->Pos)) return completeTypes();
    // Built-in types are tried before the imports and the module's own types, so a match here ends
    // the search.
    if (auto [bt, builtin] = BuiltinObj(*this, t); builtin) return bt;
    if (!t->Module.empty()) {
        auto imp = m.names.find(t->Module);
        if (imp == m.names.end() && NotYetBuilt(Pending::Type, t->String())) {
            return lexer::Errorf(t->Pos, "%s isn't available yet", t->String());
        }
        if (imp == m.names.end()) {
            return lexer::Errorf(t->Pos, "unknown type %s: %s is not an imported file", t->String(),
                                 t->Module);
        }
        auto idx = m.Imports.find(imp->second->Path);
        if (idx == m.Imports.end()) Faultf("the import %q has no module", imp->second->Path);
        refFile(idx->second, t->Pos, t->Module);
        // The type name starts after the module name and the dot: for a three-letter module at
        // column 5, that is column 5 + 3 + 1 = 9.
        const lexer::Pos namePos{t->Pos.Line,
                                 static_cast<int32_t>(t->Pos.Col + t->Module.size() + 1)};
        if (completing(namePos)) return completeModuleTypes(idx->second);
        const module& from = (*mods)[idx->second];
        // Only pub traits and objs can be used from another file. The reference is recorded after
        // that test, so a refused type leaves none.
        if (auto it = from.traits.find(t->Name); it != from.traits.end()) {
            if (it->second.Trait()->Pub) {
                refType(it->second, namePos, t->Name);
                return it->second;
            }
            return lexer::Errorf(t->Pos,
                                 "trait %s in %s is not pub; to use it here, declare it there as "
                                 "pub trait %s",
                                 t->Name, from.Name, t->Name);
        }
        if (auto it = from.objs.find(t->Name); it != from.objs.end()) {
            if (it->second.Obj()->Pub) {
                refType(it->second, namePos, t->Name);
                return it->second;
            }
            return lexer::Errorf(t->Pos,
                                 "obj %s in %s is not pub; to use it here, declare it there as "
                                 "pub obj %s",
                                 t->Name, from.Name, t->Name);
        }
        return lexer::Errorf(t->Pos, "%s has no obj type or trait %s", from.Name, t->Name);
    }
    // Types of the module itself need no pub, and they are found before the basic names.
    if (auto it = m.objs.find(t->Name); it != m.objs.end()) {
        refType(it->second, t->Pos, t->Name);
        return it->second;
    }
    if (auto it = m.traits.find(t->Name); it != m.traits.end()) {
        refType(it->second, t->Pos, t->Name);
        return it->second;
    }
    if (Type basic = Startup().Basic(t->Name); basic != NoType) return basic;
    if (NotYetBuilt(Pending::Type, t->Name)) {
        return lexer::Errorf(t->Pos, "%s isn't available yet", t->Name);
    }
    return lexer::Errorf(t->Pos,
                         "unknown type %q (known types: int, float, byte, bool, str, error, file, "
                         "json, date, time, datetime, buffer, tcp, lists like [int], maps like "
                         "{str: int}, obj types and traits)",
                         t->Name);
}

// ---- Navigation references

namespace {

// Names that a reference may carry: ASCII letters, digits and "_" (a "." counts as "_"), not
// starting with a digit.
bool referable(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

void gen::ref(lexer::Pos use, std::string_view name, int64_t defFile, lexer::Pos def,
              std::string info) {
    // A Line of 0 means there is no place in the source to point from.
    if (!keepsListing || inLibrary() || use.Line == 0 || !referable(name)) return;
    // Definitions in internal modules are not given as targets. The test for a negative defFile
    // comes first because -1 cannot index mods.
    if (defFile >= 0 && (*mods)[defFile].Internal) defFile = -1;
    Ref r;
    r.File = mod;
    r.Pos = use;
    r.Len = static_cast<int64_t>(name.size());  // ASCII only, so bytes are code points
    r.DefFile = defFile;
    r.Def = def;
    r.Info = std::move(info);
    p->Refs.push_back(std::move(r));
}

void gen::refVar(const variable* v, lexer::Pos use) {
    // Names with a space are made by the compiler, such as " argument 1" in heldCall. ref would
    // refuse them as well; leaving here saves building the text.
    if (!keepsListing || inLibrary() || v->name.find(' ') != std::string::npos) return;
    ref(use, v->name, v->pos.Line == 0 ? -1 : mod, v->pos,
        support::Format("%s: %s", v->name, v->typ));
}

void gen::refFile(int m, lexer::Pos use, std::string_view name) {
    if (!keepsListing || inLibrary()) return;
    ref(use, name, m, {1, 1}, support::Format("import %q", (*mods)[m].Name));
}

}  // namespace mivo::ir
