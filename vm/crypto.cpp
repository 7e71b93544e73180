/*
 * Computes digests, HMACs and derived keys through the functions that Crypto() loads, and does the
 * text side by hand: hex and both base64 alphabets in each direction, and the stored password
 * form. Decoders return nothing on bad text, and DecodeError words the message separately.
 * PasswordText and ParsePassword are two halves of one format, so a change to either must be
 * matched in the other. The encoding kind is a number that also indexes a table of names.
 */
#include "vm/crypto.h"

#include "ir/opcodes.h"
#include "ir/subops.h"
#include "support/format.h"
#include "vm/crypto_library.h"

namespace mivo::vm {

namespace {

// An index that matches none of the cases falls to SHA-512.
const EVP_MD* digestOf(int64_t index) {
    using enum ir::DigestSub;
    switch (ir::DigestSub(index)) {
        case Md5:
            return Crypto().md5();
        case Sha1:
            return Crypto().sha1();
        case Sha224:
            return Crypto().sha224();
        case Sha256:
            return Crypto().sha256();
        case Sha384:
            return Crypto().sha384();
        default:
            return Crypto().sha512();
    }
}

constexpr std::string_view kHexDigits = "0123456789abcdef";
// The two differ in their last two characters alone. EncodeText and DecodeText pick by position,
// so the plain alphabet must stay first.
constexpr std::string_view kAlphabets[] = {
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
};

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Padding may be present or left out. For "TWE=" the sign is dropped, T, W and E give 19, 22 and
// 4, and their 18 bits yield the two bytes "Ma".
std::optional<std::string> unbase64(std::string_view alphabet, std::string_view text) {
    size_t m = text.size();
    // Padding counts only when it fills the text to a multiple of four, and at most two signs are
    // taken off. An "=" left anywhere else isn't in the alphabet and fails in the loop: "TQ=="
    // decodes, "TQ=" doesn't.
    if (m != 0 && m % 4 == 0) {
        for (int k = 0; k < 2 && m > 0 && text[m - 1] == '='; k++) m--;
    }
    // One character over holds six bits, too few for a byte.
    if (m % 4 == 1) return std::nullopt;
    int8_t value[256];
    for (int c = 0; c < 256; c++) value[c] = -1;
    for (size_t k = 0; k < alphabet.size(); k++) value[uint8_t(alphabet[k])] = int8_t(k);
    std::string out;
    out.reserve((m + 3) / 4 * 3);
    uint32_t bits = 0;
    int group = 0;
    for (size_t k = 0; k < m; k++) {
        const int v = value[uint8_t(text[k])];
        if (v < 0) return std::nullopt;
        // Four characters fill 24 of the 32 bits, so nothing is shifted out before the group is
        // written and reset. The casts to char below keep the low eight bits.
        bits = bits << 6 | uint32_t(v);
        if (++group == 4) {
            out += char(bits >> 16);
            out += char(bits >> 8);
            out += char(bits);
            bits = 0;
            group = 0;
        }
    }
    // Two characters left over carry 12 bits, one byte and 4 spare; three carry 18 bits, two bytes
    // and 2 spare. The shifts drop the spare bits.
    if (group == 2) {
        out += char(bits >> 4);
    } else if (group == 3) {
        out += char(bits >> 10);
        out += char(bits >> 2);
    }
    return out;
}

}  // namespace

std::string Digest(int64_t index, std::string_view data, std::string_view key, bool hmac) {
    // Large enough for any digest; n receives the length actually written, and the result is cut
    // to that.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const EVP_MD* md = digestOf(index);
    if (hmac) {
        // HMAC wants a key pointer even for the empty key.
        static const unsigned char none = 0;
        const auto* k = key.empty() ? &none : reinterpret_cast<const unsigned char*>(key.data());
        Crypto().hmac(md, k, int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), out, &n);
    } else {
        Crypto().digest(data.data(), data.size(), out, &n, md, nullptr);
    }
    return std::string(reinterpret_cast<const char*>(out), n);
}

bool SameBytes(std::string_view a, std::string_view b) {
    // The loop below indexes b by a's length, so unequal lengths must leave here.
    if (a.size() != b.size()) return false;
    // Every pair is visited and the differences folded, so the time tells nothing of where
    // the texts differ; volatile keeps the compiler from stopping at the first difference.
    volatile uint8_t diff = 0;
    for (size_t k = 0; k < a.size(); k++) diff = diff | uint8_t(a[k] ^ b[k]);
    return diff == 0;
}

std::string EncodeText(int64_t kind, std::string_view bytes) {
    std::string out;
    if (ir::EncodingSub(kind) == ir::EncodingSub::Hex) {
        out.resize(bytes.size() * 2);
        for (size_t k = 0; k < bytes.size(); k++) {
            const uint8_t b = uint8_t(bytes[k]);
            out[2 * k] = kHexDigits[b >> 4];
            out[2 * k + 1] = kHexDigits[b & 15];
        }
        return out;
    }
    const std::string_view alphabet =
        kAlphabets[ir::EncodingSub(kind) == ir::EncodingSub::Base64 ? 0 : 1];
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t k = 0; k < bytes.size(); k += 3) {
        // r is how many bytes this group really has, 1 to 3; the missing ones count as zero bits
        // in n.
        const size_t r = std::min<size_t>(3, bytes.size() - k);
        uint32_t n = uint32_t(uint8_t(bytes[k])) << 16;
        if (r > 1) n |= uint32_t(uint8_t(bytes[k + 1])) << 8;
        if (r > 2) n |= uint8_t(bytes[k + 2]);
        for (size_t j = 0; j < 4; j++) {
            // r bytes need r + 1 characters. "Ma" has r = 2, so j = 0 to 2 write "TWE", and j = 3
            // writes "=" in base64 and nothing in base64url.
            if (j <= r) {
                out += alphabet[(n >> (18 - 6 * j)) & 63];
            } else if (ir::EncodingSub(kind) == ir::EncodingSub::Base64) {
                out += '=';
            }
        }
    }
    return out;
}

// Empty text is valid and gives empty bytes. An odd length or a single bad digit refuses the whole
// text.
std::optional<std::string> Unhex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out(text.size() / 2, '\0');
    for (size_t k = 0; k < out.size(); k++) {
        const int hi = hexValue(uint8_t(text[2 * k]));
        const int lo = hexValue(uint8_t(text[2 * k + 1]));
        if (hi < 0 || lo < 0) return std::nullopt;
        out[k] = char(hi << 4 | lo);
    }
    return out;
}

std::optional<std::string> DecodeText(int64_t kind, std::string_view text) {
    if (ir::EncodingSub(kind) == ir::EncodingSub::Hex) return Unhex(text);
    return unbase64(kAlphabets[ir::EncodingSub(kind) == ir::EncodingSub::Base64 ? 0 : 1], text);
}

std::string DecodeError(int64_t kind, std::string_view text) {
    // A long text is cut short, at the start of a character so the message stays UTF-8.
    std::string quoted;
    if (text.size() <= kQuoteLimit) {
        quoted = text;
    } else {
        // Bytes of the form 10xxxxxx continue a character, so the cut steps back to one that
        // starts a character. If a three-byte character begins at byte 39, byte 40 continues it
        // and the quote ends after 39 bytes.
        size_t cut = kQuoteLimit;
        while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80) cut--;
        quoted = std::string(text.substr(0, cut)) + "...";
    }
    return support::Format("cannot convert \"%s\" from %s", quoted,
                           ir::kEncodingNames[size_t(kind)]);
}

// The rounds are narrowed to int, which holds the 6000000 that ParsePassword lets through at most.
// An empty salt is passed as a real pointer with length zero.
std::array<uint8_t, 32> Pbkdf2(std::string_view password, std::string_view salt, int64_t rounds) {
    std::array<uint8_t, 32> key{};
    static const unsigned char none = 0;
    const auto* s = salt.empty() ? &none : reinterpret_cast<const unsigned char*>(salt.data());
    Crypto().pbkdf2_hmac(password.data(), int(password.size()), s, int(salt.size()), int(rounds),
                      Crypto().sha256(), int(key.size()), key.data());
    return key;
}

// The form is pbkdf2-sha256$rounds$salt$key, with salt and key in hex. Any departure gives
// nothing, with no hint of which part was wrong.
std::optional<StoredPassword> ParsePassword(std::string_view text) {
    constexpr std::string_view kind = "pbkdf2-sha256$";
    if (text.substr(0, kind.size()) != kind) return std::nullopt;
    std::string_view rest = text.substr(kind.size());
    StoredPassword p;
    size_t k = 0;
    for (; k < rest.size() && rest[k] != '$'; k++) {
        // Nine digits at most, so the sum stays below 1000000000 and can't overflow before the
        // limit is checked.
        if (rest[k] < '0' || rest[k] > '9' || k >= 9) return std::nullopt;
        p.rounds = p.rounds * 10 + (rest[k] - '0');
    }
    // k is 0 when there are no digits, and equals the size when no "$" ends them.
    if (k == 0 || k == rest.size() || p.rounds < 1 || p.rounds > kMaxPasswordRounds) {
        return std::nullopt;
    }
    rest = rest.substr(k + 1);
    const size_t dollar = rest.find('$');
    if (dollar == std::string_view::npos) return std::nullopt;
    auto salt = Unhex(rest.substr(0, dollar));
    const std::string_view key = rest.substr(dollar + 1);
    // 64 hex digits are the 32 bytes that Pbkdf2 returns. The salt may have any even number of
    // digits, even none.
    if (!salt || key.size() != 64) return std::nullopt;
    auto keyBytes = Unhex(key);
    if (!keyBytes) return std::nullopt;
    p.salt = std::move(*salt);
    p.key = std::move(*keyBytes);
    return p;
}

// Kind 0 is hex, which never contains the "$" that separates the parts.
std::string PasswordText(int64_t rounds, std::string_view salt,
                         const std::array<uint8_t, 32>& key) {
    return support::Format(
        "pbkdf2-sha256$%d$%s$%s", rounds, EncodeText(0, salt),
        EncodeText(0, std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
}

}  // namespace mivo::vm
