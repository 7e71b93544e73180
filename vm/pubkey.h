#pragma once
// The native twins of the tls module's public-key functions (RSA powers, P-256 and P-384
// keys, ECDSA and RSA-PSS), by libcrypto. Each gives what the module's text gives for the
// inputs the text passes; signatures are of the same form and validity. Internal to package vm.
#include <cstdint>
#include <string>
#include <string_view>

namespace mivo::vm {

// base^exp mod mod as many bytes as mod; empty when mod is even (or zero) or base isn't
// below it.
std::string ModExp(std::string_view base, std::string_view exp, std::string_view mod);
// The public key d G as x and y, bits/8 bytes each, on P-384 for 384 and P-256 otherwise;
// empty when d is not from 1 to the order less one.
std::string EcPublic(int64_t bits, std::string_view d);
// Whether (r, s) is a valid ECDSA signature of hash for the key (qx, qy) on P-256 (256) or
// P-384 (384); false for any other bits and for malformed input.
bool EcdsaVerify(int64_t bits, std::string_view qx, std::string_view qy, std::string_view hash,
                 std::string_view r, std::string_view s);
// r then s, bits/8 bytes each; *why set when d can't sign.
std::string EcdsaSign(int64_t bits, std::string_view d, std::string_view hash, std::string* why);
// An RSA-PSS signature of the digest hash with MGF1 and a salt of the hash's length (SHA-256,
// -384 or -512 by bits); *why set when the key can't sign.
std::string PssSign(std::string_view n, std::string_view e, std::string_view d, std::string_view p,
                    std::string_view q, int64_t bits, std::string_view hash, std::string* why);

}  // namespace mivo::vm
