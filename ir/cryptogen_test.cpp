// The lowering of crypto, the encodings and uuid: the instructions a call becomes and the
// mistakes the compiler refuses.
#include <gtest/gtest.h>

#include <string>

#include "ir/compile.h"
#include "ir/testing.h"

namespace mivo::ir {
namespace {

// The ops of the program's code, joined by blanks, from its first op of the crypto family or
// CONVERT on, through the last one.
std::string ops(const Program& p) {
    std::string out;
    for (const Instr& in : p.Code) {
        // CONVERT is let through by name because InFamily alone does not match it, and the tests
        // need it to see where a value changes between its byte form and a [byte].
        const bool crypto = InFamily(in.Op, Family::Crypto);
        if (!crypto && in.Op != CONVERT) continue;
        if (!out.empty()) out += ' ';
        out += String(in.Op);
        // For these three ops the B operand is part of the text, so HASH0 and HASH1 count as
        // different results. The other ops print the bare name, and a changed operand on RANDOM or
        // VERIFY would go unnoticed here.
        if (in.Op == HASH || in.Op == ENCODE || in.Op == DECODE) out += std::to_string(in.B);
    }
    return out;
}

// Compares the filtered ops of a compiled program with the expected list. Pushes, loads and stores
// are filtered out, so they may change without breaking a case.
TEST(CryptoLowering, ResultsTakeTheFormTheContextWants) {
    struct Case {
        std::string source;
        std::string want;
    };
    // The same call ends differently by its target: crypto.random(16) ends in ENCODE0 for a str
    // and in CONVERT for a [byte]. In crypto.md5(k, k) the two lists each need a CONVERT before
    // the hash, and the second argument turns HASH0 into HASH1.
    const Case cases[] = {
        {"print(crypto.sha256(\"a\"))", "HASH0 ENCODE0"},
        {"b: [byte] = crypto.sha256(\"a\")", "HASH0 CONVERT"},
        {"k: [byte] = [1]\nx: str = crypto.md5(k, k)", "CONVERT CONVERT HASH1 ENCODE0"},
        {"x: str = crypto.random(16)", "RANDOM ENCODE0"},
        {"x: [byte] = crypto.random(16)", "RANDOM CONVERT"},
        {"print(crypto.equal(\"a\", \"b\"))", "SAME_BYTES"},
        {"print(\"Hello\".hex())", "ENCODE0"},
        {"b: [byte] = [1]\nprint(b.base64url())", "CONVERT ENCODE2"},
        {"print(\"48656c6c6f\".unhex())", "DECODE0 CONVERT"},
        {"s: str = \"SGk\".unbase64()", "DECODE1"},
        {"b: [byte] = \"SGk\".unbase64url()", "DECODE2 CONVERT"},
        {"print(crypto.verify(\"a\", crypto.password(\"a\")))", "PASSWORD VERIFY"},
    };
    for (const Case& c : cases) {
        auto r = testing::CompileMain(c.source);
        // An assertion rather than an expectation, since the next line reads r.value(), which
        // needs a successful compile.
        ASSERT_TRUE(r.ok()) << c.source << ": " << r.error().Message();
        EXPECT_EQ(ops(r.value()), c.want) << c.source;
    }
}

TEST(CryptoLowering, Mistakes) {
    struct Case {
        std::string source;
        std::string want;
    };
    // The wanted text begins with line and column, both counted from 1. A wrong call is reported
    // at the function's name and a wrong type at the argument: in x: str = crypto.random(1.5) the
    // name random starts at column 17 and 1.5 at column 24.
    const Case cases[] = {
        {"x: str = crypto.sha3(\"a\")",
         "1:17: crypto has no function sha3 (it has md5, sha1, sha224, sha256, sha384, sha512, "
         "crc32, random, equal, password and verify)"},
        {"x: str = crypto.sha1()",
         "1:17: sha1 expects 1 argument (the data) or 2 (the data and a key, for an HMAC), got 0"},
        {"x: bool = crypto.verify(\"a\")",
         "1:18: verify expects 2 arguments (the password and what crypto.password gave), got 1"},
        {"crypto.sha1(\"a\")", "1:8: the result of sha1 is not used"},
        {"x: str = crypto.random(1.5)", "1:24: how many bytes must be an int, got float"},
        {"x: str = crypto.md5(5)",
         "1:21: the data to hash must be a str, a [byte] or a buffer, got int"},
        {"x: int = crypto.sha256(\"a\")",
         "1:17: sha256 gives a str (hex), a [byte] or a buffer, not an int"},
        {"x: str = crypto.password(5)", "1:26: the password must be a str, got int"},
        {"b: [byte] = [1]\nx: str = b.unhex()", "2:12: unhex reads text (a str), not a [byte]"},
        {"x: str = \"a\".hex(1)", "1:14: hex takes no arguments, got 1"},
        {"\"a\".base64()", "1:5: the result of base64 is not used"},
        {"x: str = uuid.v9()", "1:15: uuid has no function v9 (it has v4, v7 and valid)"},
        {"x: bool = uuid.valid()", "1:16: uuid.valid expects 1 argument (the text), got 0"},
        {"x: str = uuid.v4(1)", "1:15: uuid.v4 takes no arguments, got 1"},
        {"uuid.v7()", "1:6: the result of uuid.v7 is not used"},
        {"x: bool = uuid.valid(3)", "1:22: uuid.valid checks a str, got int"},
    };
    for (const Case& c : cases) {
        auto r = testing::CompileMain(c.source);
        ASSERT_FALSE(r.ok()) << c.source;
        EXPECT_EQ(r.error().Message(), c.want) << c.source;
    }
}

}  // namespace
}  // namespace mivo::ir
