/*
 * Pins the exact text a Program gives for single instructions, whole listings and flag defaults. A
 * case builds an instruction with in or noted, passes it to Program::Format and compares the full
 * line, so a change in spacing, number format or wording shows up. Three tests share Fixture and
 * rely on the indexes of the strings, functions and flags set there. The rest build their own
 * Program, Flag or Func.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "ir/program.h"
#include "ir/subops.h"

namespace mivo::ir {
namespace {

// PUSH_FLOAT and float flags carry a double as its raw bits in an integer operand. A plain
// conversion would turn 2.5 into 2 and lose the sign of -0.0, which the cases expect to print as
// -0.
int64_t bits(double f) {
    return std::bit_cast<int64_t>(f);
}

// A program with one of everything an instruction can point at.
struct Fixture {
    Program p;
    Type point;
    Type shape;

    // The cases use these places as operands: string 1 is the source position, function 0 is add
    // with 5 slots, function 1 is main.lambda and flag 0 is port. Reordering an entry changes the
    // expected lines. String 3 mixes a valid two-byte UTF-8 letter, which prints as it is, with
    // the bytes 01 and ff, which print as escapes.
    Fixture() {
        p.Strings = {"he said \"hi\"\n", "main.mivo:3:5", "tab\there", "caf\xc3\xa9 \x01\xff"};
        Func add;
        add.Name = "add";
        add.Slots = 5;
        Func lambda;
        lambda.Name = "main.lambda";
        p.Funcs = {add, lambda};
        p.Flags = {Flag{"port", TypeInt, 8080, ""}};

        auto obj = std::make_unique<Obj>();
        obj->Name = "Point";
        obj->Fields = {ObjField{"x", TypeInt, 0, std::nullopt, {}, ""},
                       ObjField{"y", TypeInt, 1, std::nullopt, {}, ""}};
        point = RegisterObj(std::move(obj));
        auto trait = std::make_unique<Trait>();
        trait->Name = "Shape";
        trait->Methods.resize(2);
        trait->Methods[0].Name = "area";
        trait->Methods[1].Name = "perimeter";
        shape = RegisterTrait(std::move(trait));
    }
};

// What an operand means depends on the op: LIST_GET takes its position in arg, CALL in b. A Type
// can be passed for either too, as the PRINT_VALUE and NEW_MAP cases do.
Instr in(Op op, int64_t arg = 0, int64_t b = 0, Type t = 0) {
    Instr i;
    i.Op = op;
    i.Arg = arg;
    i.B = b;
    i.T = t;
    return i;
}

// An instruction with listing words, kept in the program that lists it.
Instr noted(Program& p, Op op, int64_t arg, int64_t b, Type t, std::string note) {
    Instr i = in(op, arg, b, t);
    p.Notes.push_back(std::move(note));
    // Note is the size after the push, one more than the index of the new note: the first note
    // gets 1. Read before the push, it would be one short.
    i.Note = static_cast<uint32_t>(p.Notes.size());
    return i;
}

TEST(Listing, InstructionLines) {
    // Not const, unlike in the next two tests, because noted appends to f.p.Notes while the table
    // is built. Format must then be called on this same f.p, which holds the words.
    Fixture f;
    const int64_t pos = 1;  // "main.mivo:3:5"
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Instr instr;
        std::string want;
    };
    // Floats switch to exponent form at both ends: 100000 and 0.0001 stay plain, 1e6 gives 1e+06
    // and 0.00001 gives 1e-05. An operand can be set and yet not listed: STR 0 holds a position
    // but prints only STR upper, and ADD shows neither of its numbers. TRY_BEGIN lists six slots
    // counted from B, so 4 gives 4-9, and a B of 1 on HASH adds HMAC.
    const Case cases[] = {
        {in(PUSH_INT, 42), "PUSH_INT 42"},
        {in(PUSH_INT, -7), "PUSH_INT -7"},
        {in(JUMP, 12), "JUMP 12"},
        {in(JUMP_IF_FALSE, 0), "JUMP_IF_FALSE 0"},
        {in(CONCAT, 3), "CONCAT 3"},
        {in(DROP, 2), "DROP 2"},
        {in(PUSH_STR, 0), "PUSH_STR 0  ; \"he said \\\"hi\\\"\\n\""},
        {in(PUSH_STR, 2), "PUSH_STR 2  ; \"tab\\there\""},
        {in(PUSH_STR, 3), "PUSH_STR 3  ; \"caf\xc3\xa9 \\x01\\xff\""},
        {in(PUSH_FLOAT, bits(2.5)), "PUSH_FLOAT 2.5"},
        {in(PUSH_FLOAT, bits(1e6)), "PUSH_FLOAT 1e+06"},
        {in(PUSH_FLOAT, bits(1234567)), "PUSH_FLOAT 1.234567e+06"},
        {in(PUSH_FLOAT, bits(100000)), "PUSH_FLOAT 100000"},
        {in(PUSH_FLOAT, bits(0.0001)), "PUSH_FLOAT 0.0001"},
        {in(PUSH_FLOAT, bits(0.00001)), "PUSH_FLOAT 1e-05"},
        {in(PUSH_FLOAT, bits(-0.0)), "PUSH_FLOAT -0"},
        {in(PUSH_FLOAT, bits(0.0)), "PUSH_FLOAT 0"},
        {in(PUSH_FLOAT, bits(std::nan(""))), "PUSH_FLOAT NaN"},
        {in(PUSH_FLOAT, bits(inf)), "PUSH_FLOAT +Inf"},
        {in(PUSH_FLOAT, bits(-inf)), "PUSH_FLOAT -Inf"},
        {noted(f.p, LOAD_INT, 3, 0, 0, "x"), "LOAD_INT 3  ; x"},
        {noted(f.p, LOAD_STR, 4, 0, TypeStr, "name"), "LOAD_STR 4  ; name"},
        {noted(f.p, STORE_INT, 3, int64_t(StoreSub::Replaces), 0, "x"),
         "STORE_INT 3  ; x (replaces)"},
        {noted(f.p, STORE_STR, 4, int64_t(StoreSub::Replaces), TypeStr, "name"),
         "STORE_STR 4  ; name (replaces)"},
        {noted(f.p, STORE_STR, 4, int64_t(StoreSub::Fills), TypeStr, "name"),
         "STORE_STR 4  ; name"},
        {noted(f.p, LOAD_GLOBAL, 2, 1, 0, "util: count"), "LOAD_GLOBAL 2  ; util: count"},
        {noted(f.p, DROP_VAR, 6, int64_t(DropVarSub::AtEnd), ListOf(TypeInt), "xs"),
         "DROP_VAR 6  ; xs, at the end"},
        {noted(f.p, DROP_VAR, 6, int64_t(DropVarSub::InPlace), ListOf(TypeInt), "xs, freed"),
         "DROP_VAR 6  ; xs, freed"},
        {in(PRINT_VALUE, ListOf(TypeInt)), "PRINT_VALUE  ; [int]"},
        {in(NEW_MAP, 0, MapOf(TypeStr, TypeInt)), "NEW_MAP  ; {str: int}"},
        {in(SET_UNION, 0, SetOf(TypeStr)), "SET_UNION  ; {str}"},
        {in(TO_STR, 0, TypeFloat), "TO_STR  ; float"},
        {in(NEW_OBJ, 0, f.point), "NEW_OBJ  ; Point"},
        {in(LIST_PUSH, 0, 2), "LIST_PUSH  ; 2-word elements"},
        {in(LIST_APPEND, 0, 1), "LIST_APPEND  ; 1-word elements"},
        {in(LIST_GET, pos, 1), "LIST_GET  ; 1-word elements, at main.mivo:3:5"},
        {in(LIST_REMOVE, pos, 2), "LIST_REMOVE  ; 2-word elements, at main.mivo:3:5"},
        {in(MAP_GET, pos, MapOf(TypeStr, TypeInt)), "MAP_GET  ; {str: int}, at main.mivo:3:5"},
        {in(FILE_READ, pos, TypeStr), "FILE_READ  ; str, at main.mivo:3:5"},
        {in(BUF_WRITE, pos, TypeInt), "BUF_WRITE  ; int, at main.mivo:3:5"},
        {in(CALL_VALUE, 0, pos, FuncOf({TypeInt}, TypeStr)),
         "CALL_VALUE  ; fn(int): str, at main.mivo:3:5"},
        {in(CONVERT, pos, TypeInt, TypeFloat), "CONVERT  ; int -> float, at main.mivo:3:5"},
        {in(FROM_JSON, pos, 0, ListOf(TypeInt)), "FROM_JSON  ; -> [int], at main.mivo:3:5"},
        {in(TRY_BEGIN, 17, 4), "TRY_BEGIN 17  ; handler in slots 4-9"},
        {in(TRY_END, 0, 4), "TRY_END  ; handler in slots 4-9"},
        {in(FLAG, 0), "FLAG 0  ; --port"},
        {in(OBJ_INIT, f.point, 0), "OBJ_INIT 0  ; Point.x"},
        {in(GET_FIELD, f.point, 1), "GET_FIELD 1  ; Point.y"},
        {in(SET_FIELD, f.point, 1), "SET_FIELD 1  ; Point.y"},
        {in(PUSH_FUNC, 1), "PUSH_FUNC 1  ; main.lambda"},
        {in(CALL, 0, pos), "CALL 0  ; add, at main.mivo:3:5"},
        {in(FUNC, 0), "FUNC 0  ; add, 5 slots"},
        {in(RET, 0, 2), "RET  ; 2-word result"},
        {in(CALL_TRAIT, 1, pos, f.shape), "CALL_TRAIT Shape.perimeter  ; at main.mivo:3:5"},
        {in(FAIL, pos, 17), "FAIL 17  ; at main.mivo:3:5"},
        {in(STR, pos, 11), "STR part  ; at main.mivo:3:5"},
        {in(STR, pos, 0), "STR upper"},
        {in(STR, pos, 16), "STR category"},
        {in(JSON_WRAP, 0, 5), "JSON_WRAP array"},
        {in(JSON_WRAP, 0, 6), "JSON_WRAP object"},
        {in(JSON_WRAP, 0, 3), "JSON_WRAP "},
        {in(JSON_INNER, pos, 6), "JSON_INNER object  ; at main.mivo:3:5"},
        {in(BUF_READ, pos, 9), "BUF_READ until_str  ; at main.mivo:3:5"},
        {in(BUF, pos, 5), "BUF big  ; at main.mivo:3:5"},
        {in(TCP_READ, pos, 2), "TCP_READ line  ; at main.mivo:3:5"},
        {in(TCP, pos, 4), "TCP kill  ; at main.mivo:3:5"},
        {in(HANDLE_IO, pos, 0), "HANDLE_IO read  ; at main.mivo:3:5"},
        {in(HANDLE, pos, 9), "HANDLE map  ; at main.mivo:3:5"},
        {in(DECODE, pos, 2), "DECODE base64url  ; at main.mivo:3:5"},
        {in(RNG, pos, 7), "RNG pick_str  ; at main.mivo:3:5"},
        {in(ENCODE, pos, 1), "ENCODE base64"},
        {in(HASH, 3, 1), "HASH sha256  ; HMAC"},
        {in(HASH, 0, 0), "HASH md5"},
        {in(DIV, pos), "DIV  ; at main.mivo:3:5"},
        {in(THROW, pos), "THROW  ; at main.mivo:3:5"},
        {in(FILE_TOUCH, pos), "FILE_TOUCH  ; at main.mivo:3:5"},
        {in(TCP_ACCEPT, pos), "TCP_ACCEPT  ; at main.mivo:3:5"},
        {in(ADD, 5, 6), "ADD"},
        {in(FILE_EXISTS, pos), "FILE_EXISTS"},
        {in(HALT), "HALT"},
        {in(static_cast<Op>(183)), "Op(183)"},
        {in(static_cast<Op>(200), 1, 2), "Op(200)"},
    };
    for (const Case& c : cases) EXPECT_EQ(f.p.Format(c.instr), c.want);
}

// The sandbox takes a refused instruction's position from the text after the last "at ".
TEST(Listing, PositionsEndTheLine) {
    const Fixture f;
    const int64_t pos = 1;
    const Instr withPositions[] = {
        in(DIV, pos),
        in(LIST_SET, pos, 1),
        in(PROMPT, pos, TypeStr),
        in(CALL, 0, pos),
        in(CALL_TRAIT, 0, pos, f.shape),
        in(FAIL, pos, 100),
        in(STR, pos, 11),
        in(JSON_INNER, pos, 5),
        in(RNG, pos, 0),
        in(CONVERT, pos, TypeStr, TypeInt),
        in(FROM_JSON, pos, 0, TypeJSON),
        in(CALL_VALUE, 0, pos, FuncOf({}, NoValue)),
    };
    for (const Instr& i : withPositions) {
        const std::string line = f.p.Format(i);
        // rfind takes the last match because "at " may occur earlier in a line, and adding 3 skips
        // those three characters. The ASSERT has to stop here on a miss: npos + 3 wraps round to
        // 2, and substr would then compare a meaningless tail.
        const size_t at = line.rfind("at ");
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_EQ(line.substr(at + 3), "main.mivo:3:5") << line;
    }
}

TEST(Listing, OperandsOutsideTheirTablesStillPrint) {
    const Fixture f;
    // The id is worked out from the current count of composite types, and the expected text reads
    // it back from huge.n, so the case does not depend on how many types are registered when it
    // runs.
    const Type huge = kBasicTypes + CompositeCount() + 1000;
    struct Case {
        Instr instr;
        std::string want;
    };
    // An operand that is too large or negative prints a placeholder in its own place and the rest
    // of the line stays: CALL 7 keeps its position, and FUNC 7 reports 0 slots. A field of int
    // gives the same placeholder as a field number past the end of Point.
    const Case cases[] = {
        {in(PUSH_STR, 99), "PUSH_STR 99  ; <no string 99>"},
        {in(DIV, -1), "DIV  ; at <no string -1>"},
        {in(CALL, 7, 1), "CALL 7  ; <no function 7>, at main.mivo:3:5"},
        {in(FUNC, 7), "FUNC 7  ; <no function 7>, 0 slots"},
        {in(FLAG, 3), "FLAG 3  ; --<no flag 3>"},
        {in(GET_FIELD, f.point, 2), "GET_FIELD 2  ; Point.<no field 2>"},
        {in(GET_FIELD, TypeInt, 0), "GET_FIELD 0  ; int.<no field 0>"},
        {in(CALL_TRAIT, 5, 1, f.shape), "CALL_TRAIT Shape.<no method 5>  ; at main.mivo:3:5"},
        {in(STR, 1, 40), "STR <no sub-operation 40>"},
        {in(HASH, 9), "HASH <no sub-operation 9>"},
        {in(PRINT_VALUE, huge), "PRINT_VALUE  ; Type(" + std::to_string(huge.n) + ")"},
        {in(GET_FIELD, huge, 0),
         "GET_FIELD 0  ; Type(" + std::to_string(huge.n) + ").<no field 0>"},
    };
    for (const Case& c : cases) EXPECT_EQ(f.p.Format(c.instr), c.want);
}

TEST(Listing, WholeProgram) {
    Program p;
    p.Strings = {"Hello", "main.mivo:2:9"};
    p.Slots = 3;
    p.Flags = {Flag{"port", TypeInt, 8080, ""}, Flag{"name", TypeStr, 0, "a \"b\""},
               Flag{"ratio", TypeFloat, bits(0.5), ""}, Flag{"big", TypeFloat, bits(1e6), ""},
               Flag{"v", TypeBool, 1, ""}};
    Func f;
    f.Name = "half";
    f.Slots = 1;
    p.Funcs = {f};
    p.Code = {in(PUSH_STR, 0), in(PRINT_STR), in(PUSH_INT, 10), in(CALL, 0, 1),
              in(PRINT_INT),   in(HALT),      in(FUNC, 0),      noted(p, LOAD_INT, 0, 0, 0, "n"),
              in(RET, 0, 1)};
    // Code indexes are padded to four digits, table indexes are not. Functions and notes have no
    // section of their own: half and n appear only beside the instructions that refer to them.
    const std::string want =
        "strings:\n"
        "  0  \"Hello\"\n"
        "  1  \"main.mivo:2:9\"\n"
        "slots: 3\n"
        "flags:\n"
        "  0  --port int = 8080\n"
        "  1  --name str = \"a \\\"b\\\"\"\n"
        "  2  --ratio float = 0.5\n"
        "  3  --big float = 1e+06\n"
        "  4  --v bool = true\n"
        "code:\n"
        "  0000  PUSH_STR 0  ; \"Hello\"\n"
        "  0001  PRINT_STR\n"
        "  0002  PUSH_INT 10\n"
        "  0003  CALL 0  ; half, at main.mivo:2:9\n"
        "  0004  PRINT_INT\n"
        "  0005  HALT\n"
        "  0006  FUNC 0  ; half, 1 slots\n"
        "  0007  LOAD_INT 0  ; n\n"
        "  0008  RET  ; 1-word result\n";
    EXPECT_EQ(p.String(), want);
    EXPECT_EQ(Listing(p), want);
    EXPECT_EQ(p.String(), want);  // the same text every time
}

TEST(Listing, EmptyProgramAndLongCode) {
    Program p;
    // An empty program still prints the strings, slots and code headings, but no flags heading.
    EXPECT_EQ(p.String(), "strings:\nslots: 0\ncode:\n");
    // 10001 instructions make 10000 the last index, the first one wider than the four-digit
    // padding. The 14 below is the length of that last line: 2 spaces, 5 digits, 2 spaces, HALT
    // and the newline.
    p.Code.assign(10001, in(HALT));
    const std::string text = p.String();
    EXPECT_NE(text.find("\n  9999  HALT\n  10000  HALT\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 14), "  10000  HALT\n");
    EXPECT_EQ(text.find("flags:"), std::string::npos);
}

TEST(Listing, FlagDefaultsAndList) {
    struct Case {
        Flag flag;
        std::string want;
    };
    // A bool of 2 prints true just as 1 does. A str uses its text and ignores the number, here 7,
    // and escapes quotes and backslashes. A byte prints as a number, 255, not as a character.
    const Case cases[] = {
        {Flag{"v", TypeBool, 1, ""}, "true"},
        {Flag{"v", TypeBool, 0, ""}, "false"},
        {Flag{"v", TypeBool, 2, ""}, "true"},
        {Flag{"s", TypeStr, 7, "say \"hi\"\\"}, "\"say \\\"hi\\\"\\\\\""},
        {Flag{"s", TypeStr, 0, ""}, "\"\""},
        {Flag{"f", TypeFloat, bits(0.5), ""}, "0.5"},
        {Flag{"f", TypeFloat, bits(1000000), ""}, "1e+06"},
        {Flag{"f", TypeFloat, bits(-2), ""}, "-2"},
        {Flag{"n", TypeInt, -3, ""}, "-3"},
        {Flag{"b", TypeByte, 255, ""}, "255"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.flag.Default(), c.want);

    Program p;
    EXPECT_EQ(p.FlagList(), "");
    p.Flags = {Flag{"port", TypeInt, 0, ""}, Flag{"name", TypeStr, 0, ""}};
    EXPECT_EQ(p.FlagList(), "--port, --name");
}

TEST(Listing, ArgWords) {
    Func f;
    EXPECT_EQ(f.ArgWords(), 0);
    // The sum on the next line follows this order: int 1, str 2, folder 2, list 1, file 2 and
    // option 1, which makes 9. An option of a str takes one word although the str itself takes
    // two.
    f.Params = {TypeInt, TypeStr, TypeFolder, ListOf(TypeStr), TypeFile, OptionOf(TypeStr)};
    EXPECT_EQ(f.ArgWords(), 1 + 2 + 2 + 1 + 2 + 1);
}

}  // namespace
}  // namespace mivo::ir
