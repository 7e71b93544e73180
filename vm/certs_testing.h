/*
 * Joins a string of mivo source to tls.mivo in a separate table, so its functions compile inside
 * that module and can make sessions, stores and certs directly. A program built against
 * TlsTestTable then calls the short names that TlsBridges ties to module functions. The test_ rows
 * need that table, since kTlsTestPart is where those functions are defined. Several of them catch
 * the module's error and return its message, or a fixed word such as "accepted", so a program can
 * print either outcome. InverseCases writes such a program together with its expected output.
 */
#pragma once
// Test support for the tls module's certificate half: the module with a part of test functions
// that make its objs and catch its errors, and the bridges that reach them and the fast_
// functions from a program. For the unit tests and the benchmarks.
#include <sstream>
#include <string>
#include <vector>

#include "ir/library.h"

namespace mivo::vm::testing {

// Test functions inside the tls module, where its objs can be made.
inline constexpr const char* kTlsTestPart = R"(
fn test_check(host: str, chain: str, scheme: int, sig: str, pins: [str], trusted: str, roots: str): str {
    s: session = session{name: "${host}:443", host: host}
    s.pins = pins
    s.trusted = pem_certs(trusted)
    st: store = store{loaded: true, looked: "the test's roots"}
    ders: [str] = pem_certs(roots)
    i: int = 0
    while i < len(ders) {
        st.ders[] = ders[i]
        st.subjects[] = subject_of(ders[i])
        i = i + 1
    }
    e: error = nil
    try e {
        th: str = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f".unhex()
        check_server(s, pem_certs(chain), scheme, sig.unhex(), th, st)
    }
    if e != nil {
        return e.message
    }
    return "accepted"
}
fn test_check_times(host: str, chain: str, scheme: int, sig: str, roots: str, times: int): int {
    s: session = session{name: "${host}:443", host: host}
    st: store = store{loaded: true}
    ders: [str] = pem_certs(roots)
    i: int = 0
    while i < len(ders) {
        st.ders[] = ders[i]
        st.subjects[] = subject_of(ders[i])
        i = i + 1
    }
    certs: [str] = pem_certs(chain)
    th: str = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f".unhex()
    raw: str = sig.unhex()
    start: int = __now()
    i = 0
    while i < times {
        check_server(s, certs, scheme, raw, th, st)
        i = i + 1
    }
    return __now() - start
}
fn test_bundle(text: str): [str] {
    out: [str] = []
    ders: [str] = pem_certs(text)
    i: int = 0
    while i < len(ders) {
        c: cert = parse_cert(ders[i])
        kind: str = c.key_alg
        if kind != "rsa" && kind != "ec256" && kind != "ec384" {
            kind = "other"
        }
        out[] = "${kind} ${c.not_before} ${c.not_after} ${c.ca} ${pin_of(c)} ${c.sig_alg}"
        i = i + 1
    }
    return out
}
fn test_roots(): str {
    st: store = store{}
    load_roots(st)
    return "${len(st.ders)} ${len(st.subjects)} ${st.looked}"
}
fn test_roots_ms(): int {
    st: store = store{}
    start: int = __now()
    load_roots(st)
    return __now() - start
}
fn test_fits(host: str, names: [str], ips: [str]): bool => name_fits(host, cert{names: names, ips: ips})
fn test_pss(n: str, e: str, bits: int, data: str, sig: str): bool => rsa_pss(cert{key_alg: "rsa", key_n: n, key_e: e}, bits, data, sig)
fn test_pkcs1(n: str, e: str, bits: int, data: str, sig: str): bool => rsa_pkcs1(cert{key_alg: "rsa", key_n: n, key_e: e}, bits, data, sig)
fn test_parse(der: str): str {
    e: error = nil
    try e {
        parse_cert(der)
    }
    if e != nil {
        return e.message
    }
    return "parsed"
}
fn test_trust(path: str): str {
    e: error = nil
    try e {
        trusted_of(path)
    }
    if e != nil {
        return e.message
    }
    return "trusted"
}
// w/x modulo the order, or 1/x modulo the field's prime through its Montgomery form, in normal
// form and the curve's size.
fn test_inverse(bits: int, order: bool, x: str, w: str): str {
    c: curve = curve_of(bits)
    n: int = c.p.n
    if order {
        return bn_bytes(order_ratio(bn_parse(x, n), bn_parse(w, n), c), c.size)
    }
    f: mctx = c.p
    zi: [int] = field_inverse(mont(bn_parse(x, n), f.r2, f), c)
    return bn_bytes(mont(zi, bn_pad([1], n), f), c.size)
}
fn test_pin(key: str): str {
    e: error = nil
    try e {
        pin_check(key)
    }
    if e != nil {
        return e.message
    }
    return "good"
}
)";

// The standard library with the test part joined to tls.mivo.
inline const ir::LibraryTable& TlsTestTable() {
    // The lambda runs once, at the first call, and later calls return the same table. The t inside
    // it is a separate local that hides the static one being built.
    static const ir::LibraryTable t = [] {
        // Held by value, so the part added below stays out of what StandardLibrary gives to other
        // callers.
        ir::LibraryTable t = ir::StandardLibrary();
        for (ir::LibraryText& m : t) {
            // The text joins the module's existing parts instead of forming a module of its own,
            // because it uses names such as check_server and order_ratio unqualified.
            if (m.name == "tls.mivo") m.parts.push_back({"tls_test.mivo", kTlsTestPart});
        }
        return t;
    }();
    return t;
}

// A row gives the name a program calls, then the module and the function in it that answers. A
// function added to kTlsTestPart needs a row here before a program can call it by such a name, and
// InverseCases relies on the row named inverse.
inline const std::vector<ir::LibraryBridge>& TlsBridges() {
    static const std::vector<ir::LibraryBridge> bridges = {
        {"modexp", "tls.mivo", "fast_modexp", ""},
        {"ecPublic", "tls.mivo", "fast_ec_public", ""},
        {"ecdsa", "tls.mivo", "fast_ecdsa", ""},
        {"ecdsaSign", "tls.mivo", "fast_ecdsa_sign", ""},
        {"pssSign", "tls.mivo", "fast_pss_sign", ""},
        {"p256", "tls.mivo", "fast_p256", ""},
        {"check", "tls.mivo", "test_check", ""},
        {"checkTimes", "tls.mivo", "test_check_times", ""},
        {"bundle", "tls.mivo", "test_bundle", ""},
        {"roots", "tls.mivo", "test_roots", ""},
        {"rootsMs", "tls.mivo", "test_roots_ms", ""},
        {"fits", "tls.mivo", "test_fits", ""},
        {"pss", "tls.mivo", "test_pss", ""},
        {"pkcs1", "tls.mivo", "test_pkcs1", ""},
        {"parse", "tls.mivo", "test_parse", ""},
        {"trustFile", "tls.mivo", "test_trust", ""},
        {"pinKey", "tls.mivo", "test_pin", ""},
        {"inverse", "tls.mivo", "test_inverse", ""},
    };
    return bridges;
}

// A program of the inverse bridge over the cases of `certs_peer.py inverses` (its output), and
// what it must print: each case's w/x in hex.
struct InverseProgram {
    std::string program, want;
};
// A case is five fields split by white space. The line "256 order 03 06 W" becomes
// print(inverse(256, true, "03".unhex(), "06".unhex()).hex()) and adds W to want. Fields are
// pasted in unescaped, so they must be plain digits. With a kind other than "order" test_inverse
// ignores w, yet the case must still carry one, or later fields would be read one place off.
inline InverseProgram InverseCases(const std::string& cases) {
    InverseProgram r;
    std::istringstream in(cases);
    // A failed read ends the loop, so a last case with fewer than five fields is dropped.
    for (std::string bits, kind, x, w, want; in >> bits >> kind >> x >> w >> want;) {
        r.program += "print(inverse(" + bits + ", " + (kind == "order" ? "true" : "false") +
                     ", \"" + x + "\".unhex(), \"" + w + "\".unhex()).hex())\n";
        // The program prints one line per case, so line k of its output answers line k here.
        // test_inverse pads to the curve's size, so the expected text needs its leading zeros.
        r.want += want + "\n";
    }
    return r;
}

}  // namespace mivo::vm::testing
