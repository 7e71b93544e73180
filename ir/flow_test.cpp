// Loops, functions, returns, calls and try, driven through CompileModules with modules parsed
// from source: the messages of each form and the jump layouts that the listings show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/testing.h"

namespace mivo::ir {
namespace {

using testing::File;

// Parse errors and compile errors come back through the same Result, so a case can't tell which
// stage refused the source.
support::Result<Program> compile(const std::vector<File>& files) {
    auto modules = testing::ParseModules(files);
    if (!modules) return modules.error();
    return CompileModules(modules.value());
}

// Success gives the fixed text "(compiled)", which lets one table hold both sources that must fail
// and close variants of them that must pass.
std::string errorOf(const std::vector<File>& files) {
    auto r = compile(files);
    return r.ok() ? "(compiled)" : r.error().Message();
}

// Drops everything up to and including the "code:" heading, whose text and line break are the 6
// characters skipped. The listing must contain that heading.
std::string code(const Program& p) {
    const std::string listing = Listing(p);
    return listing.substr(listing.find("code:\n") + 6);
}

// Each case is a whole main.mivo and the exact message expected, with line and column in front, so
// rewording a message or moving its position breaks the case. For (0..5).walk(i, j) the column is
// 16, where j stands, because the error is placed at the last variable.
TEST(Flow, Errors) {
    struct Case {
        const char* src;
        const char* want;
    };
    // Several cases work in pairs. A while true holding a stop can reach the function's end and
    // needs a return after it, even when the stop sits inside an if; when the stop belongs to an
    // inner walk, the outer loop never ends and the function compiles. Likewise an if or a match
    // whose branches return is enough only with an else. Errors about a match range point at its
    // dots: in (9..3), indented by two, that is column 5.
    const Case cases[] = {
        {"while 1 {\n}\n",
         "1:7: condition must be a bool, got int (compare explicitly, e.g. x > 0)"},
        {"skip\n",
         "1:1: skip can only be used inside a walk or a while, e.g. nums.walk(n) { if n < 0 { "
         "skip } }"},
        {"fn f() {\n  stop\n}\n",
         "2:3: stop can only be used inside a walk or a while, e.g. nums.walk(n) { if n < 0 { "
         "stop } }"},
        {"(0..5).walk(i, j) {\n}\n",
         "1:16: walking a range gives one number at a time, so it needs one variable, e.g. "
         "(0..5).walk(i) { ... }"},
        {"(0..5).down().down().walk(i) {\n}\n", "1:15: down is written twice"},
        {"(0..5).down(1).walk(i) {\n}\n", "1:8: down takes nothing: (5..0).down().walk(i) { ... }"},
        {"(0..5).step(1).step(2).walk(i) {\n}\n", "1:16: step is written twice"},
        {"(0..5).step().walk(i) {\n}\n",
         "1:8: step takes 1 argument, how much to count by: (0..100).step(10).walk(i) { ... }"},
        {"(0..10).step(0).walk(i) {\n}\n",
         "1:14: step must be at least 1, got 0; to count down, use .down(): "
         "(10..0).down().step(2)"},
        {"(0..10).step(\"a\").walk(i) {\n}\n",
         "1:14: a range's step is an int, how much to count by, got str"},
        {"(\"a\"..3).walk(i) {\n}\n", "1:2: a range counts ints; its start is a str"},
        {"(0..true).walk(i) {\n}\n", "1:5: a range counts ints; its end is a bool"},
        {"(0..3).walk(i) {\n  i: int = 1\n}\n", "2:3: i is already declared at 1:13"},
        {"fn f(): int {\n  while true {\n    stop\n  }\n}\n",
         "1:4: f must return an int, but it can reach its end without a return"},
        {"fn f(): int {\n  while true {\n    if true {\n      stop\n    }\n  }\n}\n",
         "1:4: f must return an int, but it can reach its end without a return"},
        {"fn f(b: bool): int {\n  if b {\n    return 1\n  }\n}\n",
         "1:4: f must return an int, but it can reach its end without a return"},
        {"fn f() {\n  return 1\n}\n",
         "2:10: f doesn't return a value (it has no return type), so return can't have one"},
        {"fn f(): str {\n  return\n}\n", "2:3: f must return a str: write return and the value"},
        {"fn f(): str {\n  return 1\n}\n", "2:10: f returns a str, not an int"},
        {"fn print() {\n}\n", "1:4: print is a built-in name and cannot be a function"},
        {"fn f() {\n}\nfn f() {\n}\n", "3:4: function f is already defined at 1:4"},
        {"fn f(a: int, a: str) {\n}\n", "1:14: parameter a appears twice (first at 1:6)"},
        {"fn f(a: nope) {\n}\n",
         "1:9: unknown type \"nope\" (known types: int, float, byte, bool, str, error, file, "
         "json, date, time, datetime, buffer, tcp, lists like [int], maps like {str: int}, obj "
         "types and traits)"},
        {"fn f(a: int) {\n}\nf()\n", "3:1: f expects 1 argument, got 0"},
        {"fn f(a: int, b: int) {\n}\nf(1)\n", "3:1: f expects 2 arguments, got 1"},
        {"fn f(a: int) {\n}\nf(\"x\")\n", "3:3: argument a of f must be an int, got str"},
        {"fn f() {\n}\nx: int = f()\n", "3:10: f does not return a value"},
        {"fn f(): int => 1\n", "(compiled)"},
        {"fn f() => 1\n",
         "1:11: f gives an int here: write its result type, fn f(...): int => ..."},
        {"fn f(): int {\n  while true {\n    (0..3).walk(i) {\n      stop\n    }\n  }\n}\n",
         "(compiled)"},
        {"fn f(b: bool): int {\n  if b {\n    return 1\n  } else {\n    return 2\n  }\n}\n",
         "(compiled)"},
        {"e: int = 0\ntry e {\n}\n", "2:5: try needs an error variable, but e is an int"},
        {"try e {\n}\n", "1:5: undefined variable e (declare it first: e: error = nil)"},
        {"fn f() {\n}\ndefer free(x)\n",
         "3:1: free can't be deferred: a variable is freed when its block ends anyway"},
        {"fn show(s: str) {\n}\ndefer show(late)\nlate: str = \"x\"\n",
         "3:12: late is declared after the defer (at 4:1): a defer sees only the variables "
         "declared before it"},
        {"f: float = 1\nmatch f {\n  1 { }\n}\n",
         "2:7: match works on ints, bytes, strs and trait values (by obj type); f is a float"},
        {"n: int = 1\nmatch n {\n  \"a\" { }\n}\n",
         "3:3: match compares an int, and this case is a str"},
        {"s: str = \"a\"\nmatch s {\n  \"a\" { }\n  \"b\", \"a\" { }\n}\n",
         "4:8: \"a\" is already a case of this match, at 3:3"},
        {"n: int = 1\nmatch n {\n  1 { }\n  (0..5) { }\n}\n",
         "4:5: this range has values that are already a case of this match, at 3:3"},
        {"n: int = 1\nmatch n {\n  (9..3) { }\n}\n",
         "3:5: this range goes down, from 9 to 3: write it from the smaller end, (3..9)"},
        {"s: str = \"a\"\nmatch s {\n  (1..3) { }\n}\n",
         "3:5: a range of match is for ints and bytes; match compares strs"},
        {"n: int = 1\nm: int = 2\nmatch n {\n  m { }\n}\n",
         "4:3: a case of match is a fixed value: a literal or a locked value (lock LIMIT: int = "
         "10), or a range of them; the variable m isn't"},
        {"b: byte = 1\nmatch b {\n  300 { }\n}\n", "3:3: 300 does not fit in a byte (0..255)"},
        {"fn f(n: int): int {\n  match n {\n    1 {\n      return 1\n    }\n    else {\n      "
         "return 2\n    }\n  }\n}\n",
         "(compiled)"},
        {"fn f(n: int): int {\n  match n {\n    1 {\n      return 1\n    }\n  }\n}\n",
         "1:4: f must return an int, but it can reach its end without a return"},
    };
    for (const Case& c : cases) {
        // EXPECT_EQ lets the remaining cases run after a mismatch, and the source is printed
        // because the cases have no names.
        EXPECT_EQ(errorOf({{"main.mivo", c.src}}), c.want) << c.src;
    }
}

// Covers which values may be defaults, where parameters with defaults may stand, and how many
// arguments a call may then leave out.
TEST(Flow, ParameterDefaults) {
    struct Case {
        const char* src;
        const char* want;
    };
    // The wrong default a: str = 5 appears both with and without a call of f, which shows that it
    // is reported at the declaration and not only when used. With a required and b and c
    // defaulted, a call takes 1 to 3 arguments: 0 and 4 are refused, while 1, 2 and 3 compile.
    // When nothing has a default, the message gives a single count instead of a range.
    const Case cases[] = {
        {"fn f(a: int = 1, b: int) {\n}\n",
         "1:18: parameters with defaults come last: b has none, and a before it has one (move a "
         "after b, or give b a default too)"},
        {"fn f(a: [int] = [1]) {\n}\n",
         "1:17: a [int] can't have this default: a default is a fixed number, bool or str, [] or "
         "{}, or nil for an optional parameter (a: ?[int] = nil, then work it out inside)"},
        {"fn f(a: date = nil) {\n}\n",
         "1:16: a date can't have this default: a default is a fixed number, bool or str, [] or "
         "{}, or nil for an optional parameter (a: ?date = nil, then work it out inside)"},
        {"fn f(a: [int] = [], m: {str: int} = {}, d: ?date = nil) {\n}\n", "(compiled)"},
        {"fn g(): int => 1\nfn f(a: int = g()) {\n}\n",
         "2:15: a's default must be a fixed value (a literal, a locked value, [] or {}); to work "
         "it out when the function is called, make it a: ?int = nil and set it inside"},
        {"fn f(a: str = 5) {\n}\nf()\n", "1:15: the default of a must be a str, got an int"},
        {"fn f(a: str = 5) {\n}\n", "1:15: the default of a must be a str, got an int"},
        {"n: int = 1\nfn f(a: int = n) {\n}\nf()\n",
         "2:15: a's default must be a fixed value (a literal, a locked value, [] or {}); the "
         "variable n isn't"},
        {"fn f(a: int, b: int = 2, c: int = 3) {\n}\nf()\n",
         "3:1: f expects 1 to 3 arguments, got 0"},
        {"fn f(a: int, b: int = 2, c: int = 3) {\n}\nf(1, 2, 3, 4)\n",
         "3:1: f expects 1 to 3 arguments, got 4"},
        {"fn f(a: int) {\n}\nf(1, 2)\n", "3:1: f expects 1 argument, got 2"},
        {"fn f(a: int, b: int = 2, c: int = 3) {\n}\nf(1)\nf(1, 2)\nf(1, 2, 3)\n", "(compiled)"},
    };
    // Only the first error of a source is compared, so each failing source is built around one
    // mistake.
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf({{"main.mivo", c.src}}), c.want) << c.src;
    }
}

// Calls into another module: a pub function works as a value and as a statement, while a hidden
// function, an unknown name and a variable each get a message of their own.
TEST(Flow, ModuleMembersAndPub) {
    // One member for each kind of answer: a pub function, a function without pub, and variables
    // with and without it. The cases below share this text, so a change here can shift what they
    // all expect.
    const std::string lib =
        "pub fn twice(s: str): str {\n  return \"${s}${s}\"\n}\n"
        "fn hidden() {\n}\n"
        "pub n: int = 3\n"
        "m: int = 4\n";
    struct Case {
        const char* src;
        const char* want;
    };
    // Columns are counted in main.mivo, not in the library: in lib.hidden() the member name starts
    // at column 5, after the four characters of "lib.", and in lib.twice(1) the argument stands at
    // column 11.
    const Case cases[] = {
        {"import \"lib\"\nprint(lib.twice(\"a\"))\n", "(compiled)"},
        {"import \"lib\"\nlib.twice(\"a\")\n", "(compiled)"},
        {"import \"lib\"\nlib.hidden()\n",
         "2:5: hidden in lib.mivo is not pub; to use it here, define it there as pub fn "
         "hidden(...)"},
        {"import \"lib\"\nlib.nope()\n", "2:5: lib.mivo has no pub function nope"},
        {"import \"lib\"\nlib.n()\n", "2:5: n in lib.mivo is a variable, not a function"},
        {"import \"lib\"\nlib.twice(1)\n", "2:11: argument s of lib.twice must be a str, got int"},
    };
    for (const Case& c : cases) {
        // Both files are compiled for each case, so an error in the library text would show up as
        // a mismatch in every one.
        EXPECT_EQ(errorOf({{"lib.mivo", lib}, {"main.mivo", c.src}}), c.want) << c.src;
    }
}

// Checks the whole code, so that a test of the condition creeping back in would be noticed.
TEST(Flow, WhileTrueHasNoCondition) {
    auto r = compile({{"main.mivo", "while true {\n  stop\n}\nprint(1)\n"}});
    // Must be an ASSERT: the lines after it read r.value(), which a failed compile doesn't have.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // The stop is the JUMP at 0, and the loop's closing jump at 1 goes back to 0. The end is
    // therefore 2, which is patched into the first jump; no PUSH or JUMP_IF_FALSE comes before the
    // body.
    EXPECT_EQ(code(r.value()),
              "  0000  JUMP 2\n"
              "  0001  JUMP 0\n"
              "  0002  PUSH_INT 1\n"
              "  0003  PRINT_INT\n"
              "  0004  HALT\n");
}

// A return in the middle of a try must undo what is open around it before RET, in order from the
// inside out, since the code at the end of those blocks is not reached.
TEST(Flow, ReturnLeavesScopesAndTries) {
    auto r = compile({{"main.mivo",
                       "fn f(s: str): int {\n"
                       "  e: error = nil\n"
                       "  try e {\n"
                       "    t: str = s\n"
                       "    return 1\n"
                       "  }\n"
                       "  return 2\n"
                       "}\n"}});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // Only this stretch is searched for, so the code after it is free to change, but the
    // instruction numbers 8 to 12 still tie it to the length of the code before it. The slots
    // follow the order of declaration: s from 0, e at 2, the handler in 3 to 8 and t from 9.
    const std::string got = code(r.value());
    // Inside the try: leave it, release t, e and s, then return.
    EXPECT_NE(got.find("  0008  TRY_END  ; handler in slots 3-8\n"
                       "  0009  DROP_VAR 9  ; t\n"
                       "  0010  DROP_VAR 2  ; e\n"
                       "  0011  DROP_VAR 0  ; s\n"
                       "  0012  RET  ; 1-word result\n"),
              std::string::npos)
        << got;
}

}  // namespace
}  // namespace mivo::ir
