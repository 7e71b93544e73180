#include "ast/ast.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "lexer/lexer.h"
#include "parser/parser.h"

namespace mivo::lexer {
void PrintTo(const Pos& p, std::ostream* os) {
    *os << p.String();
}
}  // namespace mivo::lexer

namespace mivo::ast {
namespace {

Program parse(const std::string& src) {
    auto toks = lexer::Tokenize(src);
    EXPECT_TRUE(toks.ok()) << toks.error().Message();
    if (!toks.ok()) return {};
    auto prog = parser::Parse(*toks);
    EXPECT_TRUE(prog.ok()) << prog.error().Message();
    if (!prog.ok()) return Program();
    return std::move(prog).value();
}

// The value of the single statement `v = <expr>`.
Expr* valueOf(Program& p) {
    auto* a = As<Assign>(p.Stmts.at(0));
    EXPECT_NE(a, nullptr);
    return a ? a->Value : nullptr;
}

TEST(TypeExpr, StringGivesTheWrittenFormBack) {
    const char* cases[] = {"int",
                           "mod.Name",
                           "[int]",
                           "?[int]",
                           "{int}",
                           "{str: int}",
                           "{str: [?int]}",
                           "fn(): int",
                           "fn()",
                           "fn(int, str): bool",
                           "fn(fn(int)): [str]"};
    for (const char* want : cases) {
        Program p = parse(std::string("v: ") + want + " = 1\n");
        auto* d = As<VarDecl>(p.Stmts.at(0));
        ASSERT_NE(d, nullptr) << want;
        EXPECT_EQ(d->Type->String(), want);
    }
}

TEST(TypeExpr, RecordsTheParserNeverWrites) {
    TypeExpr known;
    known.Known = 7;
    EXPECT_EQ(known.String(), "");
    TypeExpr tuple;
    tuple.Tuple.emplace();
    EXPECT_EQ(tuple.String(), "()");
    TypeExpr a, b;
    a.Name = "int";
    b.Name = "str";
    tuple.Tuple->push_back(&a);
    tuple.Tuple->push_back(&b);
    EXPECT_EQ(tuple.String(), "(int, str)");
    // Optional wins over every other field.
    TypeExpr opt;
    opt.Optional = true;
    opt.Elem = &tuple;
    EXPECT_EQ(opt.String(), "?(int, str)");
}

TEST(Start, LeftmostOperandOrOwnPosition) {
    struct Case {
        const char* expr;
        lexer::Pos want;
    };
    const Case cases[] = {
        {"-x", {1, 5}},
        {"x - 1", {1, 5}},
        {"f(a)(b)", {1, 5}},
        {"(0..9)", {1, 6}},
        {"a.b[c] + d", {1, 5}},
        {"xs[]", {1, 5}},
        {"x is int", {1, 5}},
        {"p.m(1).n", {1, 5}},
        {"Point{x: 1}", {1, 5}},
        {"(a.B){}", {1, 6}},
        {"fn() => 1", {1, 5}},
        {"\"a${b}\"", {1, 5}},
        {"(import \"m\").f", {1, 6}},
    };
    for (const Case& c : cases) {
        Program p = parse(std::string("v = ") + c.expr + "\n");
        EXPECT_EQ(Start(valueOf(p)), c.want) << c.expr;
    }
    EXPECT_EQ(Start(nullptr), lexer::Pos{});
}

TEST(Start, TupleIsItsFirstElement) {
    Program p = parse("fn f(): (int, int) {\n  return a.b, 2\n}\n");
    auto* f = As<FuncDecl>(p.Stmts.at(0));
    auto* r = As<ReturnStmt>(f->Body->Stmts.at(0));
    ASSERT_TRUE(Is<TupleLit>(r->X));
    EXPECT_EQ(Start(r->X), (lexer::Pos{2, 10}));
}

// The kinds Inspect hands to visit, in order; "-" for a null node.
std::vector<std::string> walk(Node* n, NodeKind stopAt = NodeKind::Program) {
    std::vector<std::string> seen;
    Inspect(n, [&](Node* x) {
        seen.push_back(x ? std::string(NodeKindName(x->Kind)) : "-");
        return !(x && x->Kind == stopAt);
    });
    return seen;
}

TEST(Inspect, PreOrderWithTheSpecialCases) {
    struct Case {
        const char* src;
        std::vector<std::string> want;
        NodeKind stopAt = NodeKind::Program;
    };
    const Case cases[] = {
        // All keys first, then all values.
        {"v = {1: \"a\", 2: \"b\"}",
         {"Assign", "Ident", "MapLit", "IntLit", "IntLit", "StringLit", "StringLit"}},
        // An arrow literal: its expression, then the absent body.
        {"v = fn(x) => x", {"Assign", "Ident", "FuncLit", "Ident", "-"}},
        {"v = fn(x) { f(x) }",
         {"Assign", "Ident", "FuncLit", "Block", "ExprStmt", "Call", "Ident"}},
        // A visitor that says no keeps the walk out of the literal, not out of its siblings.
        {"f(fn() { g() }, h())", {"ExprStmt", "Call", "FuncLit", "Call"}, NodeKind::FuncLit},
        // Declarations are visited but not entered.
        {"fn f(a: int = g()) { h() }", {"FuncDecl"}},
        {"obj P { x: int = g() }", {"ObjDecl"}},
        {"a, _, xs[0], n: int = f()", {"MultiAssign", "Ident", "Index", "Ident", "IntLit", "Call"}},
        {"if a { f() } else if b { g() }",
         {"IfStmt", "Ident", "Block", "ExprStmt", "Call", "IfStmt", "Ident", "Block", "ExprStmt",
          "Call"}},
        {"match x {\n1, 2 { f() }\nelse { }\n}",
         {"MatchStmt", "Ident", "IntLit", "IntLit", "Block", "ExprStmt", "Call", "Block"}},
        {"defer c.close()", {"DeferStmt", "ExprStmt", "MethodCall", "Ident"}},
        {"assert a, \"m\"", {"AssertStmt", "Ident", "StringLit"}},
        {"xs.walk(x) { skip }", {"WalkStmt", "Ident", "Block", "SkipStmt"}},
        {"v = P{a: 1, b: (0..n)}",
         {"Assign", "Ident", "ObjLit", "IntLit", "Range", "IntLit", "Ident"}},
        {"v = \"a${b}c\"", {"Assign", "Ident", "Interp", "StringLit", "Ident", "StringLit"}},
    };
    for (const Case& c : cases) {
        Program p = parse(std::string(c.src) + "\n");
        ASSERT_EQ(p.Stmts.size(), 1u) << c.src;
        EXPECT_EQ(walk(p.Stmts[0], c.stopAt), c.want) << c.src;
    }
    EXPECT_TRUE(walk(nullptr).empty());
}

TEST(Dump, EmptyProgramIsOneLine) {
    Program p = parse("// only a comment\n\n");
    EXPECT_EQ(Dump(p), "Program\n");
}

TEST(Dump, FloatsInTheListingForm) {
    struct Case {
        const char* lit;
        const char* want;
    };
    const Case cases[] = {
        {"1000000.0", "1e+06"},
        {"0.5", "0.5"},
        {"2.0", "2"},
        {"100000.0", "100000"},
        {"1234567.0", "1.234567e+06"},
        {"0.0001", "0.0001"},
        {"0.00001", "1e-05"},
        {"1e-400", "0"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
    };
    for (const Case& c : cases) {
        Program p = parse(std::string("v = ") + c.lit + "\n");
        EXPECT_EQ(Dump(p), std::string("Program\n  Assign  @1:1\n    Var v  @1:1\n    Float ") +
                               c.want + "  @1:5\n")
            << c.lit;
    }
}

TEST(Dump, NodesTheParserCannotMake) {
    // A later stage may build trees by hand; absent children show as ?<nil>.
    Program p;
    auto* a = p.New<Assign>();
    a->Pos = {3, 4};
    auto* v = p.New<VarDecl>();
    v->Name = "x";
    p.Stmts = {a, v, nullptr};
    EXPECT_EQ(Dump(p),
              "Program\n  Assign  @3:4\n    ?<nil>\n    ?<nil>\n  VarDecl x: <nil>  @0:0\n    "
              "?<nil>\n  ?<nil>\n");
}

TEST(Dump, WrittenAsMadeEqualsTheWholeListing) {
    // Nested blocks and many top-level statements: the listing spills to the file several
    // times, at both levels, and must come out whole and in order.
    std::string src;
    for (int i = 0; i < 800; i++) {
        src += "fn f" + std::to_string(i) + "(a: int): int {\n";
        src += "    while a > 0 {\n        a = a - 1\n        print(\"${a} left\")\n    }\n";
        src += "    return a\n}\n";
    }
    Program p = parse(src);
    const std::string want = Dump(p);
    ASSERT_GT(want.size(), 4u * 64 * 1024);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    Dump(p, f);
    std::rewind(f);
    std::string got;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) got.append(buf, n);
    std::fclose(f);
    EXPECT_EQ(got, want);
}

// What is in a file, read back whole.
std::string readAll(std::FILE* f) {
    std::rewind(f);
    std::string got;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) got.append(buf, n);
    return got;
}

// The listing of Parse or the error, through the whole token list.
std::string wholeListing(const std::string& src) {
    auto toks = lexer::Tokenize(src);
    if (!toks) return "error: " + toks.error().Message();
    auto prog = parser::Parse(*toks);
    if (!prog) return "error: " + prog.error().Message();
    return Dump(*prog);
}

// The same through a stream of pieces of the given size: from the whole tree, or item by item.
std::string streamListing(const std::string& src, size_t piece, bool each) {
    lexer::TokenStream stream(src, piece);
    if (!each) {
        auto prog = parser::Parse(stream);
        if (!prog) return "error: " + prog.error().Message();
        return Dump(*prog);
    }
    std::FILE* f = std::tmpfile();
    if (f == nullptr) return "no temporary file";
    Lister list(f);
    support::Error err = parser::ParseEach(stream, [&](const Node& n) { list.Item(n); });
    list.Finish();
    std::string got = readAll(f);
    std::fclose(f);
    if (err) return "error: " + err.Message();
    return got;
}

TEST(Dump, ItemByItemEqualsTheWholeListing) {
    // The items come one at a time and each one's nodes are gone before the next is read, yet
    // the listing and the error are those of the whole tree.
    std::string many;
    for (int i = 0; i < 300; i++) {
        many += "fn f" + std::to_string(i) + "(a: int): int {\n    print(\"${a} of ${[a, 2]}\")\n";
        many += "    return match a { 0 => 1, else => a * 2 }\n}\n";
    }
    const std::string cases[] = {
        "",
        "import \"lib/text\" as t\nfn twice(n: int): int => n * 2\nprint(twice(4))\n",
        "import \"a\"\nimport \"b\" as b\n\n// doc\npub obj P: T {\n    x: int = 1 // c\n    fn "
        "m() { "
        "skip }\n}\ntrait T {\n    fn m()\n}\nv = (import \"c\").f(fn(x: int) => x)\n",
        "x, _, xs[0] = f()\nm = {\"k\": {1}, \"j\": [1.5]}\ntry e { throw error(\"${x}\") }\n",
        many,
        many + "print(1)\nx = (1 +\n",
        "print(1)\nimport \"late\"\n",
        "import \"a\" print(1)\n",
        "f() g()\n",
    };
    for (const std::string& src : cases) {
        auto toks = lexer::Tokenize(src);
        ASSERT_TRUE(toks.ok()) << toks.error().Message();
        auto whole = parser::Parse(*toks);
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        Lister list(f);
        size_t items = 0;
        support::Error err = parser::ParseEach(*toks, [&](const Node& n) {
            items++;
            list.Item(n);
        });
        list.Finish();
        const std::string got = readAll(f);
        std::fclose(f);
        if (!whole.ok()) {
            ASSERT_TRUE(err) << src;
            EXPECT_EQ(err.Message(), whole.error().Message()) << src;
            continue;
        }
        ASSERT_FALSE(err) << src << ": " << err.Message();
        EXPECT_EQ(items, whole->Imports.size() + whole->Stmts.size()) << src;
        EXPECT_EQ(got, Dump(*whole)) << src;
    }
}

TEST(Dump, StreamedTokensGiveTheSameTreeAndErrors) {
    // Pieces of any size, down to one token, read on in the middle of a statement (an else
    // after blank lines, an => body on the next line, a multi-line call) and between items;
    // a token error anywhere wins over a parse error before it, as when the whole list is made
    // first.
    std::string many;
    for (int i = 0; i < 100; i++) {
        many +=
            "// doc\npub fn f" + std::to_string(i) + "(a: int): int {\n    if a > 0 {\n    }\n\n";
        many += "    else { print(\"${a} of ${[a, 2]}\") }\n    return a\n}\nassert f" +
                std::to_string(i) + "(1) >= 0,\n    \"neg\"\n";
    }
    const std::string cases[] = {
        "",
        "\n\n",
        "import \"a\"\nimport \"b\" as b\nprint(1)\n",
        "if x {\n}\n\n// note\nelse {\n}\nprint(2)\n",
        "f = fn(x: int): int =>\n    x * 2\nfn g() =>\n  3\n",
        "x = f(1,\n  2)\nm = {\n  \"k\": 1,\n}\nassert (x ==\n  1)\n",
        "x = f(1,\n  2)\nm = {\n  \"k\": 1,\n}\nassert x ==\n  1\n",
        "obj P {\n  x: int = 1 // c\n}\np = P{\n  x: 2}\n",
        many,
        many + "x = (1 +\n",
        many + "f() g()\n",
        "f() g()\nx = 1.\n",
        many + "f() g()\n" + many + "s = \"open\n",
        "x = fn() =>\n#\n",
        "if x {\n}\n@\n",
        "print(1)\nimport \"late\"\n",
    };
    for (const std::string& src : cases) {
        const std::string want = wholeListing(src);
        for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, lexer::TokenStream::kPiece}) {
            EXPECT_EQ(streamListing(src, piece, false), want) << "piece " << piece << ":\n" << src;
            EXPECT_EQ(streamListing(src, piece, true), want) << "piece " << piece << ":\n" << src;
        }
    }
}

TEST(Arena, RewindDestroysAndReusesWhatCameAfterTheMark) {
    // Each round fills far more than the small chunks, so it reaches the large ones too; after
    // a rewind the next round is built in the same memory, and what stood before the mark
    // stays untouched until the arena goes. An arena told of a large tree starts in the large
    // chunks and behaves the same.
    struct Counted {
        int* count;
        ~Counted() { ++*count; }
    };
    for (bool large : {false, true}) {
        SCOPED_TRACE(large ? "large first" : "small first");
        int destroyed = 0;
        {
            Arena a;
            if (large) a.Expect(size_t{64} << 20);
            auto* before = a.New<std::string>(std::string(40, 'k'));
            a.New<Counted>(&destroyed);
            const Arena::Mark mark = a.Here();
            const size_t used = a.Used();
            int64_t* first = nullptr;
            for (int round = 0; round < 3; round++) {
                std::vector<int64_t*> values;
                for (int i = 0; i < 400000; i++)
                    values.push_back(a.New<int64_t>(round * 1000000 + i));
                for (int i = 0; i < 50; i++) a.New<Counted>(&destroyed);
                for (int i = 0; i < 400000; i += 997) ASSERT_EQ(*values[i], round * 1000000 + i);
                if (round == 0) first = values[0];
                EXPECT_EQ(values[0], first);
                a.Rewind(mark);
                EXPECT_EQ(destroyed, 50 * (round + 1));
                EXPECT_EQ(a.Used(), used);
            }
            EXPECT_EQ(*before, std::string(40, 'k'));
        }
        EXPECT_EQ(destroyed, 151);
    }
}

TEST(Arena, ChunksOfAFreedArenaServeTheNext) {
    // Each round builds in the chunks the last one let go of; an object larger than a chunk
    // gets a block of its own beside them. Every value reads back as written.
    for (int round = 0; round < 3; round++) {
        Arena a;
        std::vector<int64_t*> small;
        for (int i = 0; i < 20000; i++) small.push_back(a.New<int64_t>(round * 100000 + i));
        auto* big = a.New<std::array<char, 100000>>();
        big->fill(static_cast<char>('a' + round));
        auto* text = a.New<std::string>(std::string(64, static_cast<char>('k' + round)));
        for (int i = 0; i < 20000; i++) ASSERT_EQ(*small[i], round * 100000 + i);
        EXPECT_EQ((*big)[0], 'a' + round);
        EXPECT_EQ((*big)[99999], 'a' + round);
        EXPECT_EQ(*text, std::string(64, static_cast<char>('k' + round)));
    }
}

TEST(Arena, MovesWithTheProgramAndRunsDestructors) {
    Program p = parse("v = \"a string too long for the small-string buffer\"\n");
    Expr* value = valueOf(p);
    Program moved = std::move(p);
    // Nodes stay where they are: the pointer taken before the move still reads.
    EXPECT_EQ(As<StringLit>(value)->Value, "a string too long for the small-string buffer");
    EXPECT_EQ(moved.Stmts.size(), 1u);
    EXPECT_GT(moved.Nodes.Used(), 0u);
}

TEST(Arena, InternedNamesAreSharedAndOutliveARewind) {
    // Every use of a name points at one text, which a rewind past its first use leaves alone;
    // the table moves with its arena.
    Arena a;
    const Arena::Mark mark = a.Here();
    const std::string* x = a.Intern("count");
    EXPECT_EQ(a.Intern(std::string("count")), x);
    EXPECT_NE(a.Intern("total"), x);
    a.Rewind(mark);
    EXPECT_EQ(a.Intern("count"), x);
    Arena moved = std::move(a);
    EXPECT_EQ(moved.Intern("count"), x);
    EXPECT_EQ(*x, "count");
}

TEST(Nodes, AStatementsTreeStaysSmall) {
    // A large program is mostly small expressions and assignments: x = x + 1 takes five
    // nodes, which hold no strings of their own (nothing for the arena to destroy).
    struct Case {
        const char* node;
        size_t size, most;
        bool trivial;
    };
    const Case cases[] = {
        {"Ident", sizeof(Ident), 24, std::is_trivially_destructible_v<Ident>},
        {"IntLit", sizeof(IntLit), 24, std::is_trivially_destructible_v<IntLit>},
        {"Binary", sizeof(Binary), 32, std::is_trivially_destructible_v<Binary>},
        {"Unary", sizeof(Unary), 24, std::is_trivially_destructible_v<Unary>},
        {"Assign", sizeof(Assign), 32, std::is_trivially_destructible_v<Assign>},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        EXPECT_LE(c.size, c.most);
        EXPECT_TRUE(c.trivial);
    }
    Program p = parse("x = x + 1\ny = -x\n");
    const auto* sum = As<Binary>(valueOf(p));
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum->Op, "+");
    EXPECT_EQ(&As<Ident>(sum->X)->Name.str(),
              &As<Ident>(As<Assign>(p.Stmts[0])->Target)->Name.str());
    EXPECT_EQ(As<Unary>(As<Assign>(p.Stmts[1])->Value)->Op, "-");
}

}  // namespace
}  // namespace mivo::ast
