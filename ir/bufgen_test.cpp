// buffer(...) and the buffer methods: the instructions each form compiles to, and the errors
// of their arguments, counts and results.
#include <gtest/gtest.h>

#include <string>

#include "ir/compile.h"
#include "ir/testing.h"
#include "lexer/errors.h"

namespace mivo::ir {
namespace {

using testing::CompileMain;

// The code lines of the listing that mention a buffer instruction, F32_BITS or CONVERT.
std::string bufCode(const Program& p) {
    const std::string listing = testing::CodeOf(p);
    std::string out;
    size_t at = 0;
    while (at < listing.size()) {
        // Each listing line, the last included, has to end in a newline: end is its index, and the
        // next line starts one past it.
        const size_t end = listing.find('\n', at);
        const std::string line = listing.substr(at, end - at);
        // The search is for a substring, so "BUF" also finds BUF_NEW, BUF_READ and BUF_WRITE. The
        // break keeps a line from being added twice.
        for (const char* op : {"BUF", "F32_BITS", "CONVERT"}) {
            if (line.find(op) != std::string::npos) {
                // Drops the leading spaces and digits, so a line like "  12 BUF_NEW" becomes
                // "BUF_NEW" and the expected text does not depend on where the instruction sits.
                out += line.substr(line.find_first_not_of(" 0123456789")) + "\n";
                break;
            }
        }
        at = end + 1;
    }
    return out;
}

TEST(Buffers, ReadsTakeTheirFormFromTheWantedType) {
    struct Case {
        const char* source;
        const char* want;  // the buffer instructions, one line each
    };
    // The declared type of the variable picks the read form; print wants no type, so read(4) and
    // until(0) show the defaults bytes and until_bytes. The 4-byte float appears as F32_BITS and
    // an int write, while the pushed size is missing because bufCode does not keep that line.
    // Positions name the method: in "x: byte = b.read()" the r of read is column 13.
    const Case cases[] = {
        {"b: buffer = buffer()\n", "BUF_NEW\n"},
        {"b: buffer = buffer(\"ab\")\n", "CONVERT  ; str -> buffer, at main.mivo:1:13\n"},
        {"b: buffer = buffer()\nx: byte = b.read()\n",
         "BUF_NEW\nBUF_READ byte  ; at main.mivo:2:13\n"},
        {"b: buffer = buffer()\ns: str = b.read()\n",
         "BUF_NEW\nBUF_READ rest_str  ; at main.mivo:2:12\n"},
        {"b: buffer = buffer()\nn: int = b.read(2)\n",
         "BUF_NEW\nBUF_READ uint  ; at main.mivo:2:12\n"},
        {"b: buffer = buffer()\nprint(b.read(4))\n",
         "BUF_NEW\nBUF_READ bytes  ; at main.mivo:2:9\n"},
        {"b: buffer = buffer()\nprint(b.until(0))\n",
         "BUF_NEW\nBUF_READ until_bytes  ; at main.mivo:2:9\n"},
        {"b: buffer = buffer()\nb.write(1.5, 4)\n",
         "BUF_NEW\nF32_BITS\nBUF_WRITE  ; int, at main.mivo:2:3\n"},
        {"b: buffer = buffer()\nb.skip(2)\n", "BUF_NEW\nBUF skip  ; at main.mivo:2:3\n"},
    };
    for (const Case& c : cases) {
        auto r = CompileMain(c.source);
        // ASSERT ends the test here because value() needs a successful compile; the EXPECT below
        // lets the other cases run on after a mismatch.
        ASSERT_TRUE(r.ok()) << c.source << r.error().Message();
        EXPECT_EQ(bufCode(r.value()), c.want) << c.source;
    }
}

TEST(Buffers, ErrorsOfCallsAndMethods) {
    struct Case {
        const char* source;
        // The whole message with its line and column, so a change of wording in the compiler has
        // to be made here too.
        const char* want;
    };
    const std::string b = "b: buffer = buffer()\n";
    // The column shows which part is blamed. In "n: int = b.read(9)" the size stands at column 17,
    // so a bad size points at the argument, while a wrong result type or count points at the
    // method name, column 12 in that same line.
    const Case cases[] = {
        {"b: buffer = buffer(1.5)\n",
         "1:20: buffer(...) starts with the bytes of a [byte] or a str, got float"},
        {"b: buffer = buffer(\"a\", \"b\")\n",
         "1:13: buffer expects 0 arguments (an empty buffer) or 1 (its bytes, a [byte] "
         "or str), got 2"},
        {"b.peek()\n",
         "2:3: a buffer has no method peek (it has write, read, signed, until, skip, "
         "reset, position, remaining, big and little)"},
        {"n: int = b.read(9)\n", "2:17: an int takes 1 to 8 bytes, not 9"},
        {"f: float = b.read(2)\n", "2:19: a float takes 8 bytes, or 4 (a 32-bit float), not 2"},
        {"x: byte = b.read(1)\n", "2:13: read(n) reads n bytes; for one byte, use read()"},
        {"x: bool = b.read(1)\n", "2:13: read(n) gives a [byte], str, int or float, not a bool"},
        {"x: float = b.read()\n",
         "2:14: read() gives a byte, or the rest as a [byte] or str, not a float"},
        {"x: int = b.until(0)\n", "2:12: until gives a [byte] or a str, not an int"},
        {"b.write(300)\n",
         "2:9: 300 is not a byte (0..255); to write it as a number, give its size in "
         "bytes: b.write(300, 4)"},
        {"n: int = 5\nb.write(n)\n",
         "3:9: an int needs a size: b.write(n, 4) writes it in 4 bytes"},
        {"b.write(true)\n",
         "2:9: write adds a byte, [byte], str, float or buffer (or an int and its "
         "size), not a bool"},
        {"b.write(1.5, 2)\n",
         "2:14: a float is written in 8 bytes, or 4 (a 32-bit float): b.write(x, 4)"},
        {"b.write(1, 0)\n", "2:12: an int takes 1 to 8 bytes, not 0"},
        {"b.write(\"a\", 2)\n", "2:9: the number to write must be an int, got str"},
        {"b.skip(\"a\")\n", "2:8: how many bytes to skip must be an int, got str"},
        {"b.read(4)\n",
         "2:3: the result of read is not used; to move on without reading, use "
         "skip(n)"},
        {"b.position()\n", "2:3: the result of position is not used"},
        {"n: int = b.skip(2)\n", "2:12: skip does not return a value"},
        {"b.write()\n",
         "2:3: write expects 1 argument (what to add) or 2 (an int and its size in "
         "bytes), got 0"},
        {"b.reset(1)\n", "2:3: reset takes no arguments, got 1"},
    };
    for (const Case& c : cases) {
        const std::string source = std::string(c.source).starts_with("b: buffer = buffer(")
                                       ? std::string(c.source)
                                       : b + c.source;
        auto r = CompileMain(source);
        // A source that compiles has no error to read, so the test stops before error() is called.
        ASSERT_FALSE(r.ok()) << source;
        EXPECT_EQ(r.error().Message(), c.want) << source;
    }
}

}  // namespace
}  // namespace mivo::ir
