// The library-module mechanism over a table of tiny texts (order, parts, one module asking for
// another, faults), the internal primitives, the shield, and every embedded text of ir/lib.
#include "ir/library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ir/testing.h"
#include "ir/types.h"

namespace mivo::ir {
namespace {

// Parses the text as the single module main.mivo. A parse error is recorded as a test failure and
// gives an empty module list, so the caller goes on instead of reading a value that is not there.
std::vector<Module> mainModule(const std::string& text) {
    auto parsed = testing::ParseModules({{"main.mivo", text}});
    EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
    return parsed.ok() ? std::move(parsed).value() : std::vector<Module>{};
}

// A table of tiny texts and the calls that reach them.
const LibraryTable kTiny = {
    {"a.mivo",
     "fn f(): int {\n    return 1\n}\nfn viaB(): int {\n    return callB() + 10\n}\n",
     {}},
    {"b.mivo",
     "count: int = 40 + 2\nobj Box {\n    n: int\n}\nfn g(): int {\n    return 2\n}\n",
     {}},
    {"p.mivo",
     "fn own(): int {\n    return 3\n}\n",
     {{"shared.mivo", "fn twice(n: int): int {\n    return n * 2\n}\n"}}},
    {"q.mivo", "", {{"shared.mivo", "fn twice(n: int): int {\n    return n * 2\n}\n"}}},
    {"bad.mivo", "fn broken( {\n", {}},
    {"wrong.mivo", "fn h(): int {\n    return \"x\"\n}\n", {}},
    {"prims.mivo",
     "lock code: int = 11\nfn now(): int {\n    return __now()\n}\nfn fails() {\n    __fail(code, "
     "\"no\")\n}\n",
     {}},
};

// Each row is call, module, func, variable. countB has an empty func and so reads the variable
// count of b.mivo; missing names a function that a.mivo does not declare, to provoke the table
// fault tested below.
const std::vector<LibraryBridge> kBridges = {
    {"callA", "a.mivo", "f", ""},         {"callB", "b.mivo", "g", ""},
    {"viaB", "a.mivo", "viaB", ""},       {"countB", "b.mivo", "", "count"},
    {"twiceP", "p.mivo", "twice", ""},    {"twiceQ", "q.mivo", "twice", ""},
    {"broken", "bad.mivo", "broken", ""}, {"missing", "a.mivo", "nope", ""},
    {"wrong", "wrong.mivo", "h", ""},     {"now", "prims.mivo", "now", ""},
    {"fails", "prims.mivo", "fails", ""},
};

// Compiles the text over kTiny with every bridge on. Nothing is preloaded and reachedOnly stays
// false, so a module comes in only when a call asks for it, and then with all its bodies.
LibraryCompile tiny(const std::string& text) {
    LibrarySetup setup;
    setup.table = &kTiny;
    setup.bridges = kBridges;
    return CompileWithLibrary(setup, mainModule(text));
}

// The file order comes from kTiny, not from the order of the calls. The attempts are one for the
// first try plus one for each library module that turns out to be needed: callB and then callA
// gives 1 + 2 = 3, and print(1) stays at 1.
TEST(LibraryModules, StandInTableOrderWhateverOrderTheyAreAskedIn) {
    struct Case {
        std::string program;
        std::vector<std::string> files;
        int attempts;
    } cases[] = {
        {"print(1)\n", {"main.mivo"}, 1},
        {"print(callB())\nprint(callA())\n", {"a.mivo", "b.mivo", "main.mivo"}, 3},
        {"print(callA())\nprint(callB())\n", {"a.mivo", "b.mivo", "main.mivo"}, 3},
        // a.mivo's own text asks for b.mivo, which nothing had asked for when it started.
        {"print(viaB())\n", {"a.mivo", "b.mivo", "main.mivo"}, 3},
        {"print(countB())\n", {"b.mivo", "main.mivo"}, 2},
        {"print(twiceQ(1) + twiceP(2))\n", {"p.mivo", "q.mivo", "main.mivo"}, 3},
    };
    for (const Case& c : cases) {
        LibraryCompile r = tiny(c.program);
        ASSERT_TRUE(r.result.ok()) << c.program << r.result.error().Message();
        EXPECT_EQ(r.result->Files, c.files) << c.program;
        EXPECT_EQ(r.attempts, c.attempts) << c.program;
    }
}

// shared.mivo is joined to both p.mivo and q.mivo, and each gets its own copy of twice under its
// own name; no function is named after shared.mivo. p.own is listed although nothing calls it,
// because reachedOnly is off, and it stands before p.twice since a part's statements follow the
// module's own.
TEST(LibraryModules, APartBelongsToEachModuleItIsJoinedTo) {
    LibraryCompile r = tiny("print(twiceP(1))\nprint(twiceQ(2))\n");
    ASSERT_TRUE(r.result.ok()) << r.result.error().Message();
    std::vector<std::string> names;
    for (const Func& f : r.result->Funcs) names.push_back(f.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"p.own", "p.twice", "q.twice"}));
}

TEST(LibraryModules, FaultsAndErrorsOfLibraryTexts) {
    struct Case {
        std::string program;
        std::string want;
    } cases[] = {
        {"print(missing())\n", "ir: a.mivo has no function nope"},
        {"print(broken())\n", "ir: bad.mivo: "},
        {"print(wrong())\n", "wrong.mivo:2:"},
    };
    for (const Case& c : cases) {
        LibraryCompile r = tiny(c.program);
        ASSERT_FALSE(r.result.ok()) << c.program;
        EXPECT_TRUE(r.result.error().Message().starts_with(c.want))
            << c.program << r.result.error().Message();
    }
}

TEST(LibraryModules, TheTopLevelOfLibraryModulesRunsFirst) {
    LibraryCompile r = tiny("x: int = countB()\nprint(x)\n");
    ASSERT_TRUE(r.result.ok()) << r.result.error().Message();
    const std::string code = testing::CodeOf(r.result.value());
    // b.mivo's `count` is stored before main reads it back.
    const size_t store = code.find("STORE_INT 0  ; count");
    // Both searches rely on the wording of the listing: the store must be to slot 0 with the note
    // count, and the read must carry the module's name in front. The listing follows code order,
    // so a smaller offset in the text means an earlier instruction.
    const size_t read = code.find("; b.mivo: count");
    ASSERT_NE(store, std::string::npos) << code;
    ASSERT_NE(read, std::string::npos) << code;
    EXPECT_LT(store, read);
}

TEST(LibraryModules, AbandonedAttemptsLeaveNoObjRecordsBehind) {
    // b.mivo declares Box in the second attempt; the third takes its record over.
    const int64_t before = ObjCount();
    LibraryCompile r = tiny("print(callB())\nprint(callA())\n");
    ASSERT_TRUE(r.result.ok()) << r.result.error().Message();
    EXPECT_EQ(r.attempts, 3);
    // ObjCount is not tied to one compilation, so only the difference counts. Box is declared in
    // attempts 2 and 3; a record left over from the second would make the difference 2.
    EXPECT_EQ(ObjCount() - before, 1);
}

// A library module whose functions are reached in every way a program can reach one: a call,
// a function value, a lambda, a trait's method, an obj field's default, and a call of a
// function declared before the caller, which an earlier round had passed over.
const LibraryTable kReach = {
    {"b.mivo", "fn g(): int {\n    return 2\n}\n", {}},
    {"r.mivo",
     "trait Shape {\n    fn area(): int\n}\n"
     "obj Sq: Shape {\n    n: int\n    fn area(): int => self.n * self.n\n"
     "    fn side(): int => self.n\n}\n"
     "obj Btn {\n    on: fn(int): int = twice\n}\n"
     "fn twice(n: int): int => n * 2\n"
     "fn square(n: int): int => n * n\n"
     "fn early(): int => 7\n"
     "fn total(s: Shape): int => s.area()\n"
     "fn shapes(): int {\n    s: Sq = Sq{n: 3}\n    return total(s)\n}\n"
     "fn value(): int {\n    f: fn(int): int = square\n    return f(3)\n}\n"
     "fn lambda(): int {\n    g: fn(int): int = fn(n: int): int => n + early()\n"
     "    return g(1)\n}\n"
     "fn button(): int {\n    b: Btn = Btn{}\n    return b.on(5)\n}\n"
     "fn late(): int => early() + 1\n"
     "fn needsB(): int => callB()\n",
     {}},
};

// callB is bridged here too, because the body of needsB in r.mivo calls it: bridges apply inside
// library texts as well as in the program.
const std::vector<LibraryBridge> kReachBridges = {
    {"callB", "b.mivo", "g", ""},        {"rShapes", "r.mivo", "shapes", ""},
    {"rValue", "r.mivo", "value", ""},   {"rLambda", "r.mivo", "lambda", ""},
    {"rButton", "r.mivo", "button", ""}, {"rLate", "r.mivo", "late", ""},
    {"rNeedsB", "r.mivo", "needsB", ""},
};

// Takes reachedOnly as a parameter so that a test can compile the same program both ways and
// compare the results.
LibraryCompile reachCompile(const std::string& text, bool reachedOnly) {
    LibrarySetup setup;
    setup.table = &kReach;
    setup.bridges = kReachBridges;
    setup.reachedOnly = reachedOnly;
    return CompileWithLibrary(setup, mainModule(text));
}

// The names of the functions with a body; a bodiless one is a FUNC and the one instruction
// no road knows, with its arguments in the first slots.
std::vector<std::string> withBodies(const Program& p) {
    // Collects the names in sorted order, since the expected lists are sorted, and checks the
    // shape of each bodiless function on the way. The checked at() throws on an Entry outside the
    // code instead of reading past its end.
    std::vector<std::string> names;
    for (const Func& f : p.Funcs) {
        const size_t entry = static_cast<size_t>(f.Entry);
        EXPECT_EQ(p.Code.at(entry).Op, FUNC) << f.Name;
        // The instruction right after FUNC decides: kNoBody there means no body was compiled.
        // Lambdas are all listed under one word, whatever their Name holds.
        if (p.Code.at(entry + 1).Op != kNoBody) {
            names.push_back(f.Lambda ? "lambda" : f.Name);
            continue;
        }
        // Even without a body the frame must fit its arguments: parameter j in slot j and no slots
        // beyond them. When nothing reaches square(n), it must still have ParamSlots {0} and Slots
        // 1.
        EXPECT_EQ(f.ParamSlots.size(), f.Params.size()) << f.Name;
        for (size_t j = 0; j < f.ParamSlots.size(); j++) EXPECT_EQ(f.ParamSlots[j], int64_t(j));
        EXPECT_EQ(f.Slots, int64_t(f.Params.size())) << f.Name;
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Each program reaches r.mivo by another route. In the rShapes case total calls area only through
// the trait, yet r.Sq.area must have a body, while r.Sq.side, which nothing reaches, must be
// absent from the list.
TEST(ReachedOnly, LibraryFunctionsGetBodiesOnlyWhenReached) {
    struct Case {
        std::string program;
        std::vector<std::string> bodies;  // sorted; r.twice is an obj field's default
        std::vector<std::string> files;
        int attempts;
    } cases[] = {
        {"print(rLate())\n", {"r.early", "r.late", "r.twice"}, {"r.mivo", "main.mivo"}, 2},
        {"print(rShapes())\n",
         {"r.Sq.area", "r.shapes", "r.total", "r.twice"},
         {"r.mivo", "main.mivo"},
         2},
        {"print(rValue())\n", {"r.square", "r.twice", "r.value"}, {"r.mivo", "main.mivo"}, 2},
        {"print(rLambda())\n",
         {"lambda", "r.early", "r.lambda", "r.twice"},
         {"r.mivo", "main.mivo"},
         2},
        {"print(rButton())\n", {"r.button", "r.twice"}, {"r.mivo", "main.mivo"}, 2},
        // Only a reached function asks for b.mivo; the program's own functions all compile.
        {"print(rNeedsB())\n",
         {"b.g", "r.needsB", "r.twice"},
         {"b.mivo", "r.mivo", "main.mivo"},
         3},
        {"fn mine(): int => 1\nprint(rLate())\n",
         {"mine", "r.early", "r.late", "r.twice"},
         {"r.mivo", "main.mivo"},
         2},
    };
    for (const Case& c : cases) {
        LibraryCompile r = reachCompile(c.program, true);
        ASSERT_TRUE(r.result.ok()) << c.program << r.result.error().Message();
        EXPECT_EQ(withBodies(r.result.value()), c.bodies) << c.program;
        EXPECT_EQ(r.result->Files, c.files) << c.program;
        EXPECT_EQ(r.attempts, c.attempts) << c.program;
        // Without it, every function of every module asked for has its body.
        LibraryCompile whole = reachCompile(c.program, false);
        ASSERT_TRUE(whole.result.ok()) << c.program << whole.result.error().Message();
        // As many bodies as functions means none was left out. Files and attempts are not compared
        // for this compile, because the body of needsB is now compiled in each case and asks for
        // b.mivo.
        EXPECT_EQ(withBodies(whole.result.value()).size(), whole.result->Funcs.size()) << c.program;
    }
}

// Leaving out library bodies must not change what the user is told, so the two messages are
// compared with each other and not with a fixed text. The second program has faults in both b and
// c, which shows that the choice of the first one does not change either.
TEST(ReachedOnly, TheProgramsOwnErrorsComeAsWithEveryBody) {
    const std::string programs[] = {
        // A function nothing calls still compiles, and the first error is the first one.
        "fn unused(): int {\n    return \"x\"\n}\nprint(rLate())\n",
        "fn a(): int => rLate()\nfn b(): int {\n    return \"x\"\n}\nfn c(): str => 1\n",
        "print(rLate())\nx: int = \"y\"\n",
        "print(nothing())\n",
    };
    for (const std::string& program : programs) {
        LibraryCompile reached = reachCompile(program, true);
        LibraryCompile whole = reachCompile(program, false);
        ASSERT_FALSE(reached.result.ok()) << program;
        ASSERT_FALSE(whole.result.ok()) << program;
        EXPECT_EQ(reached.result.error().Message(), whole.result.error().Message()) << program;
    }
}

// The primitives are known by name only in library texts. A program that calls __now gets an
// unknown function at 1:7, the column after "print(", yet it may declare a __now of its own, and
// it can reach the primitive through a library function such as now.
TEST(InternalPrimitives, OnlyInsideLibraryModules) {
    struct Case {
        std::string program;
        std::string want;  // error text, or empty for success
    } cases[] = {
        {"print(__now())\n", "1:7: unknown function \"__now\""},
        {"fn __now(): int {\n    return 5\n}\nprint(__now())\n", ""},
        {"print(now())\n", ""},
        {"fails()\n", ""},
    };
    for (const Case& c : cases) {
        LibraryCompile r = tiny(c.program);
        if (c.want.empty()) {
            EXPECT_TRUE(r.result.ok()) << c.program << r.result.error().Message();
        } else {
            ASSERT_FALSE(r.result.ok()) << c.program;
            EXPECT_EQ(r.result.error().Message(), c.want);
        }
    }
    // The programs are only compiled, so the listing has to show that the primitives became
    // instructions. The search is case-sensitive: the lower-case function names now and fails
    // cannot match NOW and FAIL.
    LibraryCompile r = tiny("print(now())\nfails()\n");
    ASSERT_TRUE(r.result.ok()) << r.result.error().Message();
    const std::string code = testing::CodeOf(r.result.value());
    EXPECT_NE(code.find("NOW"), std::string::npos) << code;
    EXPECT_NE(code.find("FAIL"), std::string::npos) << code;
}

// Each text is the only module of its own table and is preloaded, so its bodies are compiled
// although print(1) calls none of them. In the second case 4:19 is the place of "x" in the text,
// and argument 2 is counted among the arguments of w, leaving out w itself.
TEST(InternalPrimitives, CompileErrorsOfTheOnesHandledOneByOne) {
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"fn f(n: int) {\n    __fail(n, \"x\")\n}\n", "__fail needs a fixed code"},
        {"fn w(a: int, b: float) {\n}\nfn f() {\n    __spawn(w, 1, \"x\")\n}\n",
         "4:19: argument 2 of __spawn must be a float, got str"},
        {"fn w(): int {\n    return 1\n}\nfn f() {\n    __spawn(w)\n}\n",
         "__spawn needs a function that returns nothing, and its arguments"},
        {"fn f() {\n    __spawn()\n}\n", "__spawn needs a function"},
    };
    for (const Case& c : cases) {
        LibraryTable table = {{"t.mivo", c.text, {}}};
        LibrarySetup setup;
        setup.table = &table;
        setup.preload = {"t.mivo"};
        LibraryCompile r = CompileWithLibrary(setup, mainModule("print(1)\n"));
        ASSERT_FALSE(r.result.ok()) << c.text;
        EXPECT_NE(r.result.error().Message().find(c.want), std::string::npos)
            << r.result.error().Message();
    }
}

TEST(ErrorShield, RaisesAgainAtTheCallAndGivesItsSlotsBack) {
    LibraryCompile r = tiny("print(callA())\nprint(callA())\n");
    ASSERT_TRUE(r.result.ok()) << r.result.error().Message();
    const std::string code = testing::CodeOf(r.result.value());
    // Both shields take the same six slots.
    auto handlerAt = [&](size_t from) {
        const size_t h = code.find("handler in slots", from);
        // Cuts from the handler words to the end of that line, which is the slot range alone.
        // Nothing found gives an empty string, so the first result is checked for being non-empty
        // before the two are compared: two empty ones would be equal.
        return h == std::string::npos ? std::string() : code.substr(h, code.find('\n', h) - h);
    };
    const size_t first = code.find("TRY_BEGIN");
    ASSERT_NE(first, std::string::npos) << code;
    const size_t second = code.find("TRY_BEGIN", first + 1);
    ASSERT_NE(second, std::string::npos) << code;
    EXPECT_FALSE(handlerAt(first).empty()) << code;
    EXPECT_EQ(handlerAt(first), handlerAt(second)) << code;
    // Each operation is looked for on its own from the first TRY_BEGIN onwards, so their presence
    // is checked but not their order.
    for (const char* op : {"TRY_END", "JUMP", "CATCH", "THROW"}) {
        EXPECT_NE(code.find(op, first), std::string::npos) << op << "\n" << code;
    }
}

// Preloading puts the module in from the first attempt, and with reachedOnly off its function
// bodies are compiled although the program calls none.
TEST(EmbeddedTexts, EveryTextParsesAndDeclares) {
    const LibraryTable& table = StandardLibrary();
    // An empty table would let the loop below pass without checking a single text.
    ASSERT_FALSE(table.empty());
    for (const LibraryText& lib : table) {
        LibrarySetup setup;
        setup.table = &table;
        setup.preload = {lib.name};
        LibraryCompile r = CompileWithLibrary(setup, mainModule("print(1)\n"));
        ASSERT_TRUE(r.result.ok()) << lib.name << ": " << r.result.error().Message();
        // A text that draws on other modules (folder.mivo sorts through lists.mivo) brings
        // them in, one attempt each.
        const auto& files = r.result->Files;
        EXPECT_NE(std::find(files.begin(), files.end(), lib.name), files.end()) << lib.name;
        // The files are main.mivo, the preloaded module and the modules it draws on; only the last
        // kind costs an extra attempt. One such module gives 3 files and 2 attempts.
        EXPECT_EQ(r.attempts, static_cast<int>(files.size()) - 1) << lib.name;
    }
    // This goes over every embedded file, so it also covers the parts, which have no table entry
    // of their own.
    for (const std::string& name : EmbeddedLibraryNames()) {
        EXPECT_TRUE(EmbeddedLibraryText(name).has_value()) << name;
    }
}

// The html parser's data tables: the entries of each table function of htmldata.mivo, one a line.
TEST(EmbeddedTexts, HtmlDataTablesHaveTheirCounts) {
    auto text = EmbeddedLibraryText("htmldata.mivo");
    ASSERT_TRUE(text.has_value());
    const std::string all(*text);
    // Counts the lines between the function's head and the first closing brace at the start of a
    // line that open with exactly eight spaces and a quote. An entry that is indented differently,
    // or shares a line with another, is not counted. For an absent function every position is
    // npos, so the loop does not run and the count is 0.
    auto entries = [&](const std::string& fn) {
        size_t at = all.find("fn " + fn + "()");
        EXPECT_NE(at, std::string::npos) << fn;
        const size_t end = all.find("\n}\n", at);
        int n = 0;
        for (size_t i = all.find('\n', at); i < end; i = all.find('\n', i + 1)) {
            if (all.compare(i + 1, 9, "        \"") == 0) n++;
        }
        return n;
    };
    struct Case {
        std::string fn;
        int want;
    };
    const Case cases[] = {{"named_refs", 2231},
                          {"svg_tags", 36},
                          {"svg_attrs", 58},
                          {"foreign_attrs", 11},
                          {"quirks_prefixes", 55}};
    for (const Case& c : cases) EXPECT_EQ(entries(c.fn), c.want) << c.fn;
    int semicolon = 0;
    // Counts keys that end in a semicolon, over the whole text and not just one function. Set
    // against the 2231 entries of named_refs, 2125 leaves 106, the HTML character references that
    // may also be written without the semicolon.
    for (size_t i = all.find(";\": "); i != std::string::npos; i = all.find(";\": ", i + 1)) {
        semicolon++;
    }
    EXPECT_EQ(semicolon, 2125);
    // 0x80 to 0x9F, with the five holes of windows-1252 left as U+FFFD.
    const size_t w = all.find("return [", all.find("fn win1252()"));
    ASSERT_NE(w, std::string::npos);
    // Takes the list with both brackets. 0x80 to 0x9F is 32 values, hence the 31 commas checked
    // below; the first, 8364, is the euro sign at 0x80, and 65533 is U+FFFD for the hole at 0x81.
    const std::string line = all.substr(all.find('[', w), all.find(']', w) - all.find('[', w) + 1);
    EXPECT_EQ(line.substr(0, 20), "[8364, 65533, 8218, ");
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 31);
}

}  // namespace
}  // namespace mivo::ir
