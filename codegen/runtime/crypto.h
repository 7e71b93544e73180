#pragma once
// The hashes, HMACs, password texts, encodings, comparison and random bytes of built programs:
// the hash descriptor table and the emitters that the crypto registry dispatches to.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/registry.h"

namespace mivo::codegen {

// One hash as the emitters see it.
struct hashInfo {
    std::string_view block;  // the stem of its block routine, "mivo_" + block + "_block"
    int32_t blockSize;
    int32_t wordSize;
    int32_t size;
    std::vector<uint64_t> initial;
    bool bigEndian;
};

// The six hashes by digest index: md5, sha1, sha224, sha256, sha384, sha512.
const std::array<hashInfo, 6>& hashTable();

// The rounds that password texts are made with, and the most a stored text may name.
inline constexpr int64_t kPasswordRounds = 600000;
inline constexpr int64_t kMaxPasswordRounds = 10 * kPasswordRounds;
// How many bytes of a text a decoding error quotes.
inline constexpr int64_t kQuoteLimit = 40;

// Block routines: one compression of a block into a state kept by the caller.
void md5Block(runtime& rt);
void sha1Block(runtime& rt);
void sha256Block(runtime& rt);
void sha512Block(runtime& rt);

// Digests and HMAC of hash i.
void hashStart(runtime& rt, int i);
void hashFeed(runtime& rt, int i);
void hashAll(runtime& rt, int i);
void hmac(runtime& rt, int i);
// The HMAC key block of hash i at rbp + k from the key whose address and length lie at rbp +
// keyAt and rbp + lenAt: the key, or its digest when it is longer than a block, then zeros.
void hmacKey(runtime& rt, int i, int32_t k, int32_t keyAt, int32_t lenAt);
// Writes count bytes at rbp + to: those at rbp + from, each xor the byte.
void padKey(runtime& rt, int32_t from, int32_t to, int32_t count, uint8_t byte);

// PBKDF2-HMAC-SHA-256 and the password texts.
void pbkdf2(runtime& rt);
void passwordRoutine(runtime& rt);
void verifyRoutine(runtime& rt);

// Hex and base64 text, comparison and random bytes.
void hexOut(runtime& rt);
void encodeText(runtime& rt, const std::string& name);
void decodeText(runtime& rt, const std::string& name);
void sameBytes(runtime& rt);
void randomBytes(runtime& rt);

// Big numbers of 30-bit limbs: Montgomery multiplication (bn_mont) and the modular addition
// (bn_addm, add true) and subtraction (bn_subm).
void bigMont(runtime& rt);
void bigAddSub(runtime& rt, bool add);
// X25519 (x25519): the probe that picks a variant of the ladder and sets the word
// mivo_x25519_kind, then each variant after the field routines it calls.
void x25519(runtime& rt);
// AES-128-GCM (gcm) and the word mivo_aesni that its processor probe sets.
void gcm(runtime& rt);
// CRC-32 (crc32) and the word mivo_clmul that its processor probe sets.
void crc32Routine(runtime& rt);

}  // namespace mivo::codegen
