#pragma once
// The interpreter's side of the crypto module and the byte encodings: digests and HMACs (by
// OpenSSL's libcrypto), random bytes, the comparison of secrets, hex and base64 text, and the
// password text. Built programs compute the same bytes and refuse the same texts with the
// same messages.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mivo::vm {

// The rounds crypto.password writes, and the most a stored text may ask for: verifying runs
// the rounds the text names, so the limit keeps a planted text from stalling a program.
inline constexpr int64_t kPasswordRounds = 600000;
inline constexpr int64_t kMaxPasswordRounds = 10 * kPasswordRounds;
// How many bytes of a text a decoding error quotes before it writes "...".
inline constexpr size_t kQuoteLimit = 40;

// The raw digest of the data, or with hmac set its HMAC under the key; index as HASH's Arg.
std::string Digest(int64_t index, std::string_view data, std::string_view key, bool hmac);

// Whether the texts hold the same bytes; equal lengths are compared in full, without a branch
// on the bytes.
bool SameBytes(std::string_view a, std::string_view b);

// The text of the bytes in the encoding (0 hex, 1 base64, 2 base64url).
std::string EncodeText(int64_t kind, std::string_view bytes);
// The bytes of hex text: an even number of digits of either case; nothing otherwise.
std::optional<std::string> Unhex(std::string_view text);
// The bytes of a text in the encoding, or nothing when it isn't such text.
std::optional<std::string> DecodeText(int64_t kind, std::string_view text);
// The message of a decoding that failed: the text quoted up to kQuoteLimit bytes.
std::string DecodeError(int64_t kind, std::string_view text);

// PBKDF2 with HMAC-SHA-256, one 32-byte block.
std::array<uint8_t, 32> Pbkdf2(std::string_view password, std::string_view salt, int64_t rounds);

// A stored password text taken apart: its rounds, salt and key.
struct StoredPassword {
    int64_t rounds = 0;
    std::string salt;
    std::string key;
};
// The parts of a text of the password form, or nothing.
std::optional<StoredPassword> ParsePassword(std::string_view text);
// The password text for a derived key.
std::string PasswordText(int64_t rounds, std::string_view salt, const std::array<uint8_t, 32>& key);
// The message for a stored text that is not of the form; it leaves the text out, since the
// text is a secret that would reach logs and replies.
inline constexpr std::string_view kVerifyRefusal =
    "cannot verify a password with this stored text: it isn't what crypto.password gives";

}  // namespace mivo::vm
