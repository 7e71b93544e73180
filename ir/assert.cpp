// The assert statement: a condition checked when the program runs, failing with error 17 and a
// message that quotes the condition and, for a comparison, shows both sides.
#include "ir/gen.h"

namespace mivo::ir {

using lexer::Errorf;

namespace {

// Compiles an assert into a condition test, a jump past the failure code, and a FAIL instruction.
// For a comparison whose two sides can be typed, assertStmt stores each side in a temporary and
// builds a new comparison over those temporaries, so the test and the message read the same
// values. The message is put together as an interpolated string tree and compiled like any other
// expression. isComparison and isNilName help decide whether the sides get temporaries at all.
bool isComparison(const std::string& op) {
    return op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=";
}

// A comparison with nil or null is compiled as written, so its failure message quotes the
// condition without showing sides.
bool isNilName(const ast::Expr* e) {
    const auto* id = ast::As<ast::Ident>(e);
    return id != nullptr && (id->Name == "nil" || id->Name == "null");
}

}  // namespace

support::Error gen::assertStmt(const ast::AssertStmt* s) {
    openScope();
    // The work sits in a lambda so that its early returns still reach closeScope, on errors as
    // well as on success.
    support::Error err = [&]() -> support::Error {
        auto text = [&](std::string value) {
            auto* lit = makeNode<ast::StringLit>();
            lit->Value = std::move(value);
            lit->Pos = s->Pos;
            return lit;
        };
        const ast::Expr* cond = s->Cond;
        // The sides are worked out once, into temporaries, so that a failure can show them.
        std::vector<std::pair<variable*, ast::Ident*>> sides;
        const auto* bin = ast::As<ast::Binary>(s->Cond);
        if (bin != nullptr && isComparison(bin->Op) && !isNilName(bin->X) && !isNilName(bin->Y)) {
            const inferred left = infer(bin->X), right = infer(bin->Y);
            // A side that cannot be inferred is no error here: cond stays as written, and the
            // value call further down compiles it whole and reports what is wrong.
            if (!left.err && !right.err && left.t >= 0 && right.t >= 0 && !left.t.IsFunc() &&
                !right.t.IsFunc()) {
                // A literal takes the other side's type, as it does in any comparison, so
                // that a byte compares with 100.
                Type lt = left.t, rt = right.t;
                // For b == 100 with b a byte, only the right side is a literal, so rt becomes
                // byte. Two literals keep their own types.
                if (left.lit && !right.lit) lt = rt;
                if (right.lit && !left.lit) rt = lt;
                const std::pair<const ast::Expr*, Type> parts[] = {{bin->X, lt}, {bin->Y, rt}};
                const char* names[] = {"assert left", "assert right"};
                for (int k = 0; k < 2; k++) {
                    const auto [side, h] = parts[k];
                    auto got = value(side, h);
                    if (!got) return got.error();
                    if (got.value() != h) {
                        return Errorf(ast::Start(side), "%s is %s here, not %s", describe(side),
                                      lexer::An(got.value()), h);
                    }
                    variable* v = ownVar(scopes.back(), names[k], h, s->Pos);
                    // The left side is stored before the right side is compiled, which keeps the
                    // written order of evaluation.
                    store(v, false);
                    auto* id = makeNode<ast::Ident>();
                    id->Name = madeName(names[k]);
                    id->Pos = ast::Start(side);
                    // The variable is kept for its type, the identifier to stand in both the new
                    // comparison and the message.
                    sides.emplace_back(v, id);
                }
                auto* test = makeNode<ast::Binary>();
                test->Op = bin->Op;
                test->X = sides[0].second;
                test->Y = sides[1].second;
                test->Pos = bin->Pos;
                cond = test;
            }
        }
        auto t = value(cond, TypeBool);
        if (!t) return t.error();
        if (t.value() != TypeBool) {
            return Errorf(ast::Start(s->Cond),
                          "assert checks a condition, a bool; got %s (compare explicitly, e.g. "
                          "assert n > 0)",
                          t.value());
        }
        // If test lands at index 10, pass is at 11 and the false jump is pointed at 12, where the
        // message code begins.
        const int64_t test = emit(JUMP_IF_FALSE);
        const int64_t pass = emit(JUMP);
        p->Code[test].Arg = static_cast<int64_t>(p->Code.size());

        auto* msg = makeNode<ast::Interp>();
        msg->Pos = s->Pos;
        msg->Parts.push_back(text("assert failed: " + s->Text));
        if (s->Msg != nullptr) {
            const inferred m = inferFixed(s->Msg);
            if (m.err) return m.err;
            if (m.t != TypeStr) {
                return Errorf(ast::Start(s->Msg), "an assert's message is a str, got %s", m.t);
            }
            msg->Parts.push_back(text(": "));
            msg->Parts.push_back(s->Msg);
        }
        // Only == speaks of got and want; other comparisons say left and right. With no stored
        // sides the loop below adds nothing.
        const bool equal = bin != nullptr && bin->Op == "==";
        const char* labels[] = {equal ? "\n    got:  " : "\n    left:  ",
                                equal ? "\n    want: " : "\n    right: "};
        for (size_t k = 0; k < sides.size(); k++) {
            msg->Parts.push_back(text(labels[k]));
            // Quotes around a str make empty text and outer spaces visible.
            const bool quoted = sides[k].first->typ == TypeStr;
            if (quoted) msg->Parts.push_back(text("\""));
            msg->Parts.push_back(sides[k].second);
            if (quoted) msg->Parts.push_back(text("\""));
        }
        auto m = value(msg, TypeStr);
        if (!m) return m.error();
        emit(FAIL, at(s->Pos), 17);
        // Patched after FAIL is emitted, so a passing assert lands just behind it and never builds
        // the message.
        p->Code[pass].Arg = static_cast<int64_t>(p->Code.size());
        return {};
    }();
    closeScope();
    return err;
}

}  // namespace mivo::ir
