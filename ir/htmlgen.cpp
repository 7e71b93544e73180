// html.parse, html.load, html.make and the parser's test entries: calls into the library module
// html.mivo inside the shield; the renames of the node setters and the show functions that
// print and interpolation use for html values.
#include <vector>

#include "ir/calls.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

// Used both to look the module up and as the first argument of callInternal, so the obj and the
// functions come from the same library text.
constexpr const char* kHtml = "html.mivo";

// One module function: its argument types, the description messages print, its result and
// the library function it calls; NoType stands for html.
struct htmlFunc {
    // The name as a program writes it. It can differ from func: __fragment calls the library's
    // fragment.
    std::string_view name;
    std::vector<Type> args;
    std::string_view what;
    Type result;
    std::string_view func;
};

// Built at the first call and kept for the run, so the pointers htmlFuncNamed hands out into it
// stay valid.
const std::vector<htmlFunc>& htmlFuncs() {
    static const std::vector<htmlFunc> table = {
        {"parse", {TypeStr}, "the text", NoType, "parse"},
        {"load", {TypeFile}, "a file", NoType, "load"},
        {"make", {TypeStr}, "the element's name", NoType, "make"},
        {"__fragment", {TypeStr, TypeStr}, "the text and the context element", NoType, "fragment"},
        {"__tree", {NoType}, "an html", TypeStr, "tree"},
        {"__tokens",
         {TypeStr, TypeInt, TypeStr},
         "the text, the state and the last start tag",
         TypeStr,
         "tokens"},
    };
    return table;
}

const htmlFunc* htmlFuncNamed(std::string_view name) {
    for (const htmlFunc& f : htmlFuncs()) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

}  // namespace

// Goes through internalMod, while HtmlShow only looks at modules already in g.internal. A library
// text without htmlnode ends in Faultf, since no program source could cause that.
static Type htmlNode(gen& g) {
    module& m = g.internalMod(kHtml);
    auto it = m.objs.find("htmlnode");
    if (it == m.objs.end()) Faultf("html.mivo has no obj htmlnode");
    return it->second;
}

// Checks run from the name to the argument count to an unused result, and only then are arguments
// compiled, so a call refused by one of those checks emits no code for them.
static support::Result<Type> lowerHtml(gen& g, const ast::MethodCall* c, Type, Type, bool asStmt) {
    const htmlFunc* f = htmlFuncNamed(c->Name);
    if (f == nullptr) {
        return Errorf(c->Pos, "html has no function %s (it has parse, load and make)", c->Name);
    }
    // The node type is looked up just for rows that mention html in the result or an argument.
    // __tree gives a str but takes an html, so the loop over args is needed; __tokens has neither
    // and skips the lookup.
    Type node = NoType;
    bool needsNode = f->result == NoType;
    for (Type a : f->args) needsNode = needsNode || a == NoType;
    if (needsNode) node = htmlNode(g);
    const size_t n = c->Args.size();
    if (n != f->args.size()) {
        return Errorf(c->Pos, "html.%s expects %d argument%s (%s), got %d", c->Name, f->args.size(),
                      f->args.size() == 1 ? "" : "s", f->what, n);
    }
    if (asStmt) return Errorf(c->Pos, "the result of html.%s is not used", c->Name);
    const Type result = f->result == NoType ? node : f->result;
    auto err = g.shield(c->Pos, [&]() -> support::Error {
        for (size_t i = 0; i < n; i++) {
            const Type want = f->args[i] == NoType ? node : f->args[i];
            auto r = g.value(c->Args[i], want);
            if (!r) return r.error();
            // value is given the wanted type but may come back with another one, so the result is
            // compared exactly. For html.make with an int argument the error stands at that
            // argument and names the type found.
            if (r.value() != want) {
                return Errorf(ast::Start(c->Args[i]), "html.%s expects %s, got %s", c->Name,
                              f->what, An(r.value()));
            }
        }
        g.callInternal(kHtml, std::string(f->func), c->Pos);
        return {};
    });
    if (err) return err;
    return result;
}

// Names the library function that turns a value of type t into text: show for html, showlist for a
// list of html, showopt for an optional html. Empty means that t is none of these. It asks
// g.internal directly, so a gen without html.mivo gets the empty answer instead of a fault.
std::string HtmlShow(gen& g, Type t) {
    auto it = g.internal.find(kHtml);
    if (it == g.internal.end()) return "";
    module& m = (*g.mods)[it->second];
    auto o = m.objs.find("htmlnode");
    if (o == m.objs.end()) return "";
    const Type node = o->second;
    if (t == node) return "show";
    if (t == ListOf(node)) return "showlist";
    if (t.IsOptional() && t.Elem() == node) return "showopt";
    return "";
}

// Returns c itself when nothing applies, otherwise a renamed copy. Just calls with one argument on
// a plain html value qualify; a list or an optional fails the comparison with "show".
const ast::MethodCall* HtmlMethod(gen& g, const ast::MethodCall* c, Type recv) {
    if (HtmlShow(g, recv) != "show" || c->Args.size() != 1) return c;
    std::string name;
    if (c->Name == "text") name = "__settext";
    if (c->Name == "html") name = "__sethtml";
    // add is renamed for a str alone. With another argument type, or one that can't be inferred,
    // the call keeps its name and is handled as an ordinary add.
    if (c->Name == "add") {
        inferred i = g.infer(c->Args[0]);
        if (!i.err && i.t == TypeStr) name = "__addtext";
    }
    if (name.empty()) return c;
    // The syntax tree is const here, so the new name goes on a copy. g.renamedCalls owns it on the
    // heap, and the returned pointer stays good as more calls are added.
    auto copy = std::make_unique<ast::MethodCall>(*c);
    copy->Name = name;
    g.renamedCalls.push_back(std::move(copy));
    return g.renamedCalls.back().get();
}

// Undoes the renames of HtmlMethod in messages, so that a program's author reads the method that
// was written. Null, errors of another class and messages without "html.__" pass through
// unchanged; that last test also keeps "argument text of" from being rewritten in unrelated
// messages.
support::Error htmlNames(support::Error err) {
    if (!err) return err;
    const auto* pe = dynamic_cast<const lexer::Error*>(err.get());
    if (pe == nullptr || pe->Msg.find("html.__") == std::string::npos) return err;
    std::string msg = pe->Msg;
    std::string out;
    // One pass: at each place, the first of the four texts that begins there is replaced.
    const std::pair<std::string_view, std::string_view> swaps[] = {
        {"html.__settext", "html.text(text)"},
        {"html.__sethtml", "html.html(text)"},
        {"html.__addtext", "html.add(text)"},
        {"argument text of", "the argument of"},
    };
    size_t i = 0;
    // "argument text of html.__settext" becomes "the argument of html.text(text)". After a match i
    // moves past the old text and the new text goes straight to out, so a replacement is not
    // scanned again.
    while (i < msg.size()) {
        bool done = false;
        for (const auto& [from, to] : swaps) {
            if (msg.compare(i, from.size(), from) == 0) {
                out.append(to);
                i += from.size();
                done = true;
                break;
            }
        }
        if (!done) out.push_back(msg[i++]);
    }
    // The message goes in as an argument, not as the format, so a percent sign in it stays as it
    // is. The position is that of the old error.
    return Errorf(pe->Pos, "%s", out);
}

namespace {

// Answers html whatever the function's name, which is why the functions that give a str have rows
// of their own in kHtmlCalls.
inferred inferHtml(gen& g, const ast::MethodCall*, Type) {
    return {htmlNode(g), false, {}};
}

constexpr BuiltinCall kHtmlCalls[] = {
    {.module = "html",
     .name = "__tree",
     .where = Where::ProgramOnly,
     .gives = TypeStr,
     .lower = lowerHtml},
    {.module = "html",
     .name = "__tokens",
     .where = Where::ProgramOnly,
     .gives = TypeStr,
     .lower = lowerHtml},
    {.module = "html", .where = Where::ProgramOnly, .infer = inferHtml, .lower = lowerHtml},
};

}  // namespace

// constinit makes the span ready before any dynamic initialization, so the start order of other
// files doesn't matter.
constinit const std::span<const BuiltinCall> HtmlCalls = kHtmlCalls;

}  // namespace mivo::ir
