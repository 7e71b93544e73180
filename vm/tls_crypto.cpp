/*
 * Runs AES-GCM and two elliptic-curve key exchanges on routines looked up in libcrypto at run
 * time. The public functions reach those routines through one table, which lib() fills on first
 * use and then shares between threads. The GCM functions first call start(), which leaves the
 * thread's single cipher context keyed and fed with the additional data, then fetch that same
 * context to process the text and the tag. One GCM operation must therefore be done with the
 * context before the next begins on that thread. The key exchanges instead create their own
 * objects and free them before returning.
 */
#include "vm/tls_crypto.h"

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/symbols.h"
#include "vm/crypto_library.h"

namespace mivo::vm {

namespace {

constexpr const char* kLibrary = "libcrypto.so.3";
// Length of the GCM tag in bytes; a sealed text is its plain text's length plus this, so 5 bytes
// seal to 21.
constexpr int kTag = 16;

// The routines of libcrypto these operations use, looked up once; Crypto() has loaded the
// library (and stopped the program when it can't) before they are asked for.
struct cipherLibrary {
    // decltype takes each pointer's type from the OpenSSL headers without evaluating the name, so
    // calls are type-checked yet these uses need no link against libcrypto.
    decltype(&EVP_CIPHER_CTX_new) ctx_new;
    decltype(&EVP_aes_128_gcm) aes128;
    decltype(&EVP_aes_192_gcm) aes192;
    decltype(&EVP_aes_256_gcm) aes256;
    decltype(&EVP_EncryptInit_ex) encrypt_init;
    decltype(&EVP_EncryptUpdate) encrypt_update;
    decltype(&EVP_EncryptFinal_ex) encrypt_final;
    decltype(&EVP_DecryptInit_ex) decrypt_init;
    decltype(&EVP_DecryptUpdate) decrypt_update;
    decltype(&EVP_DecryptFinal_ex) decrypt_final;
    decltype(&EVP_CIPHER_CTX_ctrl) ctrl;
    decltype(&EVP_PKEY_new_raw_private_key) raw_private;
    decltype(&EVP_PKEY_new_raw_public_key) raw_public;
    decltype(&EVP_PKEY_get_raw_public_key) get_public;
    decltype(&EVP_PKEY_free) pkey_free;
    decltype(&EVP_PKEY_CTX_new) pctx_new;
    decltype(&EVP_PKEY_CTX_free) pctx_free;
    decltype(&EVP_PKEY_derive_init) derive_init;
    decltype(&EVP_PKEY_derive_set_peer) derive_peer;
    decltype(&EVP_PKEY_derive) derive;
    decltype(&EC_GROUP_new_by_curve_name) group_new;
    decltype(&EC_GROUP_get0_order) group_order;
    decltype(&EC_POINT_new) point_new;
    decltype(&EC_POINT_free) point_free;
    decltype(&EC_POINT_mul) point_mul;
    decltype(&EC_POINT_oct2point) oct2point;
    decltype(&EC_POINT_point2oct) point2oct;
    decltype(&EC_POINT_is_at_infinity) at_infinity;
    decltype(&EC_POINT_get_affine_coordinates) affine;
    decltype(&BN_bin2bn) bin2bn;
    decltype(&BN_bn2binpad) bn2binpad;
    decltype(&BN_new) bn_new;
    decltype(&BN_free) bn_free;
    decltype(&BN_cmp) bn_cmp;
    decltype(&BN_is_zero) bn_is_zero;
    decltype(&BN_CTX_new) bnctx_new;
    decltype(&BN_CTX_free) bnctx_free;
};

// Flushes stdout by hand because _Exit runs no destructors or exit handlers and need not write out
// buffered output.
[[noreturn]] void missing(const char* name) {
    std::fflush(stdout);
    std::fprintf(stderr, "runtime error: cannot load %s: it has no %s\n", kLibrary, name);
    std::_Exit(1);
}

// Fn is deduced from the slot, so the compiler can't tell whether name belongs to that field: the
// string and the field must be kept in step by hand.
template <typename Fn>
void find(void* handle, const char* name, Fn* slot) {
    if (!support::FindSymbol(handle, name, slot)) missing(name);
}

// The handle is never closed, which keeps the pointers in the table valid for the rest of the
// process. The table starts out all null, so a field added to the struct needs its own find()
// here, or the first call through it jumps to null.
cipherLibrary load() {
    (void)Crypto();
    void* h = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) missing("handle");
    cipherLibrary c{};
    find(h, "EVP_CIPHER_CTX_new", &c.ctx_new);
    find(h, "EVP_aes_128_gcm", &c.aes128);
    find(h, "EVP_aes_192_gcm", &c.aes192);
    find(h, "EVP_aes_256_gcm", &c.aes256);
    find(h, "EVP_EncryptInit_ex", &c.encrypt_init);
    find(h, "EVP_EncryptUpdate", &c.encrypt_update);
    find(h, "EVP_EncryptFinal_ex", &c.encrypt_final);
    find(h, "EVP_DecryptInit_ex", &c.decrypt_init);
    find(h, "EVP_DecryptUpdate", &c.decrypt_update);
    find(h, "EVP_DecryptFinal_ex", &c.decrypt_final);
    find(h, "EVP_CIPHER_CTX_ctrl", &c.ctrl);
    find(h, "EVP_PKEY_new_raw_private_key", &c.raw_private);
    find(h, "EVP_PKEY_new_raw_public_key", &c.raw_public);
    find(h, "EVP_PKEY_get_raw_public_key", &c.get_public);
    find(h, "EVP_PKEY_free", &c.pkey_free);
    find(h, "EVP_PKEY_CTX_new", &c.pctx_new);
    find(h, "EVP_PKEY_CTX_free", &c.pctx_free);
    find(h, "EVP_PKEY_derive_init", &c.derive_init);
    find(h, "EVP_PKEY_derive_set_peer", &c.derive_peer);
    find(h, "EVP_PKEY_derive", &c.derive);
    find(h, "EC_GROUP_new_by_curve_name", &c.group_new);
    find(h, "EC_GROUP_get0_order", &c.group_order);
    find(h, "EC_POINT_new", &c.point_new);
    find(h, "EC_POINT_free", &c.point_free);
    find(h, "EC_POINT_mul", &c.point_mul);
    find(h, "EC_POINT_oct2point", &c.oct2point);
    find(h, "EC_POINT_point2oct", &c.point2oct);
    find(h, "EC_POINT_is_at_infinity", &c.at_infinity);
    find(h, "EC_POINT_get_affine_coordinates", &c.affine);
    find(h, "BN_bin2bn", &c.bin2bn);
    find(h, "BN_bn2binpad", &c.bn2binpad);
    find(h, "BN_new", &c.bn_new);
    find(h, "BN_free", &c.bn_free);
    find(h, "BN_cmp", &c.bn_cmp);
    find(h, "BN_is_zero", &c.bn_is_zero);
    find(h, "BN_CTX_new", &c.bnctx_new);
    find(h, "BN_CTX_free", &c.bnctx_free);
    return c;
}

// Initialisation of a local static runs once even when several threads arrive together; the others
// wait until load() has returned.
const cipherLibrary& lib() {
    static const cipherLibrary c = load();
    return c;
}

// Both overloads only reinterpret the pointer: nothing is copied, and the result lasts no longer
// than the text behind it.
const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

unsigned char* bytes(std::string& s) {
    return reinterpret_cast<unsigned char*>(s.data());
}

// One cipher context per thread, set up again for each record: the key schedule costs far
// less than a context's allocation.
EVP_CIPHER_CTX* context() {
    // Made on a thread's first call; later calls on that thread return the same pointer, along
    // with whatever state the last operation left in it.
    thread_local EVP_CIPHER_CTX* ctx = lib().ctx_new();
    return ctx;
}

// Picks the AES variant by key length alone; nullptr means *fault has been set.
const EVP_CIPHER* cipherFor(std::string_view key, std::string* fault) {
    switch (key.size()) {
        case 16:
            return lib().aes128();
        case 24:
            return lib().aes192();
        case 32:
            return lib().aes256();
    }
    *fault = "a key of " + std::to_string(key.size()) + " bytes (AES takes 16, 24 or 32)";
    return nullptr;
}

// Readies the thread's context for the text itself. On success the caller gets it through
// context() and must go on in the same direction, with the encrypt or the decrypt routines.
bool start(bool encrypt, std::string_view key, std::string_view nonce, std::string_view aad,
           std::string* fault) {
    const cipherLibrary& c = lib();
    const EVP_CIPHER* cipher = cipherFor(key, fault);
    if (cipher == nullptr) return false;
    EVP_CIPHER_CTX* ctx = context();
    auto init = encrypt ? c.encrypt_init : c.decrypt_init;
    auto update = encrypt ? c.encrypt_update : c.decrypt_update;
    int n = 0;
    // The order matters: the cipher is chosen first because the nonce length is a setting of GCM,
    // and the key and nonce come only after that length is set, since the nonce is read at that
    // length. An update with a null output feeds additional data, which is authenticated but
    // yields no text.
    if (init(ctx, cipher, nullptr, nullptr, nullptr) != 1 ||
        c.ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        init(ctx, nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
        (!aad.empty() && update(ctx, nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1)) {
        *fault = "the cipher refused its key or nonce";
        return false;
    }
    return true;
}

}  // namespace

// A successful result holds at least the 16-byte tag, even for an empty plain text, so an empty
// return always means failure.
std::string GcmSeal(std::string_view key, std::string_view nonce, std::string_view aad,
                    std::string_view plain, std::string* fault) {
    if (!start(true, key, nonce, aad, fault)) return {};
    const cipherLibrary& c = lib();
    EVP_CIPHER_CTX* ctx = context();
    std::string out(plain.size() + kTag, '\0');
    int n = 0, last = 0;
    // GCM gives as many bytes as it takes, so the tag goes at plain.size(): for 5 bytes, the
    // ciphertext fills 0 to 4 and the tag 5 to 20. The tag can be read only after the final call.
    // An empty text skips the update and leaves n at 0.
    if ((!plain.empty() && c.encrypt_update(ctx, bytes(out), &n, bytes(plain),
                                            static_cast<int>(plain.size())) != 1) ||
        c.encrypt_final(ctx, bytes(out) + n, &last) != 1 ||
        c.ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, bytes(out) + plain.size()) != 1) {
        *fault = "sealing failed";
        return {};
    }
    return out;
}

// Decrypts without the final call, which is where a tag would be compared, then seals the result
// again to compute the tag. GcmSeal resets the same thread's context, so the decryption has to be
// complete before it is called.
std::string GcmOpenRaw(std::string_view key, std::string_view nonce, std::string_view aad,
                       std::string_view data, std::string* fault) {
    if (!start(false, key, nonce, aad, fault)) return {};
    std::string plain(data.size(), '\0');
    int n = 0;
    if (!data.empty() && lib().decrypt_update(context(), bytes(plain), &n, bytes(data),
                                              static_cast<int>(data.size())) != 1) {
        *fault = "decryption failed";
        return {};
    }
    // The tag over data is the one a sealing of its plain text gives.
    std::string sealed = GcmSeal(key, nonce, aad, plain, fault);
    if (sealed.empty()) return {};
    // Takes just the tag from the sealed text: with 20 bytes of data, sealed has 36 and bytes 20
    // to 35 are appended.
    plain.append(sealed, data.size(), kTag);
    return plain;
}

// Only start() sets *fault here; a short text or a tag that doesn't match gives plain false.
// *plain is filled before the tag is checked, so its content means nothing unless the result is
// true.
bool GcmOpen(std::string_view key, std::string_view nonce, std::string_view aad,
             std::string_view sealed, std::string* plain, std::string* fault) {
    // Must come before the subtraction below, which is unsigned: 10 less 16 would wrap to a huge
    // size.
    if (sealed.size() < kTag) return false;
    if (!start(false, key, nonce, aad, fault)) return false;
    const cipherLibrary& c = lib();
    EVP_CIPHER_CTX* ctx = context();
    const size_t size = sealed.size() - kTag;
    plain->assign(size, '\0');
    // A copy, because the control call takes a pointer to non-const data.
    std::string tag(sealed.substr(size));
    int n = 0, last = 0;
    if (size > 0 &&
        c.decrypt_update(ctx, bytes(*plain), &n, bytes(sealed), static_cast<int>(size)) != 1) {
        return false;
    }
    // The expected tag has to be in place before the final call, which does the comparison.
    if (c.ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, bytes(tag)) != 1) return false;
    return c.decrypt_final(ctx, bytes(*plain) + n, &last) == 1;
}

// Reports failure only as 32 zero bytes, so a caller has to compare the result with zeros to
// notice one.
std::string X25519(std::string_view scalar, std::string_view point) {
    const std::string zeros(32, '\0');
    if (scalar.size() != 32 || (!point.empty() && point.size() != 32)) return zeros;
    const cipherLibrary& c = lib();
    EVP_PKEY* mine = c.raw_private(EVP_PKEY_X25519, nullptr, bytes(scalar), 32);
    if (mine == nullptr) return zeros;
    std::string out(32, '\0');
    size_t n = 32;
    bool ok = false;
    // The public key of a scalar is that scalar times the base point, so libcrypto's own public
    // key serves for the empty point.
    if (point.empty()) {
        ok = c.get_public(mine, bytes(out), &n) == 1 && n == 32;
    } else if (EVP_PKEY* theirs = c.raw_public(EVP_PKEY_X25519, nullptr, bytes(point), 32)) {
        if (EVP_PKEY_CTX* ctx = c.pctx_new(mine, nullptr)) {
            // The derivation refuses an all-zero result: a point of small order.
            ok = c.derive_init(ctx) == 1 && c.derive_peer(ctx, theirs) == 1 &&
                 c.derive(ctx, bytes(out), &n) == 1 && n == 32;
            c.pctx_free(ctx);
        }
        c.pkey_free(theirs);
    }
    c.pkey_free(mine);
    // A failed derivation may have touched out, so the zeros are returned instead.
    return ok ? out : zeros;
}

// An empty result has two meanings: with *fault set, the key or the library failed; with *fault
// untouched, the point was unusable.
std::string P256(std::string_view d, std::string_view point, std::string* fault) {
    const cipherLibrary& c = lib();
    // Built once and shared by later calls; if that fails, the null stays and each call reports
    // it.
    static EC_GROUP* group = c.group_new(NID_X9_62_prime256v1);
    if (group == nullptr) {
        *fault = "no P-256 group";
        return {};
    }
    BN_CTX* ctx = c.bnctx_new();
    BIGNUM* k = c.bin2bn(bytes(d), static_cast<int>(d.size()), nullptr);
    std::string out;
    // Zero and the order itself would both multiply a point to infinity, hence the range. The null
    // test stands before the calls that read k.
    if (d.size() != 32 || k == nullptr || c.bn_is_zero(k) ||
        c.bn_cmp(k, c.group_order(group)) >= 0) {
        *fault = "a private key that is not 32 bytes from 1 to the order less one";
    } else {
        EC_POINT* r = c.point_new(group);
        if (point.empty()) {
            out.assign(65, '\0');
            // EC_POINT_mul adds the generator times its third argument to a point times a scalar;
            // the nulls drop the second term, leaving k times the generator. The 65 bytes are the
            // prefix and two 32-byte coordinates.
            if (c.point_mul(group, r, k, nullptr, nullptr, ctx) != 1 ||
                c.point2oct(group, r, POINT_CONVERSION_UNCOMPRESSED, bytes(out), 65, ctx) != 65) {
                *fault = "the public key could not be made";
                out.clear();
            }
        } else if (point.size() == 65 && point[0] == 4) {
            // Here the generator's term is the null one, leaving q times k. Infinity is ruled out
            // before the coordinates are read, since it has none.
            EC_POINT* q = c.point_new(group);
            BIGNUM* x = c.bn_new();
            // oct2point refuses a point that is not on the curve.
            if (c.oct2point(group, q, bytes(point), 65, ctx) == 1 &&
                c.point_mul(group, r, nullptr, q, k, ctx) == 1 && c.at_infinity(group, r) == 0 &&
                c.affine(group, r, x, nullptr, ctx) == 1) {
                // Sized only once each step has succeeded, so a refused point leaves out empty.
                out.assign(32, '\0');
                // Pads on the left to a fixed width: an x that fits in 31 bytes comes out with one
                // leading zero byte, so both sides get equal 32-byte secrets.
                c.bn2binpad(x, bytes(out), 32);
            }
            c.bn_free(x);
            c.point_free(q);
        }
        c.point_free(r);
    }
    // Reached from the refused-key branch too, where k may be null; BN_free accepts that.
    c.bn_free(k);
    c.bnctx_free(ctx);
    return out;
}

}  // namespace mivo::vm
