// Parameter defaults: what a default may be, fixing each one to a literal once the locked
// values it names are known, filling the missing arguments of calls, and the parameter texts
// that editors show.
#include <cstring>
#include <map>

#include "floatfmt/floatfmt.h"
#include "ir/gen.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

// Names, number and str literals, and operators over them: what folding may turn into a value.
bool fixedForm(const ast::Expr* e) {
    // Looks at the shape only. A name passes whatever it stands for, and constValue decides later
    // whether its value is known: n + 1 passes here, while a call such as f(1) does not.
    switch (e->Kind) {
        case ast::NodeKind::Ident:
        case ast::NodeKind::IntLit:
        case ast::NodeKind::FloatLit:
        case ast::NodeKind::StringLit:
            return true;
        case ast::NodeKind::Unary:
            return fixedForm(ast::As<ast::Unary>(e)->X);
        case ast::NodeKind::Binary: {
            const auto* b = ast::As<ast::Binary>(e);
            return fixedForm(b->X) && fixedForm(b->Y);
        }
        default:
            return false;
    }
}

// Builds the text that paramText shows, from the tree as written and before any folding, so a
// locked value keeps its name.
std::string exprText(const ast::Expr* e) {
    switch (e->Kind) {
        case ast::NodeKind::IntLit:
            return std::to_string(ast::As<ast::IntLit>(e)->Value);
        case ast::NodeKind::FloatLit:
            return floatfmt::Format(ast::As<ast::FloatLit>(e)->Value);
        case ast::NodeKind::StringLit:
            return support::Quote(ast::As<ast::StringLit>(e)->Value);
        case ast::NodeKind::Ident:
            return ast::As<ast::Ident>(e)->Name;
        // The elements need no text: defaultForm refuses a list, map or set literal that is not
        // empty, so such a text is never stored in defaults.
        case ast::NodeKind::ListLit:
            return "[]";
        case ast::NodeKind::MapLit:
        case ast::NodeKind::SetLit:
            return "{}";
        case ast::NodeKind::Unary: {
            const auto* u = ast::As<ast::Unary>(e);
            return u->Op.str() + exprText(u->X);
        }
        case ast::NodeKind::Binary: {
            const auto* b = ast::As<ast::Binary>(e);
            return exprText(b->X) + " " + b->Op.str() + " " + exprText(b->Y);
        }
        default:
            return "...";
    }
}

// Both literal kinds are tried, since empty braces fit a map as well as a set.
bool emptyHashed(const ast::Expr* e) {
    if (const auto* m = ast::As<ast::MapLit>(e)) return m->Keys.empty();
    if (const auto* s = ast::As<ast::SetLit>(e)) return s->Elems.empty();
    return false;
}

}  // namespace

// Records the defaults of function index. The list has a slot for each parameter of the function,
// the leading ones included, and a null src marks a slot without a default. With leading 1 and
// parameters (a, b = 2) it has 3 slots, and only slot 2 is filled.
support::Error gen::paramDefaults(int64_t index, const std::vector<ast::Param>& params,
                                  const std::vector<Type>& types, size_t leading) {
    std::vector<fixedArg> list;
    const ast::Param* last = nullptr;
    for (size_t i = 0; i < params.size(); i++) {
        const ast::Param& prm = params[i];
        if (prm.Default == nullptr) {
            // withDefaults fills missing arguments from the end, which works only if no parameter
            // without a default follows one that has it.
            if (last != nullptr) {
                return Errorf(prm.Pos,
                              "parameters with defaults come last: %s has none, and %s before it "
                              "has one (move %s after %s, or give %s a default too)",
                              prm.Name, last->Name, last->Name, prm.Name, prm.Name);
            }
            continue;
        }
        fixedArg a;
        a.src = prm.Default;
        a.prm = &prm;
        a.typ = types.at(leading + i);
        a.text = exprText(prm.Default);
        if (auto err = defaultForm(a)) return err;
        // Sized at the first default, so a function without defaults gets no entry at all;
        // withDefaults and paramText read a missing entry as no defaults.
        if (list.empty()) list.resize(leading + params.size());
        list[leading + i] = std::move(a);
        last = &prm;
    }
    if (!list.empty()) defaults[index] = std::move(list);
    return {};
}

// Checks the form before locked values are known. It sets a.x at once for nil, [] and {}, which
// need no folding; for the rest a.x stays null and fixedValue fills it in.
support::Error gen::defaultForm(fixedArg& a) {
    Type t = a.typ;
    const lexer::Pos at = ast::Start(a.src);
    if (t.IsOptional()) {
        if (const auto* id = ast::As<ast::Ident>(a.src); id && id->Name == "nil") {
            auto* nil = makeNode<ast::Ident>();
            nil->Name = madeName("nil");
            nil->Pos = at;
            a.x = nil;
            return {};
        }
        // Any default other than nil is judged by the element type, so ?int = 5 follows the rules
        // of int.
        t = t.Elem();
    }
    if ((t.IsList() && ast::Is<ast::ListLit>(a.src) &&
         ast::As<ast::ListLit>(a.src)->Elems.empty()) ||
        ((t.IsMap() || t.IsSet()) && emptyHashed(a.src))) {
        a.x = a.src;
        return {};
    }
    if (t != TypeInt && t != TypeByte && t != TypeBool && t != TypeStr && t != TypeFloat) {
        return Errorf(at,
                      "%s can't have this default: a default is a fixed number, bool or str, [] or "
                      "{}, or nil for an optional parameter (%s: ?%s = nil, then work it out "
                      "inside)",
                      An(t), a.prm->Name, t);
    }
    if (!fixedForm(a.src)) {
        return Errorf(at,
                      "%s's default must be a fixed value (a literal, a locked value, [] or {}); "
                      "to work it out when the function is called, make it %s: ?%s = nil and set "
                      "it inside",
                      a.prm->Name, a.prm->Name, t);
    }
    return {};
}

// Folds a default once and keeps the literal in a.x, so later calls return the same node. m is the
// module of the function that declares the parameter, because names in the default belong there
// and not to the caller's module.
support::Result<const ast::Expr*> gen::fixedValue(fixedArg& a, int m) {
    if (a.x != nullptr) return a.x;
    const int savedMod = mod;
    const std::string savedFile = file;
    mod = m;
    file = (*mods)[m].Name;
    const Type t = a.typ.IsOptional() ? a.typ.Elem() : a.typ;
    auto f = constValue(a.src, t);
    // Restored before the result is looked at, so the error returns below also leave the caller's
    // module and file in place.
    mod = savedMod;
    file = savedFile;
    const lexer::Pos at = ast::Start(a.src);
    if (!f) {
        const support::Error& err = f.error();
        const auto* e = err.As<lexer::Error>();
        // Only the error about a lock's value is reworded, since it would speak of a lock where
        // the user wrote a default. This test depends on the exact opening words of that message,
        // so the two must change together.
        if (e == nullptr || !e->Msg.starts_with("the value of a lock must be known")) return err;
        std::string tail = e->Msg;
        // Keeps the part after the last semicolon, without its leading blank: "a; b" becomes "b".
        // A message with no semicolon is kept whole.
        if (auto semi = tail.rfind(';'); semi != std::string::npos) {
            tail = tail.substr(semi + 1);
            if (!tail.empty() && tail[0] == ' ') tail.erase(0, 1);
        }
        return Errorf(e->Pos,
                      "%s's default must be a fixed value (a literal, a locked value, [] or {}); "
                      "%s",
                      a.prm->Name, tail);
    }
    if (f->t != t) {
        return Errorf(at, "the default of %s must be %s, got %s", a.prm->Name, An(t), An(f->t));
    }
    const constant& c = f->c;
    ast::Expr* x = nullptr;
    // The folded constant becomes a syntax node again, so a call compiles it like an argument that
    // was written out. Bools have no literal node and are made as the names true and false.
    if (t == TypeBool) {
        auto* id = makeNode<ast::Ident>();
        id->Name = madeName(c.num != 0 ? "true" : "false");
        id->Pos = at;
        x = id;
    } else if (t == TypeStr) {
        auto* s = makeNode<ast::StringLit>();
        s->Value = c.str;
        s->Pos = at;
        x = s;
    } else if (t == TypeFloat) {
        auto* fl = makeNode<ast::FloatLit>();
        double d = 0;
        static_assert(sizeof d == sizeof c.num);
        // A folded float travels as its bit pattern in the integer num, so the bits are copied and
        // not converted: 1.0 arrives as 4607182418800017408.
        std::memcpy(&d, &c.num, sizeof d);
        fl->Value = d;
        fl->Pos = at;
        // Only int and byte are left here, as defaultForm refused the other types.
        x = fl;
    } else {
        auto* n = makeNode<ast::IntLit>();
        n->Value = c.num;
        n->Pos = at;
        x = n;
    }
    a.x = x;
    return a.x;
}

// Folds every recorded default, so a bad one is reported even if no call leaves its argument out.
support::Error gen::resolveDefaults() {
    // In function index order, so the first error is the same on every run.
    std::map<int64_t, std::vector<fixedArg>*> order;
    for (auto& [index, list] : defaults) order[index] = &list;
    for (auto& [index, list] : order) {
        for (fixedArg& a : *list) {
            if (a.src == nullptr) continue;
            auto x = fixedValue(a, funcMod.at(index));
            if (!x) {
                // fixedValue has put the old module back, so it is set again here and stays set,
                // which leaves the error with the file that holds the default.
                mod = funcMod.at(index);
                file = (*mods)[mod].Name;
                return x.error();
            }
        }
    }
    return {};
}

// Returns the arguments to compile: those given, then the literals of the missing ones. args does
// not hold the leading parameters, so they are left out of the counts and the messages.
support::Result<std::vector<const ast::Expr*>> gen::withDefaults(
    int64_t index, const std::vector<ast::Expr*>& args, size_t leading, lexer::Pos pos,
    const std::string& name) {
    const Func& f = p->Funcs.at(index);
    const size_t n = f.Params.size() - leading;
    auto it = defaults.find(index);
    std::vector<fixedArg>* list = it == defaults.end() ? nullptr : &it->second;
    // Walks back over the parameters with defaults. With three parameters after the leading ones
    // and defaults on the last two, required goes from 3 to 1.
    size_t required = n;
    while (list != nullptr && required > 0 && (*list)[leading + required - 1].src != nullptr) {
        required--;
    }
    if (args.size() < required || args.size() > n) {
        if (required == n) {
            return Errorf(pos, "%s expects %d argument%s, got %d", name, n, n == 1 ? "" : "s",
                          args.size());
        }
        return Errorf(pos, "%s expects %d to %d arguments, got %d", name, required, n, args.size());
    }
    std::vector<const ast::Expr*> out(args.begin(), args.end());
    for (size_t i = args.size(); i < n; i++) {
        // list can't be null here: fewer than n arguments pass the check above only if required is
        // below n, which needs a list. fixedValue folds on demand, so this also works for a
        // default that is not resolved yet.
        auto x = fixedValue((*list)[leading + i], funcMod.at(index));
        if (!x) return x.error();
        out.push_back(x.value());
    }
    return out;
}

// param counts from the function's first parameter, leading ones included, unlike the argument
// positions in withDefaults.
std::string gen::paramText(int64_t index, size_t param) {
    const Func& f = p->Funcs.at(index);
    std::string text = support::Format("%s: %s", f.ParamNames.at(param), f.Params.at(param));
    if (auto it = defaults.find(index); it != defaults.end() && it->second.at(param).src) {
        text += " = " + it->second[param].text;
    }
    return text;
}

}  // namespace mivo::ir
