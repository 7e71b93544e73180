#include "vm/crypto_library.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/symbols.h"

namespace mivo::vm {

namespace {

constexpr const char* kLibrary = "libcrypto.so.3";

[[noreturn]] void cannotLoad(const char* why) {
    std::fflush(stdout);
    std::fprintf(stderr, "runtime error: cannot load %s: %s\n", kLibrary, why);
    std::_Exit(1);
}

void find(void* handle, const char* name, auto* slot) {
    if (!support::FindSymbol(handle, name, slot)) {
        std::string why = "it has no ";
        why += name;
        cannotLoad(why.c_str());
    }
}

CryptoLibrary load() {
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        cannotLoad(why != nullptr ? why : "not found");
    }
    CryptoLibrary c{};
    find(handle, "EVP_md5", &c.md5);
    find(handle, "EVP_sha1", &c.sha1);
    find(handle, "EVP_sha224", &c.sha224);
    find(handle, "EVP_sha256", &c.sha256);
    find(handle, "EVP_sha384", &c.sha384);
    find(handle, "EVP_sha512", &c.sha512);
    find(handle, "EVP_Digest", &c.digest);
    find(handle, "HMAC", &c.hmac);
    find(handle, "PKCS5_PBKDF2_HMAC", &c.pbkdf2_hmac);
    // A key derivation runs on a thread of its own that a failing coroutine leaves behind
    // when it ends the run; the library's clean-up at exit would free the tables under it.
    decltype(&OPENSSL_init_crypto) init = nullptr;
    find(handle, "OPENSSL_init_crypto", &init);
    init(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // The handle stays open: the library lives as long as the program.
    return c;
}

}  // namespace

const CryptoLibrary& Crypto() {
    static const CryptoLibrary library = load();
    return library;
}

}  // namespace mivo::vm
