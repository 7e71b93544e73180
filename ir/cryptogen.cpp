// The crypto module and the byte encodings: digests and HMACs, random bytes, the comparison of
// secrets, password texts, and hex, base64 and base64url both ways. Every operation works on a
// str holding the bytes; a [byte] or buffer goes in converted to a str, and a result comes out
// as the str, its hex text or the [byte] or buffer the context wants.
#include "ir/calls.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

// Compiles calls of the crypto module and the encoding and compression methods of byte values into
// instructions or calls of zip.mivo. The table at the end routes each call to an infer function or
// fixed type and to one of three lowering functions. Each of those checks the name, the argument
// count and that the result is used before it compiles an operand. BytesValue() then leaves
// operands on the stack as strs of bytes, and bytesResult() turns a result of bytes into the type
// wanted. What inference promises has to agree with what lowering returns when no type is wanted.
constexpr std::string_view kCryptoFunctions =
    "md5, sha1, sha224, sha256, sha384, sha512, crc32, random, equal, password and verify";

// fewest and most are both inclusive. counts completes the message after "expects", e.g. "random
// expects 1 argument (how many bytes), got 2".
struct cryptoFunction {
    std::string_view name;
    size_t fewest, most;
    std::string_view counts;  // what a wrong number of arguments names
};

// The functions that are not digests. A new row also needs its own branch in lowerCrypto(), its
// name in kCryptoFunctions and, unless it gives a str, a case in inferCrypto().
const cryptoFunction kFunctions[] = {
    {"crc32", 1, 1, "1 argument (the data)"},
    {"random", 1, 1, "1 argument (how many bytes)"},
    {"equal", 2, 2, "2 arguments (the two values)"},
    {"password", 1, 1, "1 argument (the password)"},
    {"verify", 2, 2, "2 arguments (the password and what crypto.password gave)"},
};
constexpr std::string_view kDigestCounts =
    "1 argument (the data) or 2 (the data and a key, for an HMAC)";

// The position in kDigestNames is itself the operand of HASH, so the order of that list matters
// and not just its content. -1 says that the name is no digest.
int64_t digestIndex(std::string_view name) {
    for (size_t i = 0; i < kDigestNames.size(); i++) {
        if (kDigestNames[i] == name) return static_cast<int64_t>(i);
    }
    return -1;
}

// A method and its inverse share one kind, and decodes picks the direction: hex and unhex are both
// EncodingSub::Hex, compiled to ENCODE and DECODE.
struct encoding {
    std::string_view name;
    EncodingSub kind;
    bool decodes;
};

const encoding kEncodings[] = {
    {"hex", EncodingSub::Hex, false},
    {"base64", EncodingSub::Base64, false},
    {"base64url", EncodingSub::Base64Url, false},
    {"unhex", EncodingSub::Hex, true},
    {"unbase64", EncodingSub::Base64, true},
    {"unbase64url", EncodingSub::Base64Url, true},
};

const encoding* encodingNamed(std::string_view name) {
    for (const encoding& e : kEncodings) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

}  // namespace

// On success exactly one str of bytes has been added to the stack, whatever form the expression
// had; what names the operand in the error message.
support::Error BytesValue(gen& g, const ast::Expr* e, std::string_view what) {
    // The [byte] passed here is only a wish: the type that comes back may differ and is checked
    // below. A str already has the right form and needs no instruction, while a [byte] or buffer
    // gets a CONVERT.
    auto r = g.value(e, ListOf(TypeByte));
    if (!r) return r.error();
    const Type t = r.value();
    if (t == TypeStr) return {};
    if (t == TypeBuffer || t == ListOf(TypeByte)) {
        g.emit(CONVERT, g.at(ast::Start(e)), t, TypeStr);
        return {};
    }
    return Errorf(ast::Start(e), "%s must be a str, a [byte] or a buffer, got %s", what, t);
}

// Turns the str of bytes on the stack into what the context wants.
static support::Result<Type> bytesResult(gen& g, Type want, bool hex, lexer::Pos pos,
                                         std::string_view name) {
    // hex matters only for a str, which is also the result when no type is wanted. With 4 random
    // bytes, a str result is 8 hex digits, while a [byte] or buffer holds the 4 bytes themselves.
    // Decoding and compression pass false and keep the raw bytes.
    if (want == TypeStr || want == NoType || want == OpenConvert) {
        if (hex) g.emit(ENCODE, 0, int64_t(EncodingSub::Hex));
        return TypeStr;
    }
    if (want == ListOf(TypeByte) || want == TypeBuffer) {
        g.emit(CONVERT, g.at(pos), TypeStr, want);
        return want;
    }
    return Errorf(pos, "%s gives a str (hex), a [byte] or a buffer, not %s", name, An(want));
}

static support::Result<Type> lowerCrypto(gen& g, const ast::MethodCall* c, Type, Type want,
                                         bool asStmt) {
    const std::string& name = c->Name;
    const int64_t digest = digestIndex(name);
    const cryptoFunction* fn = nullptr;
    for (const cryptoFunction& f : kFunctions) {
        if (f.name == name) fn = &f;
    }
    // Past this check a negative digest means that fn is set, which the choices between digest and
    // fn below rely on before they read fn.
    if (digest < 0 && fn == nullptr) {
        return Errorf(c->Pos, "crypto has no function %s (it has %s)", name, kCryptoFunctions);
    }
    const size_t n = c->Args.size();
    const size_t fewest = digest >= 0 ? 1 : fn->fewest;
    const size_t most = digest >= 0 ? 2 : fn->most;
    if (n < fewest || n > most) {
        return Errorf(c->Pos, "%s expects %s, got %d", name,
                      digest >= 0 ? kDigestCounts : fn->counts, n);
    }
    // Refused before any argument is compiled, so no value is left on the stack without a user.
    if (asStmt) return Errorf(c->Pos, "the result of %s is not used", name);
    // A text argument: compiled wanting a str, and refused as anything else.
    auto strArg = [&](size_t i, std::string_view what) -> support::Error {
        const ast::Expr* arg = c->Args[i];
        auto r = g.value(arg, TypeStr);
        if (!r) return r.error();
        if (r.value() != TypeStr) {
            return Errorf(ast::Start(arg), "%s must be a str, got %s", what, r.value());
        }
        return {};
    };
    // Data is pushed first and the key, if there is one, on top of it. The same n == 2 decides
    // whether a key is pushed and whether HASH is told Hmac or Plain; if the two disagreed, HASH
    // would take the wrong number of values.
    if (digest >= 0) {
        if (auto err = BytesValue(g, c->Args[0], "the data to hash")) return err;
        if (n == 2) {
            if (auto err = BytesValue(g, c->Args[1], "the key")) return err;
        }
        g.emit(HASH, digest, int64_t(n == 2 ? HashKeySub::Hmac : HashKeySub::Plain));
        return bytesResult(g, want, true, c->Pos, name);
    }
    if (name == "crc32") {
        if (auto err = BytesValue(g, c->Args[0], "the data of crc32")) return err;
        // The checksum is computed by a library function and not by an instruction. It is an int,
        // so it skips bytesResult() and ignores want.
        g.callInternal("zip.mivo", "fast_crc32", c->Pos);
        return TypeInt;
    }
    if (name == "random") {
        if (auto err = g.valueAs(c->Args[0], TypeInt, "how many bytes must be an int, got %s")) {
            return err;
        }
        g.emit(RANDOM, g.at(c->Pos));
        return bytesResult(g, want, true, c->Pos, "random");
    }
    if (name == "equal") {
        // Each side is turned into a str before the next is compiled, so the two may differ in
        // form: a str can be compared with a buffer.
        for (size_t i = 0; i < 2; i++) {
            if (auto err = BytesValue(g, c->Args[i], "what equal compares")) return err;
        }
        g.emit(SAME_BYTES);
        return TypeBool;
    }
    if (name == "password") {
        if (auto err = strArg(0, "the password")) return err;
        g.emit(PASSWORD, g.at(c->Pos));
        return TypeStr;
    }
    // What is left here is verify, with its two arguments already counted. A function added to
    // kFunctions without a branch above would fall through to this code and be compiled as verify.
    // The password is pushed first, the stored text second.
    if (auto err = strArg(0, "the password")) return err;
    if (auto err = strArg(1, "what crypto.password gave")) return err;
    g.emit(VERIFY, g.at(c->Pos));
    return TypeBool;
}

// gzip, gunzip, deflate and inflate of bytes, and inside library modules the three forms the
// network texts use; each calls its function of zip.mivo on the bytes as a str.
static support::Result<Type> lowerZip(gen& g, const ast::MethodCall* c, Type, Type want,
                                      bool asStmt) {
    static const std::pair<std::string_view, std::string_view> kZipFuncs[] = {
        {"gzip", "zip_gzip"},
        {"gunzip", "zip_gunzip"},
        {"deflate", "zip_deflate"},
        {"inflate", "zip_inflate"},
        {"inflate_zlib", "zip_inflate_zlib"},
        {"pack_ws", "zip_ws_pack"},
        {"unpack_ws", "zip_ws_unpack"},
    };
    std::string_view func;
    for (const auto& [method, f] : kZipFuncs) {
        if (method == c->Name) func = f;
    }
    // The table that routes calls here and kZipFuncs must list the same names. A method missing
    // from kZipFuncs is a fault of the compiler, not an error in the user's program.
    if (func.empty()) Faultf("zipMethod of %s", c->Name);
    // pack_ws takes the bits of the window a peer allows (RFC 7692 server_max_window_bits).
    const bool windowed = c->Name == "pack_ws";
    if (windowed && c->Args.size() != 1) {
        return Errorf(c->Pos, "%s expects 1 argument (the window's bits), got %d", c->Name,
                      c->Args.size());
    }
    if (!windowed && !c->Args.empty()) {
        return Errorf(c->Pos, "%s takes no arguments, got %d", c->Name, c->Args.size());
    }
    if (asStmt) return Errorf(c->Pos, "the result of %s is not used", c->Name);
    // Without a wanted type the result is a [byte], as inferBytes() has announced. The target is
    // settled and checked before the operand is compiled.
    if (want == NoType || want == OpenConvert) want = ListOf(TypeByte);
    if (want != TypeStr && want != ListOf(TypeByte) && want != TypeBuffer) {
        return Errorf(c->Pos, "%s gives a [byte] (or a str or buffer), not %s", c->Name, An(want));
    }
    auto err = g.shield(c->Pos, [&]() -> support::Error {
        // The bytes are pushed first and the window's bits, for pack_ws only, after them; the
        // function in zip.mivo takes its arguments in that order.
        if (auto e = BytesValue(g, c->X, support::Format("what %s works on", c->Name))) return e;
        if (windowed) {
            if (auto e =
                    g.valueAs(c->Args[0], TypeInt, "the window's bits must be an int, got %s")) {
                return e;
            }
        }
        g.callInternal("zip.mivo", std::string(func), c->Pos);
        return {};
    });
    if (err) return err;
    // A str result holds the packed or unpacked bytes as they are, not hex text as with a digest.
    if (want == TypeStr) return TypeStr;
    return bytesResult(g, want, false, c->Pos, c->Name);
}

static support::Result<Type> lowerEncode(gen& g, const ast::MethodCall* c, Type, Type want,
                                         bool asStmt) {
    const encoding* e = encodingNamed(c->Name);
    if (e == nullptr) Faultf("encodeMethod of %s", c->Name);
    if (!c->Args.empty()) {
        return Errorf(c->Pos, "%s takes no arguments, got %d", c->Name, c->Args.size());
    }
    if (asStmt) return Errorf(c->Pos, "the result of %s is not used", c->Name);
    // Encoding takes bytes in any of the three forms and gives text in each case, so want plays no
    // part and the caller sees a str.
    if (!e->decodes) {
        if (auto err = BytesValue(g, c->X, support::Format("what %s encodes", c->Name))) return err;
        g.emit(ENCODE, 0, int64_t(e->kind));
        return TypeStr;
    }
    // Decoding starts from text: unlike the encoders it refuses a [byte] or a buffer, because the
    // operand must already be a str.
    auto r = g.value(c->X, TypeStr);
    if (!r) return r;
    if (r.value() != TypeStr) {
        return Errorf(c->Pos, "%s reads text (a str), not %s", c->Name, An(r.value()));
    }
    g.emit(DECODE, g.at(c->Pos), int64_t(e->kind));
    // "ff".unhex() with no type wanted gives a [byte] with the one element 255; assigned to a str,
    // it gives that byte as a str of length one.
    if (want == NoType || want == OpenConvert) want = ListOf(TypeByte);
    if (want == TypeStr) return TypeStr;
    return bytesResult(g, want, false, c->Pos, c->Name);
}

namespace {

// Has to match what lowerCrypto() returns when no type is wanted: digests, random and password
// give a str. An unknown name is also typed as str here, and its error comes from lowerCrypto().
inferred inferCrypto(gen&, const ast::MethodCall* c, Type) {
    if (c->Name == "crc32") return {TypeInt, false, {}};
    if (c->Name == "equal" || c->Name == "verify") return {TypeBool, false, {}};
    return {TypeStr, false, {}};
}

// The type of decoded or compressed bytes when the context names none; a wanted str or buffer is
// dealt with in lowering.
inferred inferBytes(gen&, const ast::MethodCall*, Type) {
    return {ListOf(TypeByte), false, {}};
}

// The crypto row has no name because it covers the whole module, and lowerCrypto() tells the
// functions apart. Encoders state a fixed type with .gives, while decoders and compression use
// .infer as their result can follow the context. Rows marked LibraryOnly are not for programs.
constexpr BuiltinCall kCryptoCalls[] = {
    {.module = "crypto", .infer = inferCrypto, .lower = lowerCrypto},
    {.recv = Receiver::Bytes, .name = "hex", .gives = TypeStr, .lower = lowerEncode},
    {.recv = Receiver::Bytes, .name = "base64", .gives = TypeStr, .lower = lowerEncode},
    {.recv = Receiver::Bytes, .name = "base64url", .gives = TypeStr, .lower = lowerEncode},
    {.recv = Receiver::Bytes, .name = "unhex", .infer = inferBytes, .lower = lowerEncode},
    {.recv = Receiver::Bytes, .name = "unbase64", .infer = inferBytes, .lower = lowerEncode},
    {.recv = Receiver::Bytes, .name = "unbase64url", .infer = inferBytes, .lower = lowerEncode},
    {.recv = Receiver::Bytes, .name = "gzip", .infer = inferBytes, .lower = lowerZip},
    {.recv = Receiver::Bytes, .name = "gunzip", .infer = inferBytes, .lower = lowerZip},
    {.recv = Receiver::Bytes, .name = "deflate", .infer = inferBytes, .lower = lowerZip},
    {.recv = Receiver::Bytes, .name = "inflate", .infer = inferBytes, .lower = lowerZip},
    {.recv = Receiver::Bytes,
     .name = "inflate_zlib",
     .where = Where::LibraryOnly,
     .infer = inferBytes,
     .lower = lowerZip},
    {.recv = Receiver::Bytes,
     .name = "pack_ws",
     .where = Where::LibraryOnly,
     .infer = inferBytes,
     .lower = lowerZip},
    {.recv = Receiver::Bytes,
     .name = "unpack_ws",
     .where = Where::LibraryOnly,
     .infer = inferBytes,
     .lower = lowerZip},
};

}  // namespace

// constinit makes the compiler reject any initialization at run time, so the span is ready before
// code in other files runs its own initializers.
constinit const std::span<const BuiltinCall> CryptoCalls = kCryptoCalls;

}  // namespace mivo::ir
