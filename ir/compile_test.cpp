// The compiler driver, scopes and statements, driven through CompileModules and AnalyzeAt with
// modules parsed from source.
#include "ir/compile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/testing.h"
#include "lexer/errors.h"

namespace mivo::ir {
namespace {

using testing::File;

// The module list of the files; a file that does not parse fails the test.
std::vector<Module> modules(const std::vector<File>& files) {
    // EXPECT is used because ASSERT returns from the function without a value, which does not
    // compile in a function that returns a vector. The test is marked failed and goes on with what
    // is returned here.
    auto parsed = testing::ParseModules(files);
    EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
    // After a parse failure the caller gets an empty list, since there is no value to move out of
    // the result. The rvalue call moves the modules rather than copying them.
    return parsed.ok() ? std::move(parsed).value() : std::vector<Module>{};
}

// Order matters: the last file is compiled as the main module, so the files it imports are listed
// before it. Parsing and compiling are both done here, and a compile error is returned to the test
// instead of failing it.
support::Result<Program> compile(const std::vector<File>& files) {
    return CompileModules(modules(files));
}

// The fixed name reaches the expected output: positions compiled into the program read like
// "main.mivo:2:1", and Files holds the same name. Changing it here breaks those expectations.
support::Result<Program> compileMain(const std::string& text) {
    return compile({{"main.mivo", text}});
}

// The code part of the listing: the lines after "code:".
std::string code(const Program& p) {
    const std::string listing = Listing(p);
    // The 6 is the length of "code:\n", so the result starts at the first instruction line. The
    // listing must contain that marker, because the result of find is used unchecked.
    return listing.substr(listing.find("code:\n") + 6);
}

// A source that compiles gives "(compiled)" instead of reading an error that is not there. A table
// row that wrongly compiles then fails as an ordinary text mismatch.
std::string errorOf(const std::string& text) {
    auto r = compileMain(text);
    return r.ok() ? "(compiled)" : r.error().Message();
}

// Pins the whole listing. A str takes two slots and the others here take one: n is 0, name is 1
// and 2, ok is 3, f is 4, so the frame has 5. The bool and the float are also stored with
// STORE_INT, and the literal 3 is pushed as a float straight away, with no conversion instruction.
// The empty text before ${name} and after ${n} is not pushed, which leaves three parts for CONCAT.
TEST(Compile, ListingOfDeclarationsAndPrints) {
    auto r = compileMain(
        "print(\"Hello\")\n"
        "n: int = 5\n"
        "name: str = \"Mivo\"\n"
        "ok: bool = true\n"
        "f: float = 3\n"
        "print(\"${name} is ${n}\")\n"
        "n = -n\n"
        "print(ok)\n"
        "print(f)\n");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Listing(r.value()),
              "strings:\n"
              "  0  \"Hello\"\n"
              "  1  \"Mivo\"\n"
              "  2  \" is \"\n"
              "slots: 5\n"
              "code:\n"
              "  0000  PUSH_STR 0  ; \"Hello\"\n"
              "  0001  PRINT_STR\n"
              "  0002  PUSH_INT 5\n"
              "  0003  STORE_INT 0  ; n\n"
              "  0004  PUSH_STR 1  ; \"Mivo\"\n"
              "  0005  STORE_STR 1  ; name\n"
              "  0006  PUSH_INT 1\n"
              "  0007  STORE_INT 3  ; ok\n"
              "  0008  PUSH_FLOAT 3\n"
              "  0009  STORE_INT 4  ; f\n"
              "  0010  LOAD_STR 1  ; name\n"
              "  0011  PUSH_STR 2  ; \" is \"\n"
              "  0012  LOAD_INT 0  ; n\n"
              "  0013  TO_STR  ; int\n"
              "  0014  CONCAT 3\n"
              "  0015  PRINT_STR\n"
              "  0016  LOAD_INT 0  ; n\n"
              "  0017  NEG\n"
              "  0018  STORE_INT 0  ; n\n"
              "  0019  LOAD_INT 3  ; ok\n"
              "  0020  PRINT_BOOL\n"
              "  0021  LOAD_INT 4  ; f\n"
              "  0022  PRINT_FLOAT\n"
              "  0023  DROP_VAR 1  ; name, at the end\n"
              "  0024  HALT\n");
    const Program& p = r.value();
    // Of the four variables, name alone gets a lifetime record, as it alone holds a value that
    // must be released.
    ASSERT_EQ(p.Lives.size(), 1u);
    EXPECT_EQ(p.Lives[0].Slot, 1);
    // The lifetime opens at the instruction after the first store: STORE_STR is at 5, so From is
    // 6. Before that point the slot holds nothing to release.
    EXPECT_EQ(p.Lives[0].From, 6);
    EXPECT_EQ(p.Lives[0].To, -1);  // top-level variables live to the end
    // A store of a str carries its type in T, while the store of the plain int at 3 leaves T at 0.
    EXPECT_EQ(p.Code[5].T, TypeStr);
    EXPECT_EQ(p.Code[3].T, 0);
    EXPECT_EQ(p.Files, std::vector<std::string>{"main.mivo"});
}

// The instruction depends on the static type of x: a byte prints as an int, an error or an
// optional goes through PRINT_VALUE with its type, and a file is turned into text first and then
// printed as a str.
TEST(Compile, PrintPicksTheInstructionByType) {
    struct Case {
        std::string decl;
        std::string want;
    };
    // Each declaration compiles to two instructions, at 0 and 1, so the load of x is at 0002 in
    // each row. A new row needs a declaration of the same length, because the loop searches for
    // that address.
    const Case cases[] = {
        {"x: byte = 7", "LOAD_INT 0  ; x\n  0003  PRINT_INT\n"},
        {"x: error = nil", "LOAD_INT 0  ; x\n  0003  PRINT_VALUE  ; error\n"},
        {"x: file = file(\"a.txt\")",
         "LOAD_STR 0  ; x\n  0003  TO_STR  ; file\n  0004  PRINT_STR\n"},
        {"x: ?int = nil", "LOAD_INT 0  ; x\n  0003  PRINT_VALUE  ; ?int\n"},
    };
    for (const Case& c : cases) {
        auto r = compileMain(c.decl + "\nprint(x)\n");
        ASSERT_TRUE(r.ok()) << c.decl << ": " << r.error().Message();
        const std::string listing = code(r.value());
        // The address is part of the searched text, so the test also fails when the declaration
        // grows or shrinks. The full listing is printed on failure, since find alone gives no hint
        // of what was there.
        EXPECT_NE(listing.find("  0002  " + c.want), std::string::npos) << c.decl << "\n"
                                                                        << listing;
    }
}

// At the end of the block a and b are dropped in the order they were declared, and the int n needs
// no drop. The false jump goes to 12, past both drops: when the block is skipped its variables
// were never stored, so there is nothing to release.
TEST(Compile, ScopeEndReleasesAndClosesLifetimes) {
    auto r = compileMain(
        "go: bool = true\n"
        "if go {\n"
        "  a: str = \"a\"\n"
        "  n: int = 1\n"
        "  b: str = \"b\"\n"
        "}\n"
        "c: str = \"c\"\n");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const Program& p = r.value();
    EXPECT_EQ(code(p),
              "  0000  PUSH_INT 1\n"
              "  0001  STORE_INT 0  ; go\n"
              "  0002  LOAD_INT 0  ; go\n"
              "  0003  JUMP_IF_FALSE 12\n"
              "  0004  PUSH_STR 0  ; \"a\"\n"
              "  0005  STORE_STR 1  ; a\n"
              "  0006  PUSH_INT 1\n"
              "  0007  STORE_INT 3  ; n\n"
              "  0008  PUSH_STR 1  ; \"b\"\n"
              "  0009  STORE_STR 4  ; b\n"
              "  0010  DROP_VAR 1  ; a\n"
              "  0011  DROP_VAR 4  ; b\n"
              "  0012  PUSH_STR 2  ; \"c\"\n"
              "  0013  STORE_STR 1  ; c\n"
              "  0014  DROP_VAR 1  ; c, at the end\n"
              "  0015  HALT\n");
    // The block's slots are given back: c reuses a's slot, and the frame is as large as the
    // block needed.
    EXPECT_EQ(p.Slots, 6);
    // The records follow the order of the first stores: a, b, then c. The slots behind the frame
    // size of 6 are go at 0, a at 1 and 2, n at 3, b at 4 and 5.
    ASSERT_EQ(p.Lives.size(), 3u);
    EXPECT_EQ(p.Lives[0].From, 6);
    // A block variable's lifetime ends where the block's drops begin, at 10, and not at its own
    // drop. For b, whose drop is at 11, To is 10 as well.
    EXPECT_EQ(p.Lives[0].To, 10);
    // b is stored at 9, right before the drops, so its range is empty: From and To are both 10.
    // Such a record is still kept, which is why the count above is 3.
    EXPECT_EQ(p.Lives[1].From, 10);
    EXPECT_EQ(p.Lives[1].To, 10);
    // Slot 1 appears in two records, for a and for c. Their ranges do not overlap, so a slot
    // number alone does not identify a variable; the instruction range is needed too.
    EXPECT_EQ(p.Lives[2].Slot, 1);
    EXPECT_EQ(p.Lives[2].To, -1);
}

// Each false condition jumps to the start of the next branch, 7 and then 12, and a finished branch
// jumps to the common end at 14. The last branch falls through to it without a jump. The constant
// condition true is still pushed and tested like any other, so a change that folds it would alter
// these addresses.
TEST(Compile, IfElseChainsPatchTheirJumps) {
    auto r = compileMain(
        "a: bool = false\n"
        "if a {\n  print(1)\n} else if true {\n  print(2)\n} else {\n  print(3)\n}\n");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(code(r.value()),
              "  0000  PUSH_INT 0\n"
              "  0001  STORE_INT 0  ; a\n"
              "  0002  LOAD_INT 0  ; a\n"
              "  0003  JUMP_IF_FALSE 7\n"
              "  0004  PUSH_INT 1\n"
              "  0005  PRINT_INT\n"
              "  0006  JUMP 14\n"
              "  0007  PUSH_INT 1\n"
              "  0008  JUMP_IF_FALSE 12\n"
              "  0009  PUSH_INT 2\n"
              "  0010  PRINT_INT\n"
              "  0011  JUMP 14\n"
              "  0012  PUSH_INT 3\n"
              "  0013  PRINT_INT\n"
              "  0014  HALT\n");
}

// Each source must stop with exactly this text, so wording and position are both fixed. Positions
// are line:column counted from 1 and point at the offending part: in "x: int = 3.5" the value
// starts at column 10.
TEST(Compile, ErrorsOfStatementsAndDeclarations) {
    struct Case {
        std::string source;
        std::string want;
    };
    const std::string knownTypes =
        " (known types: int, float, byte, bool, str, error, file, json, date, time, datetime, "
        "buffer, tcp, lists like [int], maps like {str: int}, obj types and traits)";
    // Some rows also fix the order of checks. "x: int = x" is undefined because the value is
    // compiled before the name is declared. "{[int]: nosuch}" reports the bad key, so the key is
    // checked before the value type. A row such as "x: {date: int} = 1" fails at the value, column
    // 18, which shows that the type itself was accepted.
    const Case cases[] = {
        // Names a variable may not take.
        {"_: int = 1", "1:1: _ drops a value (q: int, _ = f()): it can't be a variable"},
        {"print: int = 1", "1:1: print is a built-in name and cannot be a variable"},
        {"self: int = 1", "1:1: self is a built-in name and cannot be a variable"},
        {"x: int = 1\nx: int = 2", "2:1: x is already declared at 1:1"},
        {"x: int = 1\nif true {\n  x: str = \"a\"\n}", "3:3: x is already declared at 1:1"},
        {"lock N: int = 5\nN: int = 1", "2:1: N is already declared at 1:6 (it is locked)"},
        {"x: int = x", "1:10: undefined variable x"},
        // Values of the wrong type.
        {"x: str = 5", "1:10: cannot assign int to x, which has type str"},
        {"s: str = \"a\"\ns = 5", "2:5: cannot assign int to s, which has type str"},
        {"x: int = 3.5", "1:10: cannot assign float to x, which has type int"},
        {"x: int = nil",
         "1:10: nil is for optional values and errors: email: ?str = nil, err: error = nil"},
        {"x: int = null", "1:10: null can only be used as a json value (e.g. x: json = null)"},
        {"x: int = self", "1:10: self can only be used inside the methods of an obj"},
        {"b: byte = 300", "1:11: 300 does not fit in a byte (0..255)"},
        {"b: byte = -1", "1:11: a byte cannot be negative (0..255)"},
        {"x: bool = !5", "1:11: operator ! needs a bool, got int"},
        {"x: str = -\"a\"", "1:10: cannot negate a str"},
        // Assignment to what is not there, or can't change.
        {"y = 1", "1:1: undefined variable y (declare it first: y: type = value)"},
        {"if true {\n  t: int = 1\n}\nt = 2",
         "4:1: undefined variable t (the one declared at 2:3 was inside a block that has ended)"},
        {"if true {\n  t: int = 1\n}\nprint(t)",
         "4:7: undefined variable t (the one declared at 2:3 was inside a block that has ended)"},
        {"lock N: int = 5\nN = 6", "2:1: N is locked (at 1:6) and can't be changed"},
        {"s: str = \"a\"\ns[] = \"b\"", "2:1: s is a str, not a list, map or set"},
        {"x: int = 1\nx[0] = 2", "2:1: x is an int, not a list, map or set"},
        {"x: int = 1\nx.f = 2",
         "2:1: cannot assign to .f; the left side of = must be a variable, x[i] or x[]"},
        // Statements.
        {"throw 5", "1:7: throw needs an error, got int (make one with error(code, message))"},
        {"skip",
         "1:1: skip can only be used inside a walk or a while, e.g. nums.walk(n) { if n < 0 { "
         "skip } }"},
        {"return", "1:1: return can only be used inside a function"},
        {"if 1 {\n  print(1)\n}",
         "1:4: condition must be a bool, got int (compare explicitly, e.g. x > 0)"},
        // Built-in calls.
        {"print(1, 2)", "1:1: print expects 1 argument, got 2"},
        {"x: int = print(1)", "1:10: print does not return a value"},
        {"len(1)", "1:1: the result of len is not used"},
        {"error(100, \"x\")",
         "1:1: the error made here is not used; to raise it, write throw error(...)"},
        {"e: error = error(5, \"x\")",
         "1:18: error codes below 100 are reserved for Mivo's own errors; use 100 or more"},
        {"e: error = error(-1, \"x\")",
         "1:18: error codes below 100 are reserved for Mivo's own errors; use 100 or more"},
        {"e: error = error(100, 5)", "1:23: an error message must be a str, got int"},
        {"f: file = file(1)", "1:16: the path of a file must be a str, got int"},
        {"nosuch(1)", "1:1: unknown function \"nosuch\""},
        {"print(zz)", "1:7: undefined variable zz"},
        // Types.
        {"x: {float} = 1",
         "1:5: a float cannot be a set element (nan is not equal to itself, so it could never be "
         "found again); elements can be int, byte, bool or str"},
        {"m: {[int]: str} = 1",
         "1:5: a [int] cannot be a map key (lists and maps can change after being used as a key); "
         "keys can be int, byte, bool or str"},
        {"m: {[int]: nosuch} = 1",
         "1:5: a [int] cannot be a map key (lists and maps can change after being used as a key); "
         "keys can be int, byte, bool or str"},
        {"m: {error: int} = 1",
         "1:5: an error cannot be a map key (only simple values can); keys can be int, byte, bool "
         "or str"},
        {"s: {[int]} = 1",
         "1:5: a [int] cannot be a set element (lists, maps and sets can change after being "
         "added); elements can be int, byte, bool or str"},
        {"x: strng = 1", "1:4: unknown type \"strng\"" + knownTypes},
        {"x: m.Thing = 1", "1:4: unknown type m.Thing: m is not an imported file"},
        // The built-in type names of library modules: the modules that are built resolve, a
        // wrong name after a built-in module part is its own error, and a module not built
        // yet is refused as such, not as unknown.
        {"x: html = nil",
         "1:11: nil is for optional values and errors: email: ?str = nil, err: error = nil"},
        {"x: tcp.listener = nil",
         "1:19: nil is for optional values and errors: email: ?str = nil, err: error = nil"},
        {"x: tcp.other = nil",
         "1:4: unknown type tcp.other (tcp.listener is the type of tcp.listen's)"},
        {"x: ?[http.client] = nil",
         "1:6: unknown type http.client (the HTTP types are http, http.request, http.response, "
         "http.route, http.server, http.handler, http.middleware, http.upload, http.session, for "
         "events http.stream, http.streamer, http.feed and http.event, and http.socket)"},
        {"x: int = html.parse(\"<p>\")", "1:10: cannot assign html to x, which has type int"},
        {"x: ? ?int = nil", "1:4: ?int is optional already: one ? is enough"},
        {"x: ?error = nil", "1:4: an error can be nil already: write error, not ?error"},
        {"x: {date: int} = 1", "1:18: cannot assign int to x, which has type {date: int}"},
        {"x: {time} = 1", "1:13: cannot assign int to x, which has type {time}"},
        // Locked constants.
        {"lock L: [int] = 1",
         "1:9: only int, float, byte, bool and str values can be locked, not a [int]"},
        {"x: int = 1\nlock L: int = x",
         "2:15: the value of a lock must be known when compiling (literals, other locked values "
         "and operators on them); the variable x isn't"},
        {"lock L: int = nosuch(1)",
         "1:15: the value of a lock must be known when compiling (literals, other locked values "
         "and operators on them); a call of nosuch isn't"},
        {"lock L: str = 5", "1:15: cannot assign int to L, which has type str"},
    };
    for (const Case& c : cases) {
        // The source is printed with a mismatch, because several rows expect the same message and
        // the text alone would not tell which one failed.
        EXPECT_EQ(errorOf(c.source), c.want) << c.source;
    }
}

// Slots run on from one module to the next: a takes 0 and 1, e takes 2, then b takes 3 and 4 and f
// takes 5. The import emits no code, and the drops of both modules come together before a single
// HALT, so the library's variables are still alive while the main module runs. Equal strings share
// one entry: the literal given to b has the same text as the position of f's error, so both use
// string 3.
TEST(Compile, ModulesShareOneTopLevelFrame) {
    auto r = compile({{"lib.mivo", "a: str = \"x\"\ne: error = error(100, \"m\")\n"},
                      {"main.mivo",
                       "import \"lib\"\nb: str = \"main.mivo:3:12\"\nf: error = "
                       "error(100, \"n\")\n"}});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const Program& p = r.value();
    EXPECT_EQ(Listing(p),
              "strings:\n"
              "  0  \"x\"\n"
              "  1  \"m\"\n"
              "  2  \"lib.mivo:2:12\"\n"
              "  3  \"main.mivo:3:12\"\n"
              "  4  \"n\"\n"
              "slots: 6\n"
              "code:\n"
              "  0000  PUSH_STR 0  ; \"x\"\n"
              "  0001  STORE_STR 0  ; a\n"
              "  0002  PUSH_INT 100\n"
              "  0003  PUSH_STR 1  ; \"m\"\n"
              "  0004  MAKE_ERROR  ; at lib.mivo:2:12\n"
              "  0005  STORE_INT 2  ; e\n"
              "  0006  PUSH_STR 3  ; \"main.mivo:3:12\"\n"
              "  0007  STORE_STR 3  ; b\n"
              "  0008  PUSH_INT 100\n"
              "  0009  PUSH_STR 4  ; \"n\"\n"
              "  0010  MAKE_ERROR  ; at main.mivo:3:12\n"
              "  0011  STORE_INT 5  ; f\n"
              "  0012  DROP_VAR 0  ; a, at the end\n"
              "  0013  DROP_VAR 2  ; e, at the end\n"
              "  0014  DROP_VAR 3  ; b, at the end\n"
              "  0015  DROP_VAR 5  ; f, at the end\n"
              "  0016  HALT\n");
    // The order is that of the module list. References name a file by its index here, so it must
    // stay in step with them.
    EXPECT_EQ(p.Files, (std::vector<std::string>{"lib.mivo", "main.mivo"}));
}

// The same faulty line is compiled once as the main module and once as an import, so the two
// results differ in nothing but the file name.
TEST(Compile, ErrorsOutsideTheMainModuleNameTheirFile) {
    const std::string lib = "x: int = \"a\"\n";
    // In the main module: a plain positioned error.
    auto inMain = compileMain(lib);
    ASSERT_FALSE(inMain.ok());
    // As gives a null pointer when the error is of another kind, so the pair of checks proves that
    // it is the plain positioned error and not the wrapped one.
    EXPECT_NE(inMain.error().As<lexer::Error>(), nullptr);
    EXPECT_EQ(inMain.error().As<lexer::FileError>(), nullptr);
    EXPECT_EQ(inMain.error().Message(), "1:10: cannot assign str to x, which has type int");
    // The same error in an imported file carries that file's name.
    auto inLib = compile({{"lib/util.mivo", lib}, {"main.mivo", "import \"lib/util\"\n"}});
    ASSERT_FALSE(inLib.ok());
    const auto* fileErr = inLib.error().As<lexer::FileError>();
    // This must be an ASSERT: the next line reads through the pointer, and a null one would crash
    // the test program instead of failing the test.
    ASSERT_NE(fileErr, nullptr);
    EXPECT_EQ(fileErr->File, "lib/util.mivo");
    EXPECT_EQ(inLib.error().Message(),
              "lib/util.mivo:1:10: cannot assign str to x, which has type int");
}

// Names an import takes in code: the last part of the path without its extension, unless "as"
// gives another. The rows cover names that cannot be used, clashes with other imports, built-ins
// and variables, and what may be done through the name.
TEST(Compile, ImportNames) {
    struct Case {
        std::string main;
        std::string want;
    };
    // The paths "lib/2d.mivo" and "print.mivo" are not among the modules compiled below. Those
    // rows still get the error about the name, so the name is checked before the module is needed.
    const Case cases[] = {
        {"import \"lib/2d.mivo\"",
         "1:8: the file name \"2d\" can't be used as a name in code; give it one: import "
         "\"lib/2d.mivo\" as name"},
        {"import \"lib/util.mivo\"\nimport \"other/util.mivo\"",
         "2:1: two imports are named util (the other at 1:1); give one another name: import "
         "\"other/util.mivo\" as name"},
        {"import \"lib/util.mivo\"\nimport \"other/util.mivo\" as other", "(compiled)"},
        {"import \"print.mivo\"",
         "1:1: print is a built-in name; give the import another: import \"print.mivo\" as name"},
        {"import \"lib/util\"\nutil: int = 1",
         "2:1: util is an imported file (import at 1:1) and cannot be a variable"},
        {"import \"lib/util\"\nprint(util)",
         "2:7: util is an imported file (import at 1:1); use one of its names: util.name"},
        {"import \"lib/util\"\nutil.x = 1",
         "2:1: util.x belongs to lib/util.mivo: only that file can change it"},
        {"import \"lib/util\"\nx: util.Thing = 1",
         "2:4: lib/util.mivo has no obj type or trait Thing"},
    };
    for (const Case& c : cases) {
        // The same two libraries are passed for each row, even when the row does not import them.
        // Both are valid by themselves, so an error can come from the main module alone.
        auto r = compile({{"lib/util.mivo", "x: int = 1\n"},
                          {"other/util.mivo", "y: int = 2\n"},
                          {"main.mivo", c.main + "\n"}});
        EXPECT_EQ(r.ok() ? "(compiled)" : r.error().Message(), c.want) << c.main;
    }
}

TEST(Compile, ImportsAndVariablesRecordReferences) {
    auto r = compile(
        {{"util.mivo", "v: int = 1\n"}, {"main.mivo", "import \"util\"\nx: int = 1\nprint(x)\n"}});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const std::vector<Ref>& refs = r.value().Refs;
    // Imports are named, and their references recorded, before any top-level code compiles.
    ASSERT_EQ(refs.size(), 4u);
    const Ref& imp = refs[0];
    EXPECT_EQ(imp.File, 1);
    // Column 9 is the first letter inside the quotes of import "util", and the length of 4 covers
    // the name without the quotes. The target is the start of the imported file, and Info shows
    // the name with the extension that the source left out.
    EXPECT_EQ(imp.Pos, (lexer::Pos{1, 9}));
    EXPECT_EQ(imp.Len, 4);
    EXPECT_EQ(imp.DefFile, 0);
    EXPECT_EQ(imp.Def, (lexer::Pos{1, 1}));
    EXPECT_EQ(imp.Info, "import \"util.mivo\"");
    EXPECT_EQ(refs[1].File, 0);
    EXPECT_EQ(refs[1].Info, "v: int");
    EXPECT_EQ(refs[2].Pos, (lexer::Pos{2, 1}));  // the declaration
    const Ref& use = refs[3];
    EXPECT_EQ(use.File, 1);
    EXPECT_EQ(use.Pos, (lexer::Pos{3, 7}));
    EXPECT_EQ(use.Len, 1);
    EXPECT_EQ(use.DefFile, 1);
    EXPECT_EQ(use.Def, (lexer::Pos{2, 1}));
    EXPECT_EQ(use.Info, "x: int");
}

TEST(Compile, SeenModuleLendsLocksButNotVariables) {
    auto list = modules({{"lib.mivo", "v: int = 1\nlock LIMIT: int = 10\nprint(v)\n"},
                         {"lib_test.mivo", "print(LIMIT)\n"}});
    // With this set, the test module uses LIMIT with no import and no prefix. The lock itself
    // emits no code, so the library's v and print(v) fill 0 to 3 and the pushed 10 is at 4, before
    // the PRINT_INT at 5.
    list[1].Sees = 1;
    auto r = CompileModules(list);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_NE(code(r.value()).find("PUSH_INT 10\n  0005  PRINT_INT\n"), std::string::npos)
        << code(r.value());

    list = modules({{"lib.mivo", "v: int = 1\n"}, {"lib_test.mivo", "print(v)\n"}});
    list[1].Sees = 1;
    auto hidden = CompileModules(list);
    ASSERT_FALSE(hidden.ok());
    // The message has no file name in front, because the failing module is the last one and so
    // counts as the main module.
    EXPECT_EQ(hidden.error().Message(), "1:7: undefined variable v");

    // The module under test runs none of its statements but declares its locks.
    list = modules({{"lib.mivo", "v: str = \"x\"\nlock L: int = 2\nprint(v)\n"},
                    {"lib_test.mivo", "print(L)\n"}});
    list[0].Bare = true;
    list[1].Sees = 1;
    auto bare = CompileModules(list);
    ASSERT_TRUE(bare.ok()) << bare.error().Message();
    EXPECT_EQ(code(bare.value()),
              "  0000  PUSH_INT 2\n"
              "  0001  PRINT_INT\n"
              "  0002  HALT\n");
    // The declaration of v counts as a statement too, so it is skipped along with print(v): no
    // slot is reserved, nothing is stored and no drop is needed.
    EXPECT_EQ(bare.value().Slots, 0);
}

// Lock values are worked out while compiling and pushed as constants, so there are no slots,
// stores or drops. The text of S is already joined to "n=-5", and the 2 of F becomes a float.
// Negating the locked byte C wraps within 0..255: 256 - 5 is 251.
TEST(Compile, LocksArePushedWhereUsed) {
    auto r = compileMain(
        "lock N: int = -5\nlock S: str = \"n=${N}\"\nlock F: float = 2\nlock C: byte = 5\n"
        "lock B: byte = -C\n"
        "print(N)\nprint(S)\nprint(F)\nprint(B)\n");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Listing(r.value()),
              "strings:\n"
              "  0  \"n=-5\"\n"
              "slots: 0\n"
              "code:\n"
              "  0000  PUSH_INT -5\n"
              "  0001  PRINT_INT\n"
              "  0002  PUSH_STR 0  ; \"n=-5\"\n"
              "  0003  PRINT_STR\n"
              "  0004  PUSH_FLOAT 2\n"
              "  0005  PRINT_FLOAT\n"
              "  0006  PUSH_INT 251\n"
              "  0007  PRINT_INT\n"
              "  0008  HALT\n");
}

TEST(Analyze, CollectsDistinctErrorsAndGoesOn) {
    auto list = modules({{"main.mivo", "print(zz)\nx: int = \"a\"\nprint(x)\nprint(yy)\n"}});
    // The same statement twice gives the same error at the same place: recorded once.
    auto& stmts = list[0].AST->Stmts;
    // Both entries then lead to the same tree node, so position and text are identical. Four
    // statements fail, but three errors are expected.
    stmts.insert(stmts.begin() + 1, stmts[0]);
    Analysis a = AnalyzeAt(list, {});
    std::vector<std::string> got;
    for (const auto& e : a.program.Errors) got.push_back(e.Message());
    EXPECT_EQ(got, (std::vector<std::string>{
                       "1:7: undefined variable zz",
                       "2:10: cannot assign str to x, which has type int",
                       "4:7: undefined variable yy",
                   }));
    ASSERT_TRUE(a.error);
    // No error ended this compilation, so the field holds the first collected one.
    EXPECT_EQ(a.error.Message(), "1:7: undefined variable zz");
    // x was declared despite its failed value, so print(x) compiled.
    EXPECT_NE(code(a.program).find("LOAD_INT 0  ; x\n"), std::string::npos);
    // The program is finished with its HALT even though statements in it failed.
    EXPECT_EQ(a.program.Code.back().Op, HALT);
}

TEST(Analyze, StopsAtTheFiftyFirstError) {
    std::string text;
    // The numbered names keep the texts distinct. Equal errors are recorded once, so repeating one
    // name on one line would never reach the limit.
    for (int i = 1; i <= 60; i++) text += "print(v" + std::to_string(i) + ")\n";
    Analysis a = AnalyzeAt(modules({{"main.mivo", text}}), {});
    EXPECT_EQ(a.program.Errors.size(), 50u);
    // The 51st error ends the compilation and is returned here without being added to Errors. With
    // 50 collected errors, this field therefore does not hold the first of them, and v52 to v60
    // are not reached.
    EXPECT_EQ(a.error.Message(), "51:7: undefined variable v51");
}

// Collected errors follow the same rule as a normal compilation: the library's error is wrapped
// with its file name, the main module's is not. An error in the library does not keep the main
// module from being compiled.
TEST(Analyze, WrapsErrorsOfOtherModules) {
    Analysis a = AnalyzeAt(
        modules({{"lib.mivo", "print(q)\n"}, {"main.mivo", "import \"lib\"\nprint(r)\n"}}), {});
    ASSERT_EQ(a.program.Errors.size(), 2u);
    EXPECT_NE(a.program.Errors[0].As<lexer::FileError>(), nullptr);
    EXPECT_EQ(a.program.Errors[0].Message(), "lib.mivo:1:7: undefined variable q");
    EXPECT_EQ(a.program.Errors[1].Message(), "2:7: undefined variable r");
}

// Import names are settled before statements compile, so the undefined zz is never reported and
// the code is empty, without even a HALT. The error is found in the error field alone, so a caller
// that looks only at Errors would miss it.
TEST(Analyze, DeclarationErrorsStopEverything) {
    Analysis a = AnalyzeAt(modules({{"main.mivo", "import \"lib/2d.mivo\"\nprint(zz)\n"}}), {});
    EXPECT_TRUE(a.program.Errors.empty());
    EXPECT_EQ(a.error.Message(),
              "1:8: the file name \"2d\" can't be used as a name in code; give it one: import "
              "\"lib/2d.mivo\" as name");
    EXPECT_TRUE(a.program.Code.empty());
}

// A statement the parser never makes: an expression statement that is not a call.
std::vector<Module> withBadStatement(const std::string& before, const std::string& after) {
    auto list = modules({{"main.mivo", before + after}});
    ast::Program& tree = *list[0].AST;
    auto* lit = tree.New<ast::IntLit>();
    lit->Value = 1;
    lit->Pos = {1, 1};
    auto* bad = tree.New<ast::ExprStmt>();
    bad->X = lit;
    size_t at = 0;
    // Counting line ends gives the index to insert at, so `before` must hold exactly one statement
    // per line, each ended by a newline. For "print(zz)\n" the count is 1, and the bad statement
    // lands between it and what follows; for an empty text it is 0, the front.
    for (char c : before) at += c == '\n';
    tree.Stmts.insert(tree.Stmts.begin() + static_cast<long>(at), bad);
    return list;
}

TEST(Compile, FaultsOfTheCompiler) {
    // Normal mode: the fault ends the compilation as an ir: error.
    auto normal = CompileModules(withBadStatement("", "print(1)\n"));
    ASSERT_FALSE(normal.ok());
    EXPECT_EQ(normal.error().Message(), "ir: unexpected statement");
    // Although the fault arises in the main module, it is not a lexer::Error, so code that looks
    // for a source position must be ready to find none.
    EXPECT_EQ(normal.error().As<lexer::Error>(), nullptr);
    // Editor mode with no error before it: the fault still ends the compilation.
    Analysis first = AnalyzeAt(withBadStatement("", "print(zz)\n"), {});
    EXPECT_EQ(first.error.Message(), "ir: unexpected statement");
    // The fault is returned in the error field without being collected, and print(zz) after it is
    // not compiled, or its error would be here.
    EXPECT_TRUE(first.program.Errors.empty());
    // Editor mode after an error: the fault is one more collected error, and the rest goes on.
    Analysis later = AnalyzeAt(withBadStatement("print(zz)\n", "print(yy)\n"), {});
    std::vector<std::string> got;
    for (const auto& e : later.program.Errors) got.push_back(e.Message());
    EXPECT_EQ(got,
              (std::vector<std::string>{"1:7: undefined variable zz", "ir: unexpected statement",
                                        "2:7: undefined variable yy"}));
}

// The position of the throw keyword is compiled in as a string, the program's sole one, as nil
// needs no text. The drop of e still follows the THROW: code after a throw is emitted as usual.
TEST(Compile, ThrowCarriesItsPosition) {
    auto r = compileMain("e: error = nil\nthrow e\n");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Listing(r.value()),
              "strings:\n"
              "  0  \"main.mivo:2:1\"\n"
              "slots: 1\n"
              "code:\n"
              "  0000  PUSH_NIL\n"
              "  0001  STORE_INT 0  ; e\n"
              "  0002  LOAD_INT 0  ; e\n"
              "  0003  THROW  ; at main.mivo:2:1\n"
              "  0004  DROP_VAR 0  ; e, at the end\n"
              "  0005  HALT\n");
}

// A later store is marked as replacing, because the slot already holds a value that has to be
// released. This also holds inside the block: s belongs to the outer scope, so the store at 7
// replaces its value and the end of the block drops nothing.
TEST(Compile, ReplacingStoresReleaseTheOldValue) {
    auto r = compileMain("s: str = \"a\"\ns = \"b\"\nif true {\n  s = \"c\"\n}\nt: str = s\n");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const Program& p = r.value();
    EXPECT_EQ(code(p),
              "  0000  PUSH_STR 0  ; \"a\"\n"
              "  0001  STORE_STR 0  ; s\n"
              "  0002  PUSH_STR 1  ; \"b\"\n"
              "  0003  STORE_STR 0  ; s (replaces)\n"
              "  0004  PUSH_INT 1\n"
              "  0005  JUMP_IF_FALSE 8\n"
              "  0006  PUSH_STR 2  ; \"c\"\n"
              "  0007  STORE_STR 0  ; s (replaces)\n"
              "  0008  LOAD_STR 0  ; s\n"
              "  0009  STORE_STR 2  ; t\n"
              "  0010  DROP_VAR 0  ; s, at the end\n"
              "  0011  DROP_VAR 2  ; t, at the end\n"
              "  0012  HALT\n");
    // Only first stores open lifetimes.
    ASSERT_EQ(p.Lives.size(), 2u);
    EXPECT_EQ(p.Lives[0].From, 2);
    EXPECT_EQ(p.Lives[1].From, 10);
}

}  // namespace
}  // namespace mivo::ir
