/*
 * Checks how command-line arguments become the values of a program's declared flags. A program is
 * built by hand from instructions, run with a list of arguments, and judged by what it prints or
 * by its error. The table test runs one program that prints its five flags, so a passing case
 * shows both the flags it set and the defaults it left alone. The last test covers a program that
 * declares no flags and must run despite its arguments.
 */
#include <gtest/gtest.h>

#include "vm/testing.h"

namespace mivo::vm {
namespace {

using testing::Builder;
using testing::Outcome;

// A program with the flags --name (str, guest), --port (int, 8080), --debug (bool, false),
// --level (byte, 3) and --ratio (float, 0.5) that prints all five.
ir::Program flagProgram() {
    Builder b;
    double half = 0.5;
    int64_t halfBits;
    // A flag's numeric default is one 64-bit word, so the float goes in as its bit pattern;
    // converting 0.5 to an integer would give 0.
    std::memcpy(&halfBits, &half, sizeof half);
    b.p.Flags = {
        ir::Flag{"name", ir::TypeStr, 0, "guest"},      ir::Flag{"port", ir::TypeInt, 8080, ""},
        ir::Flag{"debug", ir::TypeBool, 0, ""},         ir::Flag{"level", ir::TypeByte, 3, ""},
        ir::Flag{"ratio", ir::TypeFloat, halfBits, ""},
    };
    // Parallel to the flags above: FLAG k pushes flag k and PRINT_VALUE needs its type, so the two
    // orders must agree.
    const ir::Type types[] = {ir::TypeStr, ir::TypeInt, ir::TypeBool, ir::TypeByte, ir::TypeFloat};
    for (int k = 0; k < 5; k++) {
        b.Op(ir::FLAG, k);
        b.Op(ir::PRINT_VALUE, types[k]);
    }
    b.Op(ir::HALT);
    return b.p;
}

TEST(Flags, Parse) {
    const std::string list = "--name, --port, --debug, --level, --ratio";
    struct Case {
        std::vector<std::string> args;
        std::string want;  // the five values joined by blanks, or the error line
    };
    // Among the rules pinned here: the first "=" splits name from value, so --name=a=b gives
    // "a=b"; an int flag takes the next argument even when it looks like a flag; a bool flag does
    // not, so "false" after --debug is a stray argument; the last of two settings wins; the first
    // error is the one reported.
    const Case cases[] = {
        {{}, "guest 8080 false 3 0.5"},
        {{"--name=alpha", "--port", "9000"}, "alpha 9000 false 3 0.5"},
        {{"--name", "alpha", "--port=9000"}, "alpha 9000 false 3 0.5"},
        {{"--prot=9000"}, "error: unknown flag --prot (this program has " + list + ")"},
        {{"notes.txt"},
         "error: unexpected argument \"notes.txt\" (flags start with --; this program has " + list +
             ")"},
        {{"--port"}, "error: flag --port needs a value: --port=VALUE or --port VALUE"},
        {{"--port=abc"}, "error: invalid value \"abc\" for --port: expected an int"},
        {{"-p"},
         "error: unexpected argument \"-p\" (flags start with --; this program has " + list + ")"},
        {{"x"},
         "error: unexpected argument \"x\" (flags start with --; this program has " + list + ")"},
        {{"--"}, "error: unknown flag -- (this program has " + list + ")"},
        {{"--port", "--name"}, "error: invalid value \"--name\" for --port: expected an int"},
        {{"--name="}, " 8080 false 3 0.5"},
        {{"--name=a=b"}, "a=b 8080 false 3 0.5"},
        {{"--port= 80"}, "guest 80 false 3 0.5"},
        {{"--port=+80"}, "guest 80 false 3 0.5"},
        {{"--port=0x50"}, "error: invalid value \"0x50\" for --port: expected an int"},
        {{"--debug"}, "guest 8080 true 3 0.5"},
        {{"--debug", "--debug=false"}, "guest 8080 false 3 0.5"},
        {{"--debug", "false"},
         "error: unexpected argument \"false\" (flags start with --; this program has " + list +
             ")"},
        {{"--debug=yes"}, "error: invalid value \"yes\" for --debug: expected true or false"},
        {{"--level=300"}, "error: invalid value \"300\" for --level: expected a byte (0..255)"},
        {{"--ratio=3"}, "guest 8080 false 3 3.0"},
        {{"--ratio", "2.5"}, "guest 8080 false 3 2.5"},
        {{"--ratio=1e3"}, "guest 8080 false 3 1000.0"},
        {{"--ratio=abc"}, "error: invalid value \"abc\" for --ratio: expected a float"},
        {{"--Port=1"}, "error: unknown flag --Port (this program has " + list + ")"},
        {{"--port=1", "--port=2"}, "guest 2 false 3 0.5"},
        {{"--port=1", "--bad", "--worse"},
         "error: unknown flag --bad (this program has " + list + ")"},
    };
    const ir::Program p = flagProgram();
    for (const Case& c : cases) {
        const Outcome o = testing::Run(p, c.args);
        std::string got = o.err;
        // No error text means the run succeeded, and its newlines become blanks to match the
        // table; the last one is dropped.
        if (got.empty()) {
            got = o.out;
            for (char& ch : got) {
                if (ch == '\n') ch = ' ';
            }
            got.pop_back();
        } else {
            EXPECT_TRUE(o.runtime);
            EXPECT_EQ(o.out, "") << "a failed flag prints nothing";
        }
        EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.args);
    }
}

// Even arguments shaped like flags cause no error when the program declares none.
TEST(Flags, ProgramWithoutFlagsIgnoresArguments) {
    Builder b;
    b.PushStr("ran");
    b.Op(ir::PRINT_STR);
    const Outcome o = testing::Run(b.p, {"whatever", "-x", "--y=1"});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "ran\n");
}

}  // namespace
}  // namespace mivo::vm
