#include "parser/parser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "lexer/lexer.h"
#include "parser/internal.h"

namespace mivo::lexer {
void PrintTo(const Pos& p, std::ostream* os) {
    *os << p.String();
}
}  // namespace mivo::lexer

namespace mivo::parser {
namespace {

using namespace mivo::ast;

Program parse(const std::string& src) {
    auto toks = lexer::Tokenize(src);
    EXPECT_TRUE(toks.ok()) << toks.error().Message();
    if (!toks.ok()) return {};
    auto prog = Parse(*toks);
    EXPECT_TRUE(prog.ok()) << src << ": " << prog.error().Message();
    if (!prog.ok()) return Program();
    return std::move(prog).value();
}

// The error's text, "line:col: message", or "" when the parse succeeds.
std::string parseError(const std::string& src) {
    auto toks = lexer::Tokenize(src);
    EXPECT_TRUE(toks.ok()) << toks.error().Message();
    if (!toks.ok()) return {};
    auto prog = Parse(*toks);
    if (prog.ok()) return "";
    const lexer::Error* e = prog.error().As<lexer::Error>();
    EXPECT_NE(e, nullptr) << "not a positioned error";
    return prog.error().Message();
}

TEST(Shapes, ExpressionStatementsAreCalls) {
    Program p = parse("f()\nf()(1)\nx.m()\ndefer f()\ndefer g()(1)\ndefer c.close()\n");
    ASSERT_EQ(p.Stmts.size(), 6u);
    NodeKind want[] = {NodeKind::Call, NodeKind::CallValue, NodeKind::MethodCall};
    for (size_t i = 0; i < 3; i++) {
        auto* s = As<ExprStmt>(p.Stmts[i]);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->X->Kind, want[i]);
        auto* d = As<DeferStmt>(p.Stmts[i + 3]);
        ASSERT_NE(d, nullptr);
        auto* call = As<ExprStmt>(d->Call);
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->X->Kind, want[i]);
    }
}

TEST(Shapes, AssignTargets) {
    Program p = parse("x = 1\np.x = 1\nm[\"k\"] = v\nxs[] = 4\n");
    NodeKind want[] = {NodeKind::Ident, NodeKind::Field, NodeKind::Index, NodeKind::AppendSlot};
    ASSERT_EQ(p.Stmts.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        auto* a = As<Assign>(p.Stmts[i]);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->Target->Kind, want[i]);
        EXPECT_EQ(a->Pos, (lexer::Pos{static_cast<int32_t>(i + 1), 1}));
    }
}

TEST(Shapes, MultiAssignTargetsAreExactlyOneKind) {
    Program p = parse("a, _, p.x, n: int = f()\nb: str, _ = g()\n");
    auto* m = As<MultiAssign>(p.Stmts.at(0));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->Targets.size(), 4u);
    // a: an existing place
    EXPECT_TRUE(Is<Ident>(m->Targets[0]->X));
    EXPECT_EQ(m->Targets[0]->Type, nullptr);
    EXPECT_EQ(m->Targets[0]->Pos, (lexer::Pos{1, 1}));
    // _: the discard target, nothing else set
    EXPECT_EQ(m->Targets[1]->Name, "_");
    EXPECT_EQ(m->Targets[1]->X, nullptr);
    EXPECT_EQ(m->Targets[1]->Type, nullptr);
    EXPECT_EQ(m->Targets[1]->Pos, (lexer::Pos{1, 4}));
    // p.x: a place, positioned at its start rather than at the field name
    EXPECT_TRUE(Is<Field>(m->Targets[2]->X));
    EXPECT_EQ(m->Targets[2]->Pos, (lexer::Pos{1, 7}));
    // n: int: a new variable
    EXPECT_EQ(m->Targets[3]->Name, "n");
    EXPECT_EQ(m->Targets[3]->Type->String(), "int");
    EXPECT_EQ(m->Targets[3]->X, nullptr);
    EXPECT_EQ(m->Pos, (lexer::Pos{1, 1}));

    auto* m2 = As<MultiAssign>(p.Stmts.at(1));
    ASSERT_NE(m2, nullptr);
    EXPECT_EQ(m2->Targets[0]->Name, "b");
    EXPECT_EQ(m2->Pos, (lexer::Pos{2, 1}));
}

TEST(Shapes, ElseIsBlockOrIf) {
    Program p = parse("if a { }\nif a { } else { }\nif a { }\n\nelse if b { } else { }\n");
    ASSERT_EQ(p.Stmts.size(), 3u);
    EXPECT_EQ(As<IfStmt>(p.Stmts[0])->Else, nullptr);
    EXPECT_TRUE(Is<Block>(As<IfStmt>(p.Stmts[1])->Else));
    auto* chained = As<IfStmt>(As<IfStmt>(p.Stmts[2])->Else);
    ASSERT_NE(chained, nullptr);
    EXPECT_TRUE(Is<Block>(chained->Else));
}

TEST(Shapes, ReturnValues) {
    Program p = parse("fn f() {\n  return\n  return 1\n  return a, b\n  if x { return }\n}\n");
    auto* body = As<FuncDecl>(p.Stmts.at(0))->Body;
    ASSERT_EQ(body->Stmts.size(), 4u);
    EXPECT_EQ(As<ReturnStmt>(body->Stmts[0])->X, nullptr);
    EXPECT_TRUE(Is<IntLit>(As<ReturnStmt>(body->Stmts[1])->X));
    auto* tuple = As<TupleLit>(As<ReturnStmt>(body->Stmts[2])->X);
    ASSERT_NE(tuple, nullptr);
    EXPECT_EQ(tuple->Elems.size(), 2u);
    EXPECT_EQ(tuple->Pos, (lexer::Pos{4, 10}));
    auto* inner = As<IfStmt>(body->Stmts[3])->Then;
    EXPECT_EQ(As<ReturnStmt>(inner->Stmts.at(0))->X, nullptr);
}

TEST(Shapes, PubAndLockFlags) {
    Program p = parse(
        "pub x: int = 1\nlock y: int = 2\npub lock z: int = 3\nw: int = 4\npub fn f() { }\n"
        "pub obj O { }\npub trait T { }\n");
    struct Want {
        bool pub, lock;
    };
    const Want vars[] = {{true, false}, {false, true}, {true, true}, {false, false}};
    for (size_t i = 0; i < 4; i++) {
        auto* v = As<VarDecl>(p.Stmts.at(i));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->Pub, vars[i].pub) << i;
        EXPECT_EQ(v->Lock, vars[i].lock) << i;
    }
    EXPECT_TRUE(As<FuncDecl>(p.Stmts.at(4))->Pub);
    EXPECT_TRUE(As<ObjDecl>(p.Stmts.at(5))->Pub);
    EXPECT_TRUE(As<TraitDecl>(p.Stmts.at(6))->Pub);
}

TEST(Shapes, ArrowBodies) {
    Program p = parse(
        "fn double(x: int): int => x * 2\nfn hi() => print(\"hi\")\nfn pair(): (int, int) =>\n"
        "  1, 2\n");
    auto* d = As<FuncDecl>(p.Stmts.at(0));
    EXPECT_TRUE(d->Arrow);
    EXPECT_EQ(d->Body->Pos, (lexer::Pos{1, 24}));
    ASSERT_EQ(d->Body->Stmts.size(), 1u);
    auto* r = As<ReturnStmt>(d->Body->Stmts[0]);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Pos, (lexer::Pos{1, 27}));  // the value's start, not the =>

    auto* hi = As<FuncDecl>(p.Stmts.at(1));
    auto* s = As<ExprStmt>(hi->Body->Stmts.at(0));
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(Is<Call>(s->X));

    auto* pair = As<FuncDecl>(p.Stmts.at(2));
    ASSERT_TRUE(pair->Result->Tuple.has_value());
    EXPECT_EQ(pair->Result->Tuple->size(), 2u);
    EXPECT_EQ(pair->Result->Pos, (lexer::Pos{3, 12}));
    auto* tuple = As<TupleLit>(As<ReturnStmt>(pair->Body->Stmts.at(0))->X);
    ASSERT_NE(tuple, nullptr);
    EXPECT_EQ(tuple->Pos, (lexer::Pos{4, 3}));

    // Without a result type the => value may be any expression.
    Program q = parse("fn f() => x + 1\n");
    EXPECT_TRUE(Is<Binary>(As<ExprStmt>(As<FuncDecl>(q.Stmts.at(0))->Body->Stmts.at(0))->X));
}

TEST(Shapes, TraitMethods) {
    Program p = parse(
        "trait Shape {\n  fn area(): float\n  fn name(): str { return \"s\" }\n"
        "  fn twice(): float => area() * 2\n}\n");
    auto* t = As<TraitDecl>(p.Stmts.at(0));
    ASSERT_EQ(t->Methods.size(), 3u);
    EXPECT_EQ(t->Methods[0]->Body, nullptr);
    EXPECT_NE(t->Methods[1]->Body, nullptr);
    EXPECT_FALSE(t->Methods[1]->Arrow);
    EXPECT_TRUE(t->Methods[2]->Arrow);
}

TEST(Positions, NamesKeywordsAndParts) {
    Program p = parse(
        "import \"x/y\" as z\nnums.walk(i, n) { }\ntry err { }\nv = Point{x: 1,\n  y: 2}\n"
        "fn f(a: int, b: str = \"s\") { }\n");
    ASSERT_EQ(p.Imports.size(), 1u);
    EXPECT_EQ(p.Imports[0]->Path, "x/y");
    EXPECT_EQ(p.Imports[0]->As, "z");
    EXPECT_EQ(p.Imports[0]->Pos, (lexer::Pos{1, 1}));
    EXPECT_EQ(p.Imports[0]->PathPos, (lexer::Pos{1, 8}));

    auto* w = As<WalkStmt>(p.Stmts.at(0));
    EXPECT_EQ(w->Pos, (lexer::Pos{2, 6}));
    EXPECT_EQ(w->Vars, (std::vector<std::string>{"i", "n"}));
    EXPECT_EQ(w->VarPos, (std::vector<lexer::Pos>{{2, 11}, {2, 14}}));

    auto* t = As<TryStmt>(p.Stmts.at(1));
    EXPECT_EQ(t->Var, "err");
    EXPECT_EQ(t->VarPos, (lexer::Pos{3, 5}));

    auto* o = As<ObjLit>(As<Assign>(p.Stmts.at(2))->Value);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->Names, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(o->NamePos, (std::vector<lexer::Pos>{{4, 11}, {5, 3}}));
    EXPECT_EQ(o->Type->Pos, (lexer::Pos{4, 5}));

    auto* f = As<FuncDecl>(p.Stmts.at(3));
    EXPECT_EQ(f->Pos, (lexer::Pos{6, 4}));
    ASSERT_EQ(f->Params.size(), 2u);
    EXPECT_EQ(f->Params[0].Default, nullptr);
    EXPECT_TRUE(Is<StringLit>(f->Params[1].Default));
    EXPECT_EQ(f->Params[1].Pos, (lexer::Pos{6, 14}));
}

TEST(Docs, ObjAndFieldDocumentation) {
    Program p = parse(
        "// A point.\n// On the plane.\npub obj Point {\n  // Across.\n  x: int // in pixels\n"
        "  y: int = 0 // down\n  z: int\n  // Unused.\n  w: int\n}\n\n// Plain.\nobj Q { }\n");
    auto* o = As<ObjDecl>(p.Stmts.at(0));
    EXPECT_EQ(o->Doc, "A point. On the plane.");
    ASSERT_EQ(o->Fields.size(), 4u);
    EXPECT_EQ(o->Fields[0].Doc, "Across. in pixels");
    EXPECT_EQ(o->Fields[1].Doc, "down");
    EXPECT_EQ(o->Fields[2].Doc, "");
    EXPECT_EQ(o->Fields[3].Doc, "Unused.");
    EXPECT_EQ(As<ObjDecl>(p.Stmts.at(1))->Doc, "Plain.");
}

TEST(Assert, ConditionText) {
    Program p = parse(
        "assert total == 10, msg\nassert (a &&\n     b)  ==   c\nassert   f(x)[0]\n"
        "assert \"${x}\" != \"\"\n");
    auto text = [&](size_t i) { return As<AssertStmt>(p.Stmts.at(i))->Text; };
    EXPECT_EQ(text(0), "total == 10");
    EXPECT_NE(As<AssertStmt>(p.Stmts.at(0))->Msg, nullptr);
    // Over two lines: runs of white space become one blank.
    EXPECT_EQ(text(1), "(a && b) == c");
    EXPECT_EQ(As<AssertStmt>(p.Stmts.at(1))->Msg, nullptr);
    // On one line the spacing inside stays as written.
    EXPECT_EQ(text(2), "f(x)[0]");
    EXPECT_EQ(text(3), "\"${x}\" != \"\"");
}

TEST(Inline, ModuleReferencesInTheOrderMet) {
    Program p = parse(
        "x = (import \"a\").f\nfn g() {\n  y = \"${(import \"b\").h}\"\n}\nz = (import \"c\").k\n");
    ASSERT_EQ(p.Inline.size(), 3u);
    EXPECT_EQ(p.Inline[0]->Path, "a");
    EXPECT_EQ(p.Inline[1]->Path, "b");
    EXPECT_EQ(p.Inline[2]->Path, "c");
    EXPECT_EQ(p.Inline[1]->Pos, (lexer::Pos{3, 11}));
}

TEST(ObjLiterals, WhereAHeadTakesTheBrace) {
    // In the heads of if, while and match a type name before { is not a literal; inside
    // parentheses, arguments and function literals it is one again, and after the literal
    // the head's rule holds again.
    Program p = parse(
        "if p == Point { f() }\nif p == (Point{x: 1}) { }\nif f(Point{x: 1}) == Point { }\n"
        "while g(fn() => P{}) { }\n");
    auto* first = As<IfStmt>(p.Stmts.at(0));
    EXPECT_TRUE(Is<Ident>(As<Binary>(first->Cond)->Y));
    EXPECT_EQ(first->Then->Stmts.size(), 1u);
    EXPECT_TRUE(Is<ObjLit>(As<Binary>(As<IfStmt>(p.Stmts.at(1))->Cond)->Y));
    auto* third = As<Binary>(As<IfStmt>(p.Stmts.at(2))->Cond);
    EXPECT_TRUE(Is<ObjLit>(As<Call>(third->X)->Args.at(0)));
    EXPECT_TRUE(Is<Ident>(third->Y));
    // In match's value the { opens the cases.
    EXPECT_EQ(parseError("match P{a: 1} { 1 { } }\n"),
              "1:10: expected '{' after the case's values, found ':'");
}

TEST(Describe, EveryTokenWording) {
    struct Case {
        int64_t kind;
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {lexer::EOF_, "", "end of file"},
        {lexer::EOF_, "}", "the closing } of ${...}"},
        {lexer::IDENT, "total", "identifier \"total\""},
        {lexer::INT, "0x1F", "integer 0x1F"},
        {lexer::FLOAT, "2.5", "float 2.5"},
        {lexer::STRING, "a\"b\n", "string \"a\\\"b\\n\""},
        {lexer::EOL, "", "end of line"},
        {lexer::RPAREN, ")", "')'"},
        {lexer::ELSE, "else", "keyword 'else'"},
        {lexer::IS, "is", "keyword 'is'"},
        {lexer::COALESCE,
         "?"
         "?",
         "'?"
         "?'"},
    };
    for (const Case& c : cases) {
        lexer::Token t;
        t.Kind = c.kind;
        EXPECT_EQ(describe(t, c.text), c.want);
    }
}

TEST(Nesting, LimitEndsInAPositionedError) {
    const std::string msg =
        "nested too deep (more than 1000 levels); split the code up with "
        "variables or functions";
    // Just inside the limit parses; far beyond it fails at the level that crosses it.
    std::string ok = "x = " + std::string(999, '(') + "1" + std::string(999, ')') + "\n";
    EXPECT_EQ(parseError(ok), "");
    std::string deep = "x = " + std::string(100000, '(') + "1" + std::string(100000, ')');
    EXPECT_EQ(parseError(deep), "1:1005: " + msg);

    std::string blocks;
    for (int i = 0; i < 100000; i++) blocks += "if a {\n";
    EXPECT_EQ(parseError(blocks), "1001:4: " + msg);

    // Long chains deepen the tree as nesting does.
    std::string chain = "x = a";
    for (int i = 0; i < 100000; i++) chain += ".b";
    EXPECT_EQ(parseError(chain + "\n"), "1:2004: " + msg);
    std::string sum = "x = 1";
    for (int i = 0; i < 100000; i++) sum += "+1";
    EXPECT_EQ(parseError(sum + "\n"), "1:2003: " + msg);
}

TEST(Nesting, DeepestAcceptedTreesListAndWalk) {
    // Trees at the limit must list and walk (recursively) without trouble.
    const std::string sources[] = {
        "x = " + std::string(999, '-') + "1\n",
        "x = " + std::string(999, '[') + std::string(999, ']') + "\n",
    };
    for (const std::string& src : sources) {
        Program p = parse(src);
        EXPECT_GT(Dump(p).size(), 999u * 4);
        size_t n = 0;
        Inspect(p.Stmts.at(0), [&](Node*) { return ++n > 0; });
        EXPECT_GT(n, 999u);
    }
}

TEST(Errors, FirstErrorOnlyAndNothingKept) {
    // The tree owns all it needs: it outlives the tokens it came from.
    std::string src = "v = \"a long string value that does not fit a small buffer\" + x.y\n";
    Program p = [&] {
        auto toks = lexer::Tokenize(src);
        auto prog = Parse(*toks);
        return std::move(prog).value();
    }();
    src.assign(src.size(), '#');
    EXPECT_NE(Dump(p).find("a long string value"), std::string::npos);

    // Two errors in a file: only the first comes back.
    EXPECT_EQ(parseError("x +\ny = )\n"), "1:4: expected an expression, found end of line");
}

}  // namespace
}  // namespace mivo::parser
