#pragma once
// The record cipher and the key exchanges of the tls module, natively: AES-GCM, X25519 and
// P-256 Diffie-Hellman through libcrypto. The AES_GCM and X25519 instructions and the
// fast_seal, fast_open and fast_p256 twins run on these. Internal to package vm.
#include <string>
#include <string_view>

namespace mivo::vm {

// AES-GCM with a 12-byte nonce. A key of 16, 24 or 32 bytes picks AES-128, -192 or -256; any
// other length sets *fault and gives nothing.
//   Seal: the ciphertext followed by the 16-byte tag.
//   OpenRaw: data decrypted, followed by the tag that belongs to data and aad (not compared).
//   Open: the plain text when the tag at the end of sealed checks, or false.
std::string GcmSeal(std::string_view key, std::string_view nonce, std::string_view aad,
                    std::string_view plain, std::string* fault);
std::string GcmOpenRaw(std::string_view key, std::string_view nonce, std::string_view aad,
                       std::string_view data, std::string* fault);
bool GcmOpen(std::string_view key, std::string_view nonce, std::string_view aad,
             std::string_view sealed, std::string* plain, std::string* fault);

// X25519 of a scalar and a point (the base point 9 for an empty one): 32 bytes, all zero for
// a scalar or point that is not 32 bytes long and for a point of small order.
std::string X25519(std::string_view scalar, std::string_view point);

// With an empty point, the public key of d on P-256 (0x04, x and y); otherwise the x of d times
// the point, or the empty text when the point is not an uncompressed one on the curve or the
// product is infinity. A d that is not 32 bytes from 1 to the order less one sets *fault.
std::string P256(std::string_view d, std::string_view point, std::string* fault);

}  // namespace mivo::vm
