// The authorities a built Windows program trusts for TLS: the roots of the system's ROOT store
// that may vouch for servers, and the rest of a server's chain as Windows itself builds and
// trusts it for server authentication. A root the system distrusts (in its Disallowed store,
// or distrusted after a date) or has restricted to other uses is never handed over.
#include <cstdint>
#include <string>

#include "codegen/windows/frame.h"
#include "codegen/windows/prim.h"
#include "codegen/windows/windows.h"
#include "ir/types.h"

namespace mivo::codegen {

using namespace assembler;
using namespace win;

namespace {

constexpr int32_t x509Encoding = 1;
constexpr int32_t findExisting = 0x000D0000;       // CERT_FIND_EXISTING
constexpr int32_t disallowedAfterProp = 104;       // CERT_DISALLOWED_FILETIME_PROP_ID
constexpr int32_t notFound = int32_t(0x80092004);  // CRYPT_E_NOT_FOUND
// CERT_CONTEXT: the encoded certificate and its length.
constexpr int32_t ctxEncoded = 8, ctxLength = 16;
// The chain's errors that make it no trusted chain for a server: revoked (4), not valid for
// server authentication (0x10), an untrusted root (0x20), a partial chain (0x10000) or a
// certificate the system distrusts explicitly (0x4000000). Validity times and signatures the
// TLS library judges itself.
constexpr int32_t kUntrusted = 0x4 | 0x10 | 0x20 | 0x10000 | 0x4000000;
const std::string kServerAuth = std::string("1.3.6.1.5.5.7.3.1") + '\0';

void crypt(prim& r, std::string_view func) {
    callSystem(r.p, crypt32, func);
}

// A store of the system by its name, as UTF-16 data.
std::string storeName(runtime& rt, const std::string& symbol, std::string_view name) {
    std::string units;
    for (char c : name) {
        units += c;
        units += '\0';
    }
    units += std::string(2, '\0');
    rt.ascii(symbol, units);
    return symbol;
}

// The new string of the certificate context in rax, appended to the list in local i.
void appendCertificate(prim& r, int list) {
    Text& t = r.t;
    t.Load(rsi, rax, ctxEncoded);
    t.Load32(rdx, rax, ctxLength);
    r.rt.call("make_str");
    appendText(r.rt, rsp, r.local(list));
}

// mivo_root_usable: whether a root of the store may vouch for a server.
void rootUsable(Program& p, runtime& rt) {
    prim r(p, rt, "root_usable",
           "rcx = a root's certificate context, rdx = the Disallowed store or 0 -> rax = 1 if it "
           "may vouch for servers",
           {}, 128, 6);
    Text& t = r.t;
    enum { ctx, disallowed, size, usage, index };
    rt.ascii("mivo_server_auth", kServerAuth);
    r.store(ctx, rcx);
    r.store(disallowed, rdx);
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, r.label("allowed"));
    t.Mov(rcx, rdx);
    t.MovImm(rdx, x509Encoding);
    t.Xor32(r8, r8);
    t.MovImm(r9, findExisting);
    r.load(rax, ctx);
    t.Store(rsp, 32, rax);
    t.StoreImm(rsp, 40, 0);
    crypt(r, "CertFindCertificateInStore");
    t.Test(rax, rax);
    t.Jcc(Cond::E, r.label("allowed"));
    t.Mov(rcx, rax);
    crypt(r, "CertFreeCertificateContext");
    t.Jmp(r.label("no"));
    t.Label(r.label("allowed"));
    // Distrusted for what it signs after a date: not an authority to take whole.
    r.load(rcx, ctx);
    t.MovImm(rdx, disallowedAfterProp);
    t.Xor32(r8, r8);
    t.StoreImm(rsp, r.local(size), 0);
    t.Lea(r9, rsp, r.local(size));
    crypt(r, "CertGetCertificateContextProperty");
    jumpOnResult(t, Cond::NE, r.label("no"));
    // Its uses, from the certificate and the store's own restrictions together.
    t.StoreImm(rsp, r.local(size), 0);
    r.load(rcx, ctx);
    t.Xor32(rdx, rdx);
    t.Xor32(r8, r8);
    t.Lea(r9, rsp, r.local(size));
    crypt(r, "CertGetEnhancedKeyUsage");
    jumpOnResult(t, Cond::E, r.label("unlisted"));
    r.load(rcx, size);
    rt.call("alloc");
    r.store(usage, rax);
    r.load(rcx, ctx);
    t.Xor32(rdx, rdx);
    r.load(r8, usage);
    t.Lea(r9, rsp, r.local(size));
    crypt(r, "CertGetEnhancedKeyUsage");
    jumpOnResult(t, Cond::E, r.label("refused"));
    r.load(rax, usage);
    t.Load32(rcx, rax, 0);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, r.label("emptylist"));
    t.StoreImm(rsp, r.local(index), 0);
    t.Label(r.label("use"));
    r.load(rax, usage);
    t.Load32(rcx, rax, 0);
    r.load(rdx, index);
    t.Cmp(rdx, rcx);
    t.Jcc(Cond::AE, r.label("refused"));
    t.Mov(rax, rdx);
    t.ShlImm(rax, 3);
    r.load(rcx, usage);
    t.Load(rcx, rcx, 8);
    t.Add(rcx, rax);
    t.Load(rsi, rcx, 0);
    t.Inc(rdx);
    r.store(index, rdx);
    // The identifier against "1.3.6.1.5.5.7.3.1", its NUL included.
    t.LeaRIP(rdi, "mivo_server_auth");
    t.Xor32(rcx, rcx);
    t.Label(r.label("cmp"));
    loadByteAt(t, rax, rax, rsi, rcx);
    loadByteAt(t, rdx, rdx, rdi, rcx);
    t.Cmp(rax, rdx);
    t.Jcc(Cond::NE, r.label("use"));
    t.Inc(rcx);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, r.label("cmp"));
    r.freeLocal(usage);
    t.Jmp(r.label("yes"));
    // No list at all, or an empty one: good for every use when the system says none was
    // found, and for none otherwise.
    t.Label(r.label("emptylist"));
    r.freeLocal(usage);
    t.Label(r.label("unlisted"));
    r.sys("GetLastError");
    t.ShlImm(rax, 32);
    t.SarImm(rax, 32);
    t.CmpImm(rax, notFound);
    t.Jcc(Cond::E, r.label("yes"));
    t.Jmp(r.label("no"));
    t.Label(r.label("refused"));
    r.freeLocal(usage);
    t.Label(r.label("no"));
    t.Xor32(rax, rax);
    r.out();
    t.Label(r.label("yes"));
    t.MovImm(rax, 1);
    r.out();
}

}  // namespace

void windows::systemRoots(Program& p, runtime& rt) {
    prim r(p, rt, "system_roots",
           "-> rax = a new [str]: the certificates in Windows' ROOT store that may vouch for "
           "servers",
           {rsi, rdi}, 64, 4);
    Text& t = r.t;
    enum { list, store, disallowed, ctx };
    storeName(rt, "mivo_root_store", "ROOT");
    storeName(rt, "mivo_disallowed_store", "Disallowed");
    t.LeaRIP(rdx, rt.release(ir::ListOf(ir::TypeStr)));
    rt.call("list_new");
    r.store(list, rax);
    t.Xor32(rcx, rcx);
    t.LeaRIP(rdx, "mivo_root_store");
    crypt(r, "CertOpenSystemStoreW");
    r.store(store, rax);
    t.Test(rax, rax);
    t.Jcc(Cond::E, r.label("done"));
    t.Xor32(rcx, rcx);
    t.LeaRIP(rdx, "mivo_disallowed_store");
    crypt(r, "CertOpenSystemStoreW");
    r.store(disallowed, rax);
    t.StoreImm(rsp, r.local(ctx), 0);
    t.Label(r.label("next"));
    r.load(rcx, store);
    r.load(rdx, ctx);
    crypt(r, "CertEnumCertificatesInStore");
    r.store(ctx, rax);
    t.Test(rax, rax);
    t.Jcc(Cond::E, r.label("end"));
    t.Mov(rcx, rax);
    r.load(rdx, disallowed);
    t.Call("mivo_root_usable");
    t.Test(rax, rax);
    t.Jcc(Cond::E, r.label("next"));
    r.load(rax, ctx);
    appendCertificate(r, list);
    t.Jmp(r.label("next"));
    t.Label(r.label("end"));
    r.load(rcx, disallowed);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, r.label("close"));
    t.Xor32(rdx, rdx);
    crypt(r, "CertCloseStore");
    t.Label(r.label("close"));
    r.load(rcx, store);
    t.Xor32(rdx, rdx);
    crypt(r, "CertCloseStore");
    t.Label(r.label("done"));
    r.load(rax, list);
    r.out();
    rootUsable(p, rt);
}

void windows::chainRoots(Program& p, runtime& rt) {
    // CERT_CHAIN_PARA at rsp+64: cbSize, then RequestedUsage (dwType, cUsageIdentifier,
    // rgpszUsageIdentifier) from rsp+72; the one identifier's pointer at rsp+96.
    prim r(p, rt, "chain_roots",
           "rax = a [str] (a chain) -> rax = a new [str]: the rest of the chain Windows trusts "
           "for a server, or []",
           {rsi, rdi}, 192, 8);
    Text& t = r.t;
    constexpr int32_t para = 64;
    enum { input, list, store, leaf, chain, simple, index, count };
    rt.ascii("mivo_server_auth", kServerAuth);
    r.store(input, rax);
    t.LeaRIP(rdx, rt.release(ir::ListOf(ir::TypeStr)));
    rt.call("list_new");
    r.store(list, rax);
    t.StoreImm(rsp, r.local(leaf), 0);
    r.load(rax, input);
    t.Load(rcx, rax, 8);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, r.label("done"));
    t.MovImm(rcx, 2);  // CERT_STORE_PROV_MEMORY
    t.Xor32(rdx, rdx);
    t.Xor32(r8, r8);
    t.Xor32(r9, r9);
    t.StoreImm(rsp, 32, 0);
    crypt(r, "CertOpenStore");
    r.store(store, rax);
    t.Test(rax, rax);
    t.Jcc(Cond::E, r.label("done"));
    r.load(rax, input);
    t.Load(rax, rax, 0);
    t.Load(rdx, rax, 0);
    t.Load(r8, rax, 8);
    t.MovImm(rcx, x509Encoding);
    crypt(r, "CertCreateCertificateContext");
    r.store(leaf, rax);
    t.Test(rax, rax);
    t.Jcc(Cond::E, r.label("close"));
    t.StoreImm(rsp, r.local(index), 1);
    t.Label(r.label("add"));
    r.load(rax, input);
    r.load(rcx, index);
    t.Load(rdx, rax, 8);
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::AE, r.label("build"));
    t.Load(rax, rax, 0);
    t.ShlImm(rcx, 4);
    t.Add(rax, rcx);
    t.Load(r8, rax, 0);
    t.Load(r9, rax, 8);
    r.load(rcx, store);
    t.MovImm(rdx, x509Encoding);
    t.StoreImm(rsp, 32, 4);  // CERT_STORE_ADD_ALWAYS
    t.StoreImm(rsp, 40, 0);
    crypt(r, "CertAddEncodedCertificateToStore");
    r.load(rcx, index);
    t.Inc(rcx);
    r.store(index, rcx);
    t.Jmp(r.label("add"));
    t.Label(r.label("build"));
    // Asked for server authentication alone: a chain to a root restricted to other uses is
    // no trusted chain here.
    t.StoreImm(rsp, para, 32);
    t.StoreImm(rsp, para + 8, 0);  // USAGE_MATCH_TYPE_AND
    t.StoreImm(rsp, para + 16, 1);
    t.Lea(rax, rsp, para + 32);
    t.Store(rsp, para + 24, rax);
    t.LeaRIP(rax, "mivo_server_auth");
    t.Store(rsp, para + 32, rax);
    t.StoreImm(rsp, r.local(chain), 0);
    t.Xor32(rcx, rcx);
    r.load(rdx, leaf);
    t.Xor32(r8, r8);
    r.load(r9, store);
    t.Lea(rax, rsp, para);
    t.Store(rsp, 32, rax);
    t.StoreImm(rsp, 40, 0);
    t.StoreImm(rsp, 48, 0);
    t.Lea(rax, rsp, r.local(chain));
    t.Store(rsp, 56, rax);
    crypt(r, "CertGetCertificateChain");
    jumpOnResult(t, Cond::E, r.label("free"));
    r.load(rax, chain);
    t.Load32(rcx, rax, 4);
    t.AndImm(rcx, kUntrusted);
    t.Jcc(Cond::NE, r.label("freechain"));
    t.Load32(rcx, rax, 12);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, r.label("freechain"));
    t.Load(rax, rax, 16);
    t.Load(rax, rax, 0);
    r.store(simple, rax);
    t.StoreImm(rsp, r.local(index), 1);
    t.Label(r.label("element"));
    r.load(rax, simple);
    t.Load32(rcx, rax, 12);
    r.load(rdx, index);
    t.Cmp(rdx, rcx);
    t.Jcc(Cond::AE, r.label("freechain"));
    t.Load(rax, rax, 16);
    t.ShlImm(rdx, 3);
    t.Add(rax, rdx);
    t.Load(rax, rax, 0);
    t.Load(rax, rax, 8);
    appendCertificate(r, list);
    r.load(rcx, index);
    t.Inc(rcx);
    r.store(index, rcx);
    t.Jmp(r.label("element"));
    t.Label(r.label("freechain"));
    r.load(rcx, chain);
    crypt(r, "CertFreeCertificateChain");
    t.Label(r.label("free"));
    r.load(rcx, leaf);
    crypt(r, "CertFreeCertificateContext");
    t.Label(r.label("close"));
    r.load(rcx, store);
    t.Xor32(rdx, rdx);
    crypt(r, "CertCloseStore");
    t.Label(r.label("done"));
    r.load(rax, list);
    r.out();
}

}  // namespace mivo::codegen
