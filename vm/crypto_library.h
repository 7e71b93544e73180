#pragma once
// libcrypto, loaded at the first digest or key derivation: linking it would make every start
// of mivo pay for the relocation of a large library that most programs never call.
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace mivo::vm {

struct CryptoLibrary {
    decltype(&EVP_md5) md5;
    decltype(&EVP_sha1) sha1;
    decltype(&EVP_sha224) sha224;
    decltype(&EVP_sha256) sha256;
    decltype(&EVP_sha384) sha384;
    decltype(&EVP_sha512) sha512;
    decltype(&EVP_Digest) digest;
    decltype(&HMAC) hmac;
    decltype(&PKCS5_PBKDF2_HMAC) pbkdf2_hmac;
};

// The loaded library. A system without it can't run these operations at all: the program
// stops with a message naming the library.
const CryptoLibrary& Crypto();

}  // namespace mivo::vm
