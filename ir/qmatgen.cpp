// qmat(...): a matrix of model weights from a buffer's bytes, or an empty matrix of float32s
// that rows are added to. The matrix is the obj qmatrix of qmat.mivo; its methods are called
// as those of any library obj.
#include <string_view>

#include "ir/domains.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

constexpr std::string_view kQmatModule = "qmat.mivo";

struct qmatArg {
    std::string_view what;
    Type type;
};

}  // namespace

bool IsQmat(gen& g, Type t) {
    if (!t.IsObj()) return false;
    auto it = g.internal.find(std::string(kQmatModule));
    if (it == g.internal.end()) return false;
    const module& m = (*g.mods)[it->second];
    auto o = m.objs.find("qmatrix");
    return o != m.objs.end() && o->second == t;
}

support::Result<Type> QmatCall(gen& g, const ast::Call* c) {
    static const qmatArg made[] = {{"the bytes", TypeBuffer},
                                   {"the ggml type", TypeInt},
                                   {"the rows", TypeInt},
                                   {"the columns", TypeInt}};
    static const qmatArg emptied[] = {{"the columns", TypeInt}};
    const size_t n = c->Args.size();
    if (n != 4 && n != 1) {
        return Errorf(c->Pos,
                      "qmat expects 4 arguments (the bytes, the ggml type, rows, columns), or 1 "
                      "(the columns of an empty matrix of float32s), got %d",
                      n);
    }
    const qmatArg* args = n == 4 ? made : emptied;
    const module& m = g.internalMod(std::string(kQmatModule));
    const Type result = m.objs.at("qmatrix");

    // The arguments are worked out before the shield, so that an error of the program's own
    // code in them keeps its own line.
    g.openScope();
    std::vector<variable*> held;
    for (size_t i = 0; i < n; i++) {
        const ast::Expr* arg = c->Args[i];
        auto t = g.value(arg, args[i].type);
        if (!t) {
            g.closeScope();
            return t;
        }
        if (t.value() != args[i].type) {
            g.closeScope();
            return Errorf(ast::Start(arg), "%s of qmat must be %s, got %s", args[i].what,
                          An(args[i].type), An(t.value()));
        }
        variable* v = g.ownVar(g.scopes.back(), support::Format(" argument %d", i + 1),
                               args[i].type, ast::Start(arg));
        g.store(v, false);
        held.push_back(v);
    }
    auto err = g.shield(c->Pos, [&]() -> support::Error {
        for (variable* v : held) g.load(v);
        g.callInternal(std::string(kQmatModule), n == 4 ? "make" : "empty", c->Pos);
        return {};
    });
    g.closeScope();
    if (err) return err;
    return result;
}

// show(m) of qmat.mivo in place of the obj's own display, for print and text parts.
void QmatShow(gen& g, lexer::Pos pos) {
    g.callInternal(std::string(kQmatModule), "show", pos);
}

}  // namespace mivo::ir
