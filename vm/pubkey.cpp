// libcrypto's big numbers, curves and RSA behind the tls module's fast_ functions. The library
// is opened at the first use, as for the digests (crypto_library.h).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "vm/pubkey.h"

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/symbols.h"
#include "vm/crypto_library.h"

namespace mivo::vm {

namespace {

// Calls libcrypto through function pointers found at run time, for modular powers, public keys,
// ECDSA checks, and ECDSA and RSA-PSS signing. load fills the table once and lib hands it out,
// also to the owners' deleters. Big-endian bytes become numbers through number, pass range checks
// and go back out at a fixed width through bytesOf. A failed step gives an empty string or false,
// and the signing functions also name a reason, while a missing symbol ends the process.
struct pkLibrary {
    decltype(&BN_new) bnNew;
    decltype(&BN_free) bnFree;
    decltype(&BN_CTX_new) ctxNew;
    decltype(&BN_CTX_free) ctxFree;
    decltype(&BN_bin2bn) bin2bn;
    decltype(&BN_bn2binpad) bn2binpad;
    decltype(&BN_num_bits) numBits;
    decltype(&BN_cmp) cmp;
    decltype(&BN_is_odd) isOdd;
    decltype(&BN_is_zero) isZero;
    decltype(&BN_mod_exp) modExp;
    decltype(&BN_mod_inverse) modInverse;
    decltype(&BN_mod_mul) modMul;
    decltype(&BN_nnmod) nnmod;
    decltype(&BN_sub) sub;
    decltype(&BN_value_one) one;
    decltype(&BN_dup) dup;
    decltype(&EC_GROUP_new_by_curve_name) groupNew;
    decltype(&EC_GROUP_free) groupFree;
    decltype(&EC_GROUP_get0_order) order;
    decltype(&EC_GROUP_get_curve) groupCurve;
    decltype(&EC_POINT_new) pointNew;
    decltype(&EC_POINT_free) pointFree;
    decltype(&EC_POINT_set_affine_coordinates) setAffine;
    decltype(&EC_POINT_get_affine_coordinates) getAffine;
    decltype(&EC_POINT_mul) pointMul;
    decltype(&EC_POINT_is_at_infinity) atInfinity;
    decltype(&EC_POINT_is_on_curve) onCurve;
    decltype(&EC_KEY_new) keyNew;
    decltype(&EC_KEY_free) keyFree;
    decltype(&EC_KEY_set_group) keyGroup;
    decltype(&EC_KEY_set_private_key) keyPrivate;
    decltype(&EC_KEY_set_public_key) keyPublic;
    decltype(&ECDSA_do_sign) ecdsaSign;
    decltype(&ECDSA_SIG_get0) sigGet;
    decltype(&ECDSA_SIG_free) sigFree;
    decltype(&RSA_new) rsaNew;
    decltype(&RSA_free) rsaFree;
    decltype(&RSA_set0_key) rsaKey;
    decltype(&RSA_set0_factors) rsaFactors;
    decltype(&RSA_set0_crt_params) rsaCrt;
    decltype(&RSA_padding_add_PKCS1_PSS_mgf1) pssPad;
    decltype(&RSA_private_encrypt) rsaPrivate;
};

// std::_Exit runs no destructors or exit handlers and needn't flush buffers, so standard output is
// flushed first or the program's last lines could be lost.
[[noreturn]] void cannotLoad(const char* name) {
    std::fflush(stdout);
    std::fprintf(stderr, "runtime error: cannot load libcrypto.so.3: it has no %s\n", name);
    std::_Exit(1);
}

template <typename Fn>
void need(void* handle, const char* name, Fn* slot) {
    if (!support::FindSymbol(handle, name, slot)) cannotLoad(name);
}

pkLibrary load() {
    Crypto();  // opens the library (or stops the run with its message) and sets it up
    void* h = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) cannotLoad("handle");
    pkLibrary l{};
    need(h, "BN_new", &l.bnNew);
    need(h, "BN_free", &l.bnFree);
    need(h, "BN_CTX_new", &l.ctxNew);
    need(h, "BN_CTX_free", &l.ctxFree);
    need(h, "BN_bin2bn", &l.bin2bn);
    need(h, "BN_bn2binpad", &l.bn2binpad);
    need(h, "BN_num_bits", &l.numBits);
    need(h, "BN_cmp", &l.cmp);
    need(h, "BN_is_odd", &l.isOdd);
    need(h, "BN_is_zero", &l.isZero);
    need(h, "BN_mod_exp", &l.modExp);
    need(h, "BN_mod_inverse", &l.modInverse);
    need(h, "BN_mod_mul", &l.modMul);
    need(h, "BN_nnmod", &l.nnmod);
    need(h, "BN_sub", &l.sub);
    need(h, "BN_value_one", &l.one);
    need(h, "BN_dup", &l.dup);
    need(h, "EC_GROUP_new_by_curve_name", &l.groupNew);
    need(h, "EC_GROUP_free", &l.groupFree);
    need(h, "EC_GROUP_get0_order", &l.order);
    need(h, "EC_GROUP_get_curve", &l.groupCurve);
    need(h, "EC_POINT_new", &l.pointNew);
    need(h, "EC_POINT_free", &l.pointFree);
    need(h, "EC_POINT_set_affine_coordinates", &l.setAffine);
    need(h, "EC_POINT_get_affine_coordinates", &l.getAffine);
    need(h, "EC_POINT_mul", &l.pointMul);
    need(h, "EC_POINT_is_at_infinity", &l.atInfinity);
    need(h, "EC_POINT_is_on_curve", &l.onCurve);
    need(h, "EC_KEY_new", &l.keyNew);
    need(h, "EC_KEY_free", &l.keyFree);
    need(h, "EC_KEY_set_group", &l.keyGroup);
    need(h, "EC_KEY_set_private_key", &l.keyPrivate);
    need(h, "EC_KEY_set_public_key", &l.keyPublic);
    need(h, "ECDSA_do_sign", &l.ecdsaSign);
    need(h, "ECDSA_SIG_get0", &l.sigGet);
    need(h, "ECDSA_SIG_free", &l.sigFree);
    need(h, "RSA_new", &l.rsaNew);
    need(h, "RSA_free", &l.rsaFree);
    need(h, "RSA_set0_key", &l.rsaKey);
    need(h, "RSA_set0_factors", &l.rsaFactors);
    need(h, "RSA_set0_crt_params", &l.rsaCrt);
    need(h, "RSA_padding_add_PKCS1_PSS_mgf1", &l.pssPad);
    need(h, "RSA_private_encrypt", &l.rsaPrivate);
    return l;
}

const pkLibrary& lib() {
    static const pkLibrary l = load();
    return l;
}

// Owners that free what libcrypto made on every way out.
struct bnFree {
    void operator()(BIGNUM* b) const { lib().bnFree(b); }
};
struct ctxFree {
    void operator()(BN_CTX* c) const { lib().ctxFree(c); }
};
struct groupFree {
    void operator()(EC_GROUP* g) const { lib().groupFree(g); }
};
struct pointFree {
    void operator()(EC_POINT* p) const { lib().pointFree(p); }
};
struct keyFree {
    void operator()(EC_KEY* k) const { lib().keyFree(k); }
};
struct sigFree {
    void operator()(ECDSA_SIG* s) const { lib().sigFree(s); }
};
struct rsaFree {
    void operator()(RSA* r) const { lib().rsaFree(r); }
};
using bn = std::unique_ptr<BIGNUM, bnFree>;
using ctx = std::unique_ptr<BN_CTX, ctxFree>;
using group = std::unique_ptr<EC_GROUP, groupFree>;
using point = std::unique_ptr<EC_POINT, pointFree>;

// Reads the bytes as an unsigned big-endian number, so 01 00 gives 256 and leading zeros don't
// matter. The owner is null when libcrypto can't allocate.
bn number(std::string_view bytes) {
    return bn(lib().bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<int>(bytes.size()), nullptr));
}

bn fresh() {
    return bn(lib().bnNew());
}

// Pads with zeros on the left, so 5 in 4 bytes is 00 00 00 05. A number too large for n bytes
// gives an empty string, not a cut one. The fixed width lets callers join two numbers without
// storing lengths.
std::string bytesOf(const BIGNUM* x, size_t n) {
    std::string out(n, '\0');
    if (lib().bn2binpad(x, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) < 0) {
        return {};
    }
    return out;
}

// A curve with what the checks need: its prime and order.
struct curveOf {
    group g;
    bn p;
    // Borrowed from g: valid while g lives and not to be freed. It stays null when the group
    // couldn't be made, which scalarOf tests.
    const BIGNUM* order = nullptr;
    size_t size = 32;

    explicit curveOf(int64_t bits) {
        // Anything but 384 picks P-256, so a function that must refuse other sizes checks bits
        // first, as EcdsaVerify does.
        const bool p384 = bits == 384;
        size = p384 ? 48 : 32;
        g = group(lib().groupNew(p384 ? NID_secp384r1 : NID_X9_62_prime256v1));
        p = fresh();
        if (g) {
            order = lib().order(g.get());
            lib().groupCurve(g.get(), p.get(), nullptr, nullptr, nullptr);
        }
    }
};

// d from 1 to the order less one, or nothing.
bn scalarOf(const curveOf& c, std::string_view d) {
    bn k = number(d);
    // Zero would give the point at infinity, and d plus the order has the same public point as d,
    // so both ends are refused. Null also covers a curve that couldn't be made, so callers that
    // test the result needn't test the group.
    if (!k || c.order == nullptr || lib().isZero(k.get()) || lib().cmp(k.get(), c.order) >= 0) {
        return nullptr;
    }
    return k;
}

// The hash cut to the curve's size as a number below the order (reduced once).
bn hashNumber(const curveOf& c, std::string_view hash) {
    bn e = number(hash.substr(0, std::min(hash.size(), c.size)));
    // One subtraction is enough: the cut hash is below 2^256 or 2^384 and the curve's order is
    // more than half of that, so what is left is below the order.
    if (e && lib().cmp(e.get(), c.order) >= 0) lib().sub(e.get(), e.get(), c.order);
    return e;
}

}  // namespace

std::string ModExp(std::string_view base, std::string_view exp, std::string_view mod) {
    const pkLibrary& l = lib();
    bn m = number(mod), b = number(base), e = number(exp), r = fresh();
    ctx c(l.ctxNew());
    if (!m || !b || !e || !r || !c) return {};
    // BN_mod_exp would accept an even modulus and reduce a larger base, so both are refused
    // beforehand. With modulus 7, base 6 passes and base 7 doesn't.
    if (!l.isOdd(m.get()) || l.cmp(b.get(), m.get()) >= 0) return {};
    if (!l.modExp(r.get(), b.get(), e.get(), m.get(), c.get())) return {};
    return bytesOf(r.get(), mod.size());
}

std::string EcPublic(int64_t bits, std::string_view d) {
    const pkLibrary& l = lib();
    curveOf c(bits);
    bn k = scalarOf(c, d);
    if (!k) return {};
    point q(l.pointNew(c.g.get()));
    bn x = fresh(), y = fresh();
    ctx cx(l.ctxNew());
    // With a null point and a null second scalar this gives k times the generator. k is below the
    // order and not zero, so the product isn't infinity and has affine coordinates.
    if (!q || !l.pointMul(c.g.get(), q.get(), k.get(), nullptr, nullptr, cx.get()) ||
        !l.getAffine(c.g.get(), q.get(), x.get(), y.get(), cx.get())) {
        return {};
    }
    return bytesOf(x.get(), c.size) + bytesOf(y.get(), c.size);
}

bool EcdsaVerify(int64_t bits, std::string_view qx, std::string_view qy, std::string_view hash,
                 std::string_view r, std::string_view s) {
    if (bits != 256 && bits != 384) return false;
    const pkLibrary& l = lib();
    curveOf c(bits);
    if (!c.g) return false;
    bn rn = number(r), sn = number(s), x = number(qx), y = number(qy);
    ctx cx(l.ctxNew());
    if (!rn || !sn || !x || !y || !cx) return false;
    // Zero has no inverse, and without the upper bound s plus the order would act like s and give
    // one signature two spellings.
    for (const BIGNUM* v : {rn.get(), sn.get()}) {
        if (l.isZero(v) || l.cmp(v, c.order) >= 0) return false;
    }
    // libcrypto would reduce coordinates of the prime or more; the text refuses them.
    if (l.cmp(x.get(), c.p.get()) >= 0 || l.cmp(y.get(), c.p.get()) >= 0) return false;
    point q(l.pointNew(c.g.get()));
    if (!q || !l.setAffine(c.g.get(), q.get(), x.get(), y.get(), cx.get()) ||
        l.onCurve(c.g.get(), q.get(), cx.get()) != 1) {
        return false;
    }
    bn e = hashNumber(c, hash), w = fresh(), u1 = fresh(), u2 = fresh();
    // w is the inverse of s, u1 is e times w and u2 is r times w, all modulo the order. With a toy
    // order of 7, e = 4, r = 2 and s = 3, w is 5, u1 is 20 mod 7 = 6 and u2 is 10 mod 7 = 3.
    if (!e || !w || !u1 || !u2 || !l.modInverse(w.get(), sn.get(), c.order, cx.get()) ||
        !l.modMul(u1.get(), e.get(), w.get(), c.order, cx.get()) ||
        !l.modMul(u2.get(), rn.get(), w.get(), c.order, cx.get())) {
        return false;
    }
    point sum(l.pointNew(c.g.get()));
    if (!sum || !l.pointMul(c.g.get(), sum.get(), u1.get(), q.get(), u2.get(), cx.get()) ||
        l.atInfinity(c.g.get(), sum.get())) {
        return false;
    }
    bn sx = fresh();
    // x lies below the curve's prime, which is larger than the order, so it's reduced modulo the
    // order before it can be compared with r.
    if (!l.getAffine(c.g.get(), sum.get(), sx.get(), nullptr, cx.get()) ||
        !l.nnmod(sx.get(), sx.get(), c.order, cx.get())) {
        return false;
    }
    return l.cmp(sx.get(), rn.get()) == 0;
}

std::string EcdsaSign(int64_t bits, std::string_view d, std::string_view hash, std::string* why) {
    const pkLibrary& l = lib();
    curveOf c(bits);
    bn k = scalarOf(c, d);
    if (!k) {
        *why = "a private key that isn't from 1 to the order less one";
        return {};
    }
    std::unique_ptr<EC_KEY, keyFree> key(l.keyNew());
    point q(l.pointNew(c.g.get()));
    ctx cx(l.ctxNew());
    if (!key || !q || !l.keyGroup(key.get(), c.g.get()) || !l.keyPrivate(key.get(), k.get()) ||
        !l.pointMul(c.g.get(), q.get(), k.get(), nullptr, nullptr, cx.get()) ||
        !l.keyPublic(key.get(), q.get())) {
        *why = "libcrypto refused the key";
        return {};
    }
    // The text cuts the hash to the curve's size; libcrypto cuts it to the order's bits, the
    // same bytes for these curves.
    const std::string_view cut = hash.substr(0, std::min(hash.size(), c.size));
    std::unique_ptr<ECDSA_SIG, sigFree> sig(
        l.ecdsaSign(reinterpret_cast<const unsigned char*>(cut.data()),
                    static_cast<int>(cut.size()), key.get()));
    if (!sig) {
        *why = "libcrypto failed to sign";
        return {};
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s still belong to sig, so they get no owners here and are written out before it goes.
    // The result is 64 bytes on P-256 and 96 on P-384.
    l.sigGet(sig.get(), &r, &s);
    return bytesOf(r, c.size) + bytesOf(s, c.size);
}

std::string PssSign(std::string_view n, std::string_view e, std::string_view d, std::string_view p,
                    std::string_view q, int64_t bits, std::string_view hash, std::string* why) {
    const pkLibrary& l = lib();
    const CryptoLibrary& c = Crypto();
    // Values of bits other than 384 and 512 mean SHA-256. The length check below must choose the
    // same way, as the padding reads a whole md digest from hash.
    const EVP_MD* md = bits == 384 ? c.sha384() : bits == 512 ? c.sha512() : c.sha256();
    if (hash.size() != static_cast<size_t>(bits == 384 ? 48 : bits == 512 ? 64 : 32)) {
        *why = "a digest of the wrong length";
        return {};
    }
    bn N = number(n), E = number(e), D = number(d), P = number(p), Q = number(q);
    ctx cx(l.ctxNew());
    if (!N || !E || !D || !P || !Q || !cx) {
        *why = "out of memory";
        return {};
    }
    // The CRT values from the primes, whatever the key file said.
    bn p1 = fresh(), q1 = fresh(), dp = fresh(), dq = fresh(), qinv = fresh();
    // dp is d mod p - 1, dq is d mod q - 1 and qinv is the inverse of q mod p. With p = 11, q = 3
    // and d = 7 they are 7, 1 and 4. Primes that share a factor, such as two equal ones, have no
    // inverse and end here.
    if (!l.sub(p1.get(), P.get(), l.one()) || !l.sub(q1.get(), Q.get(), l.one()) ||
        !l.nnmod(dp.get(), D.get(), p1.get(), cx.get()) ||
        !l.nnmod(dq.get(), D.get(), q1.get(), cx.get()) ||
        !l.modInverse(qinv.get(), Q.get(), P.get(), cx.get())) {
        *why = "an RSA key whose primes don't fit";
        return {};
    }
    std::unique_ptr<RSA, rsaFree> rsa(l.rsaNew());
    if (!rsa || !l.rsaKey(rsa.get(), N.get(), E.get(), D.get())) {
        *why = "libcrypto refused the key";
        return {};
    }
    // The RSA_set0 functions take ownership when they succeed and not when they fail. So the
    // owners let go right after each success: sooner would leak on a refusal, and not at all would
    // free the numbers twice.
    N.release(), E.release(), D.release();
    if (!l.rsaFactors(rsa.get(), P.get(), Q.get())) {
        *why = "libcrypto refused the key";
        return {};
    }
    P.release(), Q.release();
    if (!l.rsaCrt(rsa.get(), dp.get(), dq.get(), qinv.get())) {
        *why = "libcrypto refused the key";
        return {};
    }
    dp.release(), dq.release(), qinv.release();
    // The buffers are as long as n was given, and signing must return that same count, so an n
    // with leading zero bytes ends as a failure to sign.
    const size_t k = n.size();
    std::string em(k, '\0'), out(k, '\0');
    auto* emp = reinterpret_cast<unsigned char*>(em.data());
    // The padding step fills em from the digest and a fresh random salt, so signing the same
    // digest twice gives different bytes. As em is then already a full block, the private
    // operation runs with RSA_NO_PADDING, and the signature is em to the power d modulo n.
    if (!l.pssPad(rsa.get(), emp, reinterpret_cast<const unsigned char*>(hash.data()), md, md,
                  static_cast<int>(hash.size())) ||
        l.rsaPrivate(static_cast<int>(k), emp, reinterpret_cast<unsigned char*>(out.data()),
                     rsa.get(), RSA_NO_PADDING) != static_cast<int>(k)) {
        *why = "libcrypto failed to sign";
        return {};
    }
    return out;
}

}  // namespace mivo::vm
