/*
 * Holds the opcode table kOps, the opcode enumerators and the sub-operation tables to second
 * copies written out by hand, so a number, word, stack effect or column that changes on one side
 * alone fails here. The numbering and the fixed effects are long strings read token by token
 * through an istringstream, with a count at the end to prove that the reading did not stop early.
 * The other tests mostly loop over small arrays of cases and print the op's name, word or number
 * when one fails. The tests share constants and the lookup opNamed but no changing state, so they
 * can run in any order.
 */
#include "ir/opcodes.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "ir/library.h"
#include "ir/subops.h"

namespace mivo::ir {
namespace {

// The numbering every emitter and both back ends share, written out independently of the table.
constexpr const char* kNumbering =
    "0 PUSH_INT 1 PUSH_STR 2 PUSH_FLOAT 3 ADD 4 SUB 5 MUL 6 DIV 7 MOD 8 NEG 9 TO_BYTE "
    "10 AND 11 OR 12 XOR 13 SHL 14 SHR 15 EQ 16 NE 17 LT 18 LE 19 GT "
    "20 GE 21 STR_EQ 22 FADD 23 FSUB 24 FMUL 25 FDIV 26 FNEG 27 FEQ 28 FNE 29 FLT "
    "30 FLE 31 FGT 32 FGE 33 NOT 34 JUMP 35 JUMP_IF_FALSE 36 LOAD_INT 37 LOAD_STR 38 STORE_INT "
    "39 STORE_STR 40 PRINT_INT 41 PRINT_STR 42 PRINT_BOOL 43 PRINT_FLOAT 44 PRINT_VALUE "
    "45 NEW_LIST 46 LIST_PUSH 47 LIST_APPEND 48 LIST_GET 49 LIST_SET "
    "50 LIST_LEN 51 LIST_PART 52 LIST_REMOVE 53 NEW_MAP 54 MAP_PUSH 55 MAP_SET 56 MAP_GET "
    "57 MAP_HAS 58 MAP_LEN 59 MAP_REMOVE 60 SET_UNION 61 SET_INTERSECT 62 SET_DIFF 63 PUSH_NIL "
    "64 IS_NIL 65 MAKE_ERROR 66 THROW 67 ERR_CODE 68 ERR_MESSAGE 69 TRY_BEGIN "
    "70 TRY_END 71 CATCH 72 TO_STR 73 CONCAT 74 WALK_COPY 75 WALK_GET 76 WALK_FREE 77 DROP_VAR "
    "78 PROMPT 79 FILE_READ 80 FILE_WRITE 81 FILE_ADD 82 FILE_EXISTS 83 FILE_DELETE "
    "84 FILE_SIZE 85 FLAG 86 LOAD_GLOBAL 87 CONVERT 88 STR 89 TO_JSON "
    "90 FROM_JSON 91 JSON_PARSE 92 JSON_NULL 93 JSON_WRAP 94 JSON_INNER 95 JSON_COPY "
    "96 JSON_LEN 97 IS_OBJ 98 JSON_IS 99 JSON_KIND 100 JSON_PRETTY 101 NEW_OBJ 102 OBJ_INIT "
    "103 GET_FIELD 104 SET_FIELD 105 DUP 106 PUSH_FUNC 107 CLOSURE 108 CALL_VALUE "
    "109 CALL_TRAIT 110 NOW 111 GETENV 112 SYS_OFFSET 113 FAIL 114 BUF_NEW 115 BUF_WRITE "
    "116 BUF_READ 117 BUF 118 TCP_CONNECT 119 TCP_WRITE 120 TCP_READ 121 TCP 122 FILE_OPEN "
    "123 HANDLE_IO 124 HANDLE 125 TLS_SLOT 126 HASH 127 RANDOM 128 SAME_BYTES 129 PASSWORD "
    "130 VERIFY 131 ENCODE 132 DECODE 133 RNG 134 BIG_MONT 135 BIG_ADDM 136 BIG_SUBM "
    "137 AES_GCM 138 NO_AESNI 139 SPAWN 140 WAIT_KIDS 141 JOIN 142 CHANGED 143 F32_BITS "
    "144 MASK 145 UTF8_VALID 146 FIND 147 STR_LESS 148 PAUSE 149 CONCURRENT "
    "150 SYSTEM_ROOTS 151 X25519 152 ENVIRON 153 TCP_LISTEN 154 TCP_ACCEPT 155 STDERR "
    "156 PROC 157 PROC_ERR 158 VEC_MATH 159 VEC_GET 160 RETYPE 161 FSQRT 162 VEC_OP "
    "163 QMAT_OP 164 UDP 165 RESOLVE 166 EXEC 167 IS_WINDOWS 168 DIR_MAKE 169 DIR_DELETE "
    "170 DIR_IS 171 RENAME 172 FILE_MODE 173 FILE_TIME 174 FILE_TOUCH 175 UNLINK 176 FILE_CHMOD "
    "177 DIR_LIST 178 CALL 179 FUNC 180 RET 181 DROP 182 HALT";

TEST(Opcodes, TableMatchesTheSharedNumbering) {
    // Reading splits on white space, so each piece of the string needs its closing blank: without
    // it the last name of one row and the first number of the next would run together. The loop
    // ends at the end of the text or at the first token that does not parse as expected.
    std::istringstream in(kNumbering);
    int number;
    std::string name;
    int count = 0;
    while (in >> number >> name) {
        // An ASSERT, not an EXPECT: a number past the table ends the test at once, since the
        // comparisons after it would no longer be about a row of the table.
        ASSERT_LT(number, kOpCount) << name;
        // The text itself must run 0, 1, 2 and on without a gap or a repeat. If "3 ADD" were
        // dropped, "4 SUB" would be read while count is still 3 and fail here.
        EXPECT_EQ(number, count) << name;
        EXPECT_EQ(String(static_cast<Op>(number)), name);
        count++;
    }
    // Two different claims: the first shows that the whole text was read, the second that the
    // table has no op beyond those in the text. HALT is 182 and numbering starts at 0, hence 183.
    // A new op needs a new row in the text and both totals raised.
    EXPECT_EQ(count, 183);
    EXPECT_EQ(kOpCount, 183);
}

// opNamed returns the first row whose name matches, so a repeated name would hide the later op
// from the tests that look ops up by name.
TEST(Opcodes, NamesAreUnique) {
    std::set<std::string_view> names;
    // insert reports in second whether the name was new. The views are compared by their
    // characters, so two separate literals with the same text still count as a repeat.
    for (const OpInfo& info : kOps) EXPECT_TRUE(names.insert(info.name).second) << info.name;
    // One repeated name would leave 182 entries here. The unsigned literal matches the type of
    // size().
    EXPECT_EQ(names.size(), 183u);
}

// The numbering test casts numbers to Op and so mentions no enumerator. This one starts from the
// enumerators, which catches an enum whose order has drifted from the table even though number and
// name still agree there.
TEST(Opcodes, EnumeratorsCarryTheirNumbers) {
    struct Case {
        Op op;
        int number;
    };
    // Both ends of the range and some ops between them. Where enumerators simply count up, one
    // slipped in early moves those after it, so CALL and HALT at the end notice a shift that
    // happened far before them.
    const Case cases[] = {{PUSH_INT, 0},   {TO_BYTE, 9},      {JUMP, 34},
                          {STR, 88},       {CALL_TRAIT, 109}, {HASH, 126},
                          {DIR_LIST, 177}, {CALL, 178},       {HALT, 182}};
    for (const Case& c : cases) EXPECT_EQ(static_cast<int>(c.op), c.number);
}

// String must give a usable text even for a number without a row, instead of reading past the
// table. 183 is the first such number and 255 the largest that eight bits hold; HALT, at 182, pins
// the last number that still has a name.
TEST(Opcodes, UnnamedNumbersPrintTheirNumber) {
    EXPECT_EQ(String(static_cast<Op>(183)), "Op(183)");
    EXPECT_EQ(String(static_cast<Op>(200)), "Op(200)");
    EXPECT_EQ(String(static_cast<Op>(255)), "Op(255)");
    EXPECT_EQ(String(HALT), "HALT");
}

// The stack effects the code generator followed op by op before the table held them: each op,
// the words it takes and the words it leaves ("-" for none).
constexpr const char* kFixedEffects =
    "PUSH_INT 0 w PUSH_FLOAT 0 w PUSH_NIL 0 w CONCURRENT 0 w IS_WINDOWS 0 w NOW 0 w "
    "PUSH_STR 0 ww PUSH_FUNC 0 r CLOSURE 0 r NEW_LIST 0 r NEW_MAP 0 r NEW_OBJ 0 r CATCH 0 r "
    "ENVIRON 0 r ADD 2 w SUB 2 w MUL 2 w DIV 2 w MOD 2 w SHL 2 w SHR 2 w AND 2 w OR 2 w "
    "XOR 2 w EQ 2 w NE 2 w LT 2 w LE 2 w GT 2 w GE 2 w FADD 2 w FSUB 2 w FMUL 2 w FDIV 2 w "
    "FEQ 2 w FNE 2 w FLT 2 w FLE 2 w FGT 2 w FGE 2 w UTF8_VALID 2 w NEG 1 w TO_BYTE 1 w "
    "NOT 1 w FNEG 1 w F32_BITS 1 w FSQRT 1 w IS_NIL 1 w IS_OBJ 1 w SYS_OFFSET 1 w "
    "ERR_CODE 1 w LIST_LEN 1 w MAP_LEN 1 w STR_EQ 4 w STR_LESS 4 w VEC_GET 2 w JUMP 0 - "
    "TRY_BEGIN 0 - TRY_END 0 - DROP_VAR 0 - WAIT_KIDS 0 - JOIN 0 - CHANGED 0 - NO_AESNI 0 - "
    "FUNC 0 - HALT 0 - JUMP_IF_FALSE 1 - STORE_INT 1 - PRINT_INT 1 - PRINT_BOOL 1 - "
    "PRINT_FLOAT 1 - PRINT_VALUE 1 - THROW 1 - PAUSE 1 - WALK_FREE 1 - STORE_STR 2 - "
    "PRINT_STR 2 - FAIL 2 - FIND 5 w MASK 4 rw X25519 4 rw GETENV 2 rw MAKE_ERROR 3 r "
    "ERR_MESSAGE 1 rw BIG_MONT 4 r BIG_ADDM 3 r BIG_SUBM 3 r AES_GCM 9 rw LIST_PART 3 r "
    "LIST_REMOVE 2 - WALK_COPY 1 r SET_UNION 2 r SET_INTERSECT 2 r SET_DIFF 2 r RANDOM 1 rw "
    "SAME_BYTES 4 w VERIFY 4 w PASSWORD 2 rw ENCODE 2 rw DECODE 2 rw FILE_ADD 4 - "
    "FILE_DELETE 2 - FILE_EXISTS 2 w FILE_SIZE 2 w FILE_OPEN 2 r FILE_TIME 2 w FILE_TOUCH 3 - "
    "BUF_NEW 0 r";

// Walks the table from the start and gives back the index of the first matching name as an Op,
// which works because a row's index is its op's number. A name that is not in the table gives an
// empty optional, so the caller has to test the result before using it.
std::optional<Op> opNamed(std::string_view name) {
    for (int op = 0; op < kOpCount; op++) {
        if (kOps[size_t(op)].name == name) return static_cast<Op>(op);
    }
    return std::nullopt;
}

// Reads kFixedEffects in groups of three: a name, how many words the op takes, and one letter for
// each word it leaves. "STR_EQ 4 w" takes four words and leaves one; "PUSH_STR 0 ww" takes none
// and leaves two.
TEST(Opcodes, FixedEffectsAreTheOnesTheCodeGeneratorFollowed) {
    std::istringstream in(kFixedEffects);
    std::string name, pushes;
    int pops;
    int count = 0;
    while (in >> name >> pops >> pushes) {
        const auto op = opNamed(name);
        // Has to stop the test, because the next line dereferences the optional and doing that to
        // an empty one is undefined behaviour.
        ASSERT_TRUE(op) << name;
        const StackEffect& e = kOps[*op].effect;
        // The kind is checked along with the numbers, because an op of another kind also holds 0
        // and an empty string and could pass for one like JUMP, which takes and leaves nothing.
        EXPECT_EQ(e.kind, Effect::Fixed) << name;
        EXPECT_EQ(e.pops, pops) << name;
        // The table stores an empty string for an op that leaves nothing, but >> skips blanks and
        // cannot read an empty word. The "-" holds its place; without it the next op's name would
        // be taken as the letters and each group after it would be out of step.
        EXPECT_EQ(e.pushes, pushes == "-" ? "" : pushes) << name;
        count++;
    }
    // A group that does not parse ends the loop silently, so the total is what shows that the last
    // group, BUF_NEW, was reached.
    EXPECT_EQ(count, 108);
}

// The library's primitives state their arguments and result; an op of them with a fixed
// effect must take and leave those words in every variant.
TEST(Opcodes, FixedEffectsAgreeWithThePrimitivesSignatures) {
    // Counts the pairs of op and variant that were really compared. An op with several variants
    // counts once for each.
    int checked = 0;
    for (int op = 0; op < kOpCount; op++) {
        const StackEffect& e = kOps[size_t(op)].effect;
        // An op whose effect is not fixed keeps 0 and an empty string in the other two fields.
        // They say nothing about its stack use, so code that reads the table must look at kind
        // before pops and pushes.
        if (e.kind != Effect::Fixed) {
            EXPECT_EQ(e.pops, 0) << kOps[size_t(op)].name;
            EXPECT_EQ(e.pushes, "") << kOps[size_t(op)].name;
            continue;
        }
        // Each letter must be r or w. An empty string has no wrong letter either and gives npos,
        // so ops that leave nothing pass.
        EXPECT_EQ(e.pushes.find_first_not_of("rw"), std::string_view::npos)
            << kOps[size_t(op)].name;
        // Tries the variants 0 to 7 of each op. A pair without a stated signature gives an empty
        // result and is skipped, so the range may be wider than the number of variants an op has.
        for (int64_t variant = 0; variant < 8; variant++) {
            const auto p = PrimitiveEffectOf(static_cast<Op>(op), variant);
            if (!p) continue;
            std::string words;
            // Turns the signature's flags into the table's letters, in order: true then false
            // becomes "rw", the form that MASK and GETENV have in the text above. No flags give an
            // empty string, which equals the table's entry for an op that leaves nothing.
            for (bool r : p->pushes) words += r ? 'r' : 'w';
            EXPECT_EQ(p->pops, e.pops) << kOps[size_t(op)].name << " " << variant;
            EXPECT_EQ(words, e.pushes) << kOps[size_t(op)].name << " " << variant;
            checked++;
        }
    }
    // the clock, the platform flags, an environment variable, files, folders, processes...
    EXPECT_GE(checked, 30);
}

// Asks for words at the edges of the tables and just outside them. Number 17 of Str is "cut" while
// 18 and -1 give an empty word, so SubOpName must check both ends of the range before it looks up
// a row.
TEST(Opcodes, SubOperandNames) {
    struct Case {
        SubNames table;
        int64_t n;
        std::string_view want;
    };
    // An empty word has two causes here: the number lies outside the table, as 10 does for
    // BufRead, or it is a valid number that has no word, as 0 does for JSONKind. A caller cannot
    // tell the two apart from the result.
    const Case cases[] = {
        {SubNames::Str, 0, "upper"},      {SubNames::Str, 11, "part"},
        {SubNames::Str, 16, "category"},  {SubNames::Str, 17, "cut"},
        {SubNames::Str, 18, ""},          {SubNames::None, 0, ""},
        {SubNames::Str, -1, ""},          {SubNames::BufRead, 9, "until_str"},
        {SubNames::BufRead, 10, ""},      {SubNames::Buf, 6, "little"},
        {SubNames::TcpRead, 2, "line"},   {SubNames::Tcp, 4, "kill"},
        {SubNames::Handle, 9, "map"},     {SubNames::Encoding, 2, "base64url"},
        {SubNames::Rng, 7, "pick_str"},   {SubNames::Digest, 5, "sha512"},
        {SubNames::JSONKind, 5, "array"}, {SubNames::JSONKind, 6, "object"},
        {SubNames::JSONKind, 0, ""},      {SubNames::JSONKind, 7, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SubOpName(c.table, c.n), c.want) << static_cast<int>(c.table) << " " << c.n;
    }
}

// STR's sub-operations as the compiler, both ways of running and the listing share them,
// written out independently of the table: each number's enumerator and listing word.
TEST(Subops, StrMatchesTheSharedNumbering) {
    struct Case {
        StrSub sub;
        int64_t number;
        std::string_view word;
    };
    // The rows are complete, not a sample: the checks after the loop take the length of this array
    // as the number of sub-operations, so a new one needs a row here too.
    const Case cases[] = {
        {StrSub::Upper, 0, "upper"},        {StrSub::Lower, 1, "lower"},
        {StrSub::Trim, 2, "trim"},          {StrSub::Contains, 3, "contains"},
        {StrSub::Starts, 4, "starts"},      {StrSub::Ends, 5, "ends"},
        {StrSub::Index, 6, "index"},        {StrSub::Split, 7, "split"},
        {StrSub::Fields, 8, "fields"},      {StrSub::Chars, 9, "chars"},
        {StrSub::Replace, 10, "replace"},   {StrSub::Part, 11, "part"},
        {StrSub::Join, 12, "join"},         {StrSub::Len, 13, "len"},
        {StrSub::Lpad, 14, "lpad"},         {StrSub::Rpad, 15, "rpad"},
        {StrSub::Category, 16, "category"}, {StrSub::Cut, 17, "cut"},
    };
    std::set<int64_t> numbers;
    for (const Case& c : cases) {
        // This ties the enumerator to the number and the next check ties the number to the word.
        // Together they show that enumerator and word belong to each other, which neither check
        // shows alone.
        EXPECT_EQ(static_cast<int64_t>(c.sub), c.number) << c.word;
        EXPECT_EQ(SubOpName(SubNames::Str, c.number), c.word);
        numbers.insert(c.number);
    }
    // A number used twice would make the set smaller than the array. With the rows above it holds
    // 18 numbers, 0 to 17.
    EXPECT_EQ(numbers.size(), std::size(cases));
    EXPECT_EQ(kStrSubCount, static_cast<int>(std::size(cases)));
    // The count is also the first number past the end, here 18, and has to give no word.
    EXPECT_EQ(SubOpName(SubNames::Str, kStrSubCount), "");
}

// An op that points at the wrong table would still print a word, only a wrong one: number 2 is
// "trim" in Str but "line" in TcpRead. That is why the link from op to table has a test of its
// own.
TEST(Opcodes, EachOpcodeUsesTheRightNameTable) {
    struct Case {
        Op op;
        SubNames want;
    };
    // Some tables serve two ops, as Encoding does for ENCODE and DECODE, and both ops of such a
    // pair are listed. ADD stands for the ops without a sub-operation; their table None gives an
    // empty word even for 0.
    const Case cases[] = {{STR, SubNames::Str},
                          {BUF_READ, SubNames::BufRead},
                          {BUF, SubNames::Buf},
                          {TCP_READ, SubNames::TcpRead},
                          {TCP, SubNames::Tcp},
                          {HANDLE_IO, SubNames::Handle},
                          {HANDLE, SubNames::Handle},
                          {ENCODE, SubNames::Encoding},
                          {DECODE, SubNames::Encoding},
                          {RNG, SubNames::Rng},
                          {HASH, SubNames::Digest},
                          {JSON_WRAP, SubNames::JSONKind},
                          {JSON_INNER, SubNames::JSONKind},
                          {ADD, SubNames::None}};
    for (const Case& c : cases) EXPECT_EQ(kOps[c.op].names, c.want) << String(c.op);
}

// Which operand holds each op's position text, for every listing layout that has one.
TEST(Opcodes, PositionColumn) {
    struct Case {
        Op op;
        Position want;
    };
    // The column has to agree with what the generator emits. gen::arith and gen::bitwise hand DIV
    // and SHL the operator's position but emit ADD without one, so DIV and SHL are Arg here and
    // ADD is None. STR has a place of its own, PartArg, which no other row uses.
    const Case cases[] = {
        {PUSH_INT, Position::None},  {ADD, Position::None},     {DIV, Position::Arg},
        {SHL, Position::Arg},        {PROMPT, Position::Arg},   {FILE_READ, Position::Arg},
        {LIST_GET, Position::Arg},   {CONVERT, Position::Arg},  {FROM_JSON, Position::Arg},
        {JSON_INNER, Position::Arg}, {FAIL, Position::Arg},     {BUF_READ, Position::Arg},
        {TCP_LISTEN, Position::Arg}, {STR, Position::PartArg},  {CALL, Position::B},
        {CALL_VALUE, Position::B},   {CALL_TRAIT, Position::B}, {DIR_MAKE, Position::None},
        {JSON_WRAP, Position::None}, {ENCODE, Position::None},  {HALT, Position::None},
    };
    for (const Case& c : cases) EXPECT_EQ(kOps[c.op].pos, c.want) << String(c.op);
}

// Each op's family, spot-checked at the edges of every family and on the core ops that sit
// between the ops of a family.
TEST(Opcodes, FamilyColumn) {
    struct Case {
        Op op;
        Family want;
    };
    // A family cannot be worked out from a range of numbers. FSQRT, 161, is Core although VEC_MATH
    // at 158 and QMAT_OP at 163 are Vectors, and BIG_MONT, 134, is Crypto with the Random op RNG
    // right before it. Names mislead as well: FILE_OPEN belongs to Handles and SET_DIFF to Maps.
    const Case cases[] = {
        {ADD, Family::Core},          {PROMPT, Family::Core},      {NEW_LIST, Family::Lists},
        {LIST_REMOVE, Family::Lists}, {NEW_MAP, Family::Maps},     {SET_DIFF, Family::Maps},
        {WALK_COPY, Family::Walks},   {WALK_FREE, Family::Walks},  {TO_STR, Family::Core},
        {CONCAT, Family::Core},       {STR, Family::Text},         {FILE_READ, Family::Files},
        {FILE_SIZE, Family::Files},   {TO_JSON, Family::Json},     {JSON_PRETTY, Family::Json},
        {IS_OBJ, Family::Core},       {NEW_OBJ, Family::Objects},  {SET_FIELD, Family::Objects},
        {DUP, Family::Core},          {BUF_NEW, Family::Buffers},  {BUF, Family::Buffers},
        {TCP_CONNECT, Family::Net},   {TLS_SLOT, Family::Net},     {TCP_ACCEPT, Family::Net},
        {UDP, Family::Net},           {RESOLVE, Family::Net},      {FILE_OPEN, Family::Handles},
        {HANDLE, Family::Handles},    {HASH, Family::Crypto},      {DECODE, Family::Crypto},
        {AES_GCM, Family::Crypto},    {X25519, Family::Crypto},    {RNG, Family::Random},
        {VEC_MATH, Family::Vectors},  {QMAT_OP, Family::Vectors},  {RETYPE, Family::Core},
        {FSQRT, Family::Core},        {PROC, Family::Proc},        {EXEC, Family::Proc},
        {DIR_MAKE, Family::Folders},  {DIR_LIST, Family::Folders}, {CALL, Family::Core},
        {BIG_MONT, Family::Crypto},   {NO_AESNI, Family::Crypto},  {SPAWN, Family::Coroutines},
        {JOIN, Family::Coroutines},   {MASK, Family::Text},        {FIND, Family::Text},
        {NOW, Family::System},        {PAUSE, Family::System},     {ENVIRON, Family::System},
    };
    for (const Case& c : cases) EXPECT_EQ(kOps[c.op].family, c.want) << String(c.op);
}

// What the sandbox does with an op, spot-checked for every class.
TEST(Opcodes, SandboxColumn) {
    struct Case {
        Op op;
        Sandbox want;
    };
    // The mark sits on the op that first reaches outside, not on those that go on with what it
    // gave: FILE_OPEN, TCP_CONNECT and PROC have a class, while HANDLE_IO, TCP_READ and PROC_ERR
    // have None. Reading and writing files differ too: FILE_READ is FilesButZones, FILE_WRITE is
    // plain Files. GETENV and ENVIRON each have a class of their own.
    const Case cases[] = {
        {ADD, Sandbox::None},
        {PRINT_STR, Sandbox::None},
        {FILE_READ, Sandbox::FilesButZones},
        {FILE_EXISTS, Sandbox::FilesButZones},
        {FILE_SIZE, Sandbox::FilesButZones},
        {FILE_WRITE, Sandbox::Files},
        {FILE_OPEN, Sandbox::Files},
        {DIR_LIST, Sandbox::Files},
        {HANDLE_IO, Sandbox::None},
        {TCP_CONNECT, Sandbox::Network},
        {RESOLVE, Sandbox::Network},
        {TCP_READ, Sandbox::None},
        {PROC, Sandbox::Programs},
        {EXEC, Sandbox::Programs},
        {PROC_ERR, Sandbox::None},
        {GETENV, Sandbox::Env},
        {ENVIRON, Sandbox::Environ},
        {NOW, Sandbox::None},
    };
    for (const Case& c : cases) EXPECT_EQ(kOps[c.op].sandbox, c.want) << String(c.op);
}

// The other sub-operations whose words the listing prints, the same way: the numbers and words
// written out by hand.
TEST(Subops, ListedMatchTheSharedNumbering) {
    // sub comes from the enumerator and number is typed by hand, so the two can disagree. Were
    // only one of them kept, a renumbered enum would change both sides of the check together.
    struct Case {
        SubNames table;
        int64_t sub;
        int64_t number;
        std::string_view word;
    };
    // The words are not always the enumerator's name in lower case: TcpReadSub::Count is listed as
    // "n". The JSON kinds from Null to String have an empty word, and only Array and Object are
    // named.
    const Case cases[] = {
        {SubNames::Handle, int64_t(HandleSub::Read), 0, "read"},
        {SubNames::Handle, int64_t(HandleSub::Write), 1, "write"},
        {SubNames::Handle, int64_t(HandleSub::Size), 2, "size"},
        {SubNames::Handle, int64_t(HandleSub::Cut), 3, "cut"},
        {SubNames::Handle, int64_t(HandleSub::Sync), 4, "sync"},
        {SubNames::Handle, int64_t(HandleSub::Share), 5, "share"},
        {SubNames::Handle, int64_t(HandleSub::Own), 6, "own"},
        {SubNames::Handle, int64_t(HandleSub::Release), 7, "release"},
        {SubNames::Handle, int64_t(HandleSub::Close), 8, "close"},
        {SubNames::Handle, int64_t(HandleSub::Map), 9, "map"},
        {SubNames::Rng, int64_t(RngSub::Seed), 0, "seed"},
        {SubNames::Rng, int64_t(RngSub::Int), 1, "int"},
        {SubNames::Rng, int64_t(RngSub::Float0), 2, "float0"},
        {SubNames::Rng, int64_t(RngSub::Float), 3, "float"},
        {SubNames::Rng, int64_t(RngSub::Bool0), 4, "bool0"},
        {SubNames::Rng, int64_t(RngSub::Bool), 5, "bool"},
        {SubNames::Rng, int64_t(RngSub::Pick), 6, "pick"},
        {SubNames::Rng, int64_t(RngSub::PickStr), 7, "pick_str"},
        {SubNames::Rng, int64_t(RngSub::Shuffle), 8, "shuffle"},
        {SubNames::Rng, int64_t(RngSub::Sample), 9, "sample"},
        {SubNames::Buf, int64_t(BufSub::Skip), 0, "skip"},
        {SubNames::Buf, int64_t(BufSub::Reset), 1, "reset"},
        {SubNames::Buf, int64_t(BufSub::Position), 2, "position"},
        {SubNames::Buf, int64_t(BufSub::Remaining), 3, "remaining"},
        {SubNames::Buf, int64_t(BufSub::Len), 4, "len"},
        {SubNames::Buf, int64_t(BufSub::Big), 5, "big"},
        {SubNames::Buf, int64_t(BufSub::Little), 6, "little"},
        {SubNames::Tcp, int64_t(TcpSub::Timeout), 0, "timeout"},
        {SubNames::Tcp, int64_t(TcpSub::Close), 1, "close"},
        {SubNames::Tcp, int64_t(TcpSub::Shut), 2, "shut"},
        {SubNames::Tcp, int64_t(TcpSub::Wait), 3, "wait"},
        {SubNames::Tcp, int64_t(TcpSub::Kill), 4, "kill"},
        {SubNames::Tcp, int64_t(TcpSub::Quiet), 5, "quiet"},
        {SubNames::TcpRead, int64_t(TcpReadSub::Count), 0, "n"},
        {SubNames::TcpRead, int64_t(TcpReadSub::All), 1, "all"},
        {SubNames::TcpRead, int64_t(TcpReadSub::Line), 2, "line"},
        {SubNames::BufRead, int64_t(BufReadSub::Byte), 0, "byte"},
        {SubNames::BufRead, int64_t(BufReadSub::Bytes), 1, "bytes"},
        {SubNames::BufRead, int64_t(BufReadSub::Str), 2, "str"},
        {SubNames::BufRead, int64_t(BufReadSub::RestBytes), 3, "rest_bytes"},
        {SubNames::BufRead, int64_t(BufReadSub::RestStr), 4, "rest_str"},
        {SubNames::BufRead, int64_t(BufReadSub::Uint), 5, "uint"},
        {SubNames::BufRead, int64_t(BufReadSub::Int), 6, "int"},
        {SubNames::BufRead, int64_t(BufReadSub::Float), 7, "float"},
        {SubNames::BufRead, int64_t(BufReadSub::UntilBytes), 8, "until_bytes"},
        {SubNames::BufRead, int64_t(BufReadSub::UntilStr), 9, "until_str"},
        {SubNames::Encoding, int64_t(EncodingSub::Hex), 0, "hex"},
        {SubNames::Encoding, int64_t(EncodingSub::Base64), 1, "base64"},
        {SubNames::Encoding, int64_t(EncodingSub::Base64Url), 2, "base64url"},
        {SubNames::Digest, int64_t(DigestSub::Md5), 0, "md5"},
        {SubNames::Digest, int64_t(DigestSub::Sha1), 1, "sha1"},
        {SubNames::Digest, int64_t(DigestSub::Sha224), 2, "sha224"},
        {SubNames::Digest, int64_t(DigestSub::Sha256), 3, "sha256"},
        {SubNames::Digest, int64_t(DigestSub::Sha384), 4, "sha384"},
        {SubNames::Digest, int64_t(DigestSub::Sha512), 5, "sha512"},
        {SubNames::JSONKind, int64_t(JsonKind::Null), 0, ""},
        {SubNames::JSONKind, int64_t(JsonKind::Bool), 1, ""},
        {SubNames::JSONKind, int64_t(JsonKind::Int), 2, ""},
        {SubNames::JSONKind, int64_t(JsonKind::Float), 3, ""},
        {SubNames::JSONKind, int64_t(JsonKind::String), 4, ""},
        {SubNames::JSONKind, int64_t(JsonKind::Array), 5, "array"},
        {SubNames::JSONKind, int64_t(JsonKind::Object), 6, "object"},
    };
    for (const Case& c : cases) {
        // For the kinds without a word the failure message is empty as well, so the two numbers
        // that the check prints have to identify the row.
        EXPECT_EQ(c.sub, c.number) << c.word;
        EXPECT_EQ(SubOpName(c.table, c.number), c.word);
    }
    // Each table's number of rows; past them it has no word.
    struct Count {
        // count is the constant from the header and want the number of rows written by hand, so a
        // sub-operation added to an enum along with its count fails here until this test is
        // brought up to date.
        SubNames table;
        int count, want;
    };
    const Count counts[] = {
        {SubNames::Handle, kHandleSubCount, 10},    {SubNames::Rng, kRngSubCount, 10},
        {SubNames::Buf, kBufSubCount, 7},           {SubNames::Tcp, kTcpSubCount, 6},
        {SubNames::TcpRead, kTcpReadSubCount, 3},   {SubNames::BufRead, kBufReadSubCount, 10},
        {SubNames::Encoding, kEncodingSubCount, 3}, {SubNames::Digest, kDigestSubCount, 6},
    };
    for (const Count& c : counts) {
        EXPECT_EQ(c.count, c.want) << int(c.table);
        // Numbers start at 0, so the count is the first number without a row: Handle has 0 to 9
        // and is asked for 10.
        EXPECT_EQ(SubOpName(c.table, c.count), "") << int(c.table);
    }
}

// The sub-operations the listing does not print, the same way.
TEST(Subops, UnlistedMatchTheSharedNumbering) {
    // No word is stored because these have no table in SubNames; the number is all that can be
    // checked. It matters since the number itself goes into the instruction, as when gen::compare
    // writes a StrLessSub into STR_LESS.
    struct Case {
        int64_t sub;
        int64_t number;
    };
    // Most of these enums begin at 0, but VecOpSub and QmatSub begin at 1, so a 0 is not one of
    // their listed values. For the pairs used as a yes or no, such as ThrowSub and SpawnSub,
    // swapping the two enumerators would turn the meaning of the operand around.
    const Case cases[] = {
        {int64_t(TlsSlotSub::On), 0},      {int64_t(TlsSlotSub::Get), 1},
        {int64_t(TlsSlotSub::Set), 2},     {int64_t(TlsSlotSub::Clear), 3},
        {int64_t(TlsSlotSub::Name), 4},    {int64_t(ListenSub::Listen), 0},
        {int64_t(ListenSub::Close), 1},    {int64_t(ListenSub::Port), 2},
        {int64_t(VecMathSub::Dot), 0},     {int64_t(VecMathSub::Cosine), 1},
        {int64_t(VecMathSub::Norm), 2},    {int64_t(VecOpSub::Add), 1},
        {int64_t(VecOpSub::Mul), 2},       {int64_t(VecOpSub::Plus), 3},
        {int64_t(VecOpSub::Scale), 4},     {int64_t(VecOpSub::Exp), 5},
        {int64_t(VecOpSub::Silu), 6},      {int64_t(VecOpSub::Sum), 7},
        {int64_t(VecOpSub::Max), 8},       {int64_t(VecOpSub::Index), 9},
        {int64_t(VecOpSub::Rotate), 10},   {int64_t(QmatSub::Quantized), 1},
        {int64_t(QmatSub::Float32), 2},    {int64_t(DirListSub::List), 0},
        {int64_t(DirListSub::Clear), 1},   {int64_t(DirListSub::Copy), 2},
        {int64_t(DirListSub::Find), 3},    {int64_t(RenameSub::Move), 0},
        {int64_t(RenameSub::Copy), 1},     {int64_t(GetenvSub::Var), 0},
        {int64_t(GetenvSub::ZoneFile), 1}, {int64_t(Utf8Sub::Valid), 0},
        {int64_t(Utf8Sub::Crc32), 1},      {int64_t(RootsSub::System), 0},
        {int64_t(RootsSub::Chain), 1},     {int64_t(PlatformSub::Windows), 0},
        {int64_t(PlatformSub::Macos), 1},  {int64_t(PlatformSub::Built), 2},
        {int64_t(HashKeySub::Plain), 0},   {int64_t(HashKeySub::Hmac), 1},
        {int64_t(PauseSub::Int), 0},       {int64_t(PauseSub::Float), 1},
        {int64_t(ThrowSub::Here), 0},      {int64_t(ThrowSub::Again), 1},
        {int64_t(StrLessSub::Forward), 0}, {int64_t(StrLessSub::Swapped), 1},
        {int64_t(SpawnSub::Apart), 0},     {int64_t(SpawnSub::Kid), 1},
        {int64_t(StoreSub::Fills), 0},     {int64_t(StoreSub::Replaces), 1},
        {int64_t(DropVarSub::InPlace), 0}, {int64_t(DropVarSub::AtEnd), 1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.sub, c.number);
}

}  // namespace
}  // namespace mivo::ir
