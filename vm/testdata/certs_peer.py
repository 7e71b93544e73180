# Makes the certificates, keys and signatures that certs_test.cpp checks the tls module with,
# into the folder given, and prints a manifest of name=value lines (pins, schemes, signatures).
# Everything is made here with the cryptography package; nothing is downloaded.
import datetime
import hashlib
import base64
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def pin(c):
    spki = c.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return "sha256//" + base64.b64encode(hashlib.sha256(spki).digest()).decode()


def oid_hex(dotted):
    arcs = [int(a) for a in dotted.split(".")]
    out = bytearray([40 * arcs[0] + arcs[1]])
    for a in arcs[2:]:
        chunk = [a & 127]
        a >>= 7
        while a:
            chunk.append(128 | (a & 127))
            a >>= 7
        out += bytes(reversed(chunk))
    return out.hex()


def bundle(path):
    """One line for each certificate of a PEM bundle: what the tls module must read from it."""
    data = open(path, "rb").read()
    for c in x509.load_pem_x509_certificates(data) if hasattr(x509, "load_pem_x509_certificates") else split(data):
        k = c.public_key()
        if isinstance(k, rsa.RSAPublicKey):
            kind = "rsa"
        elif isinstance(k, ec.EllipticCurvePublicKey) and k.curve.name in ("secp256r1", "secp384r1"):
            kind = "ec256" if k.curve.name == "secp256r1" else "ec384"
        else:
            kind = "other"
        try:
            ca = c.extensions.get_extension_for_class(x509.BasicConstraints).value.ca
        except x509.ExtensionNotFound:
            ca = False
        t = "%Y%m%d%H%M%S"
        print(kind, c.not_valid_before.strftime(t), c.not_valid_after.strftime(t), str(ca).lower(), pin(c), oid_hex(c.signature_algorithm_oid.dotted_string))


def split(data):
    marker = b"-----BEGIN CERTIFICATE-----"
    return [x509.load_pem_x509_certificate(marker + piece) for piece in data.split(marker)[1:]]


def sigs():
    """Keys and signatures for the signature tests, one record a line."""
    for curve, bits in ((ec.SECP256R1(), 256), (ec.SECP384R1(), 384)):
        k = ec.generate_private_key(curve)
        n = k.private_numbers()
        size = bits // 8
        qx = n.public_numbers.x.to_bytes(size, "big").hex()
        qy = n.public_numbers.y.to_bytes(size, "big").hex()
        print("ec", bits, n.private_value.to_bytes(size, "big").hex(), qx, qy)
        for h, hb in ((hashes.SHA256(), 256), (hashes.SHA384(), 384)):
            msg = os.urandom(40)
            d = hashlib.new(h.name, msg).digest()
            r, s = utils.decode_dss_signature(k.sign(msg, ec.ECDSA(h)))
            print("ecsig", bits, qx, qy, hb, d.hex(), r.to_bytes(size, "big").hex(), s.to_bytes(size, "big").hex())
    for bits in (2048, 3072, 4096):
        k = rsa.generate_private_key(65537, bits)
        n = k.private_numbers()
        pub = n.public_numbers
        hx = lambda v: v.to_bytes((v.bit_length() + 7) // 8, "big").hex()
        print("rsa", bits, hx(pub.n), hx(pub.e), hx(n.d), hx(n.p), hx(n.q), hx(n.dmp1), hx(n.dmq1), hx(n.iqmp))
        for h, hb in ((hashes.SHA256(), 256), (hashes.SHA384(), 384), (hashes.SHA512(), 512)):
            data = os.urandom(50)
            pss = k.sign(data, padding.PSS(padding.MGF1(h), h.digest_size), h)
            print("psssig", hx(pub.n), hx(pub.e), hb, data.hex(), pss.hex())
            v15 = k.sign(data, padding.PKCS1v15(), h)
            print("pkcs1sig", hx(pub.n), hx(pub.e), hb, data.hex(), v15.hex())
    weak()


def weak():
    """Valid signatures by keys Mivo refuses: a 1024-bit modulus, an even or a huge exponent."""
    k = rsa.generate_private_key(65537, 1024)
    pub = k.private_numbers().public_numbers
    hx = lambda v: v.to_bytes((v.bit_length() + 7) // 8, "big").hex()
    data = os.urandom(20)
    print("weaksig", hx(pub.n), hx(pub.e), 256, data.hex(),
          k.sign(data, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256()).hex())
    big = rsa.generate_private_key(65537, 2048).private_numbers().public_numbers
    sig = "00" * 256
    print("weaksig", hx(big.n), "02", 256, data.hex(), sig)
    print("weaksig", hx(big.n), "010000000000000001", 256, data.hex(), sig)


def verify():
    """ok or bad for each signature on standard input that Mivo made."""
    hs = {256: hashes.SHA256(), 384: hashes.SHA384(), 512: hashes.SHA512()}
    for line in sys.stdin:
        f = line.split()
        if not f:
            continue
        try:
            if f[0] == "ec":
                bits, qx, qy, hb, digest, rs = int(f[1]), f[2], f[3], int(f[4]), bytes.fromhex(f[5]), bytes.fromhex(f[6])
                curve = ec.SECP256R1() if bits == 256 else ec.SECP384R1()
                pub = ec.EllipticCurvePublicNumbers(int(qx, 16), int(qy, 16), curve).public_key()
                half = len(rs) // 2
                sig = utils.encode_dss_signature(int.from_bytes(rs[:half], "big"), int.from_bytes(rs[half:], "big"))
                pub.verify(sig, digest, ec.ECDSA(utils.Prehashed(hs[hb])))
            else:
                n, e, hb, digest, sig = int(f[1], 16), int(f[2], 16), int(f[3]), bytes.fromhex(f[4]), bytes.fromhex(f[5])
                pub = rsa.RSAPublicNumbers(e, n).public_key()
                pub.verify(sig, digest, padding.PSS(padding.MGF1(hs[hb]), hs[hb].digest_size), utils.Prehashed(hs[hb]))
            print("ok")
        except Exception as ex:  # a signature that doesn't verify, or input that isn't one
            print("bad", type(ex).__name__)


def inverses():
    """Cases of the inversions: 1/x modulo the field's prime and w/x modulo the order, for P-256
    and P-384, with Python's answers: bits, field or order, x, w and w/x, in hex of the curve's
    size. The edges first (1, 2, m - 1, the powers of two around the top, numbers with long runs
    of ones and zeros), then random ones from a fixed seed."""
    import random
    rng = random.Random(2019)
    mods = {256: (2**256 - 2**224 + 2**192 + 2**96 - 1,
                  0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551),
            384: (2**384 - 2**128 - 2**96 + 2**32 - 1,
                  0xffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973)}
    for bits, count in ((256, 120), (384, 8)):
        size = bits // 8
        for kind, m in zip(("field", "order"), mods[bits]):
            xs = [1, 2, 3, m - 1, m - 2, (m + 1) // 2, 2**(bits - 1), 2**(bits - 2) + 1, 2**(bits - 1) - 1,
                  2**30, 2**30 - 1, 2**240, 2**128 - 1, m - 2**128, m >> 1, m // 3]
            xs += [rng.randrange(1, m) for _ in range(count)]
            for x in xs:
                w = rng.randrange(m) if kind == "order" else 1
                print(bits, kind, *(v.to_bytes(size, "big").hex() for v in (x, w, w * pow(x, -1, m) % m)))


if sys.argv[1] == "inverses":
    inverses()
    sys.exit(0)
if sys.argv[1] == "sigs":
    sigs()
    sys.exit(0)
if sys.argv[1] == "verify":
    verify()
    sys.exit(0)
if sys.argv[1] == "bundle":
    bundle(sys.argv[2])
    sys.exit(0)

out = sys.argv[1]
manifest = {}
TH = bytes(range(32))  # the transcript hash the CertificateVerify covers
NOW = datetime.datetime.utcnow()
DAY = datetime.timedelta(days=1)


def key(kind):
    if kind.startswith("rsa"):
        return rsa.generate_private_key(65537, int(kind[3:]))
    return ec.generate_private_key(ec.SECP256R1() if kind == "p256" else ec.SECP384R1())


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def cert(subject, pub, issuer, signer, ca=False, names=("a.example.test",), ips=(),
         before=None, after=None, eku=ExtendedKeyUsageOID.SERVER_AUTH, critical_oid=None,
         hash_alg=None, bc=True):
    b = x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
    b = b.public_key(pub).serial_number(x509.random_serial_number())
    b = b.not_valid_before(before or NOW - DAY).not_valid_after(after or NOW + 30 * DAY)
    if bc:
        b = b.add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
    if not ca:
        alt = [x509.DNSName(n) for n in names]
        import ipaddress
        alt += [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
        if alt:
            b = b.add_extension(x509.SubjectAlternativeName(alt), critical=False)
        if eku is not None:
            b = b.add_extension(x509.ExtendedKeyUsage([eku]), critical=False)
    if critical_oid:
        b = b.add_extension(x509.UnrecognizedExtension(x509.ObjectIdentifier(critical_oid), b"\x05\x00"), critical=True)
    if hash_alg is None:
        hash_alg = hashes.SHA384() if isinstance(signer, ec.EllipticCurvePrivateKey) and signer.curve.name == "secp384r1" else hashes.SHA256()
    return b.sign(signer, hash_alg)


def pem(*certs):
    return b"".join(c.public_bytes(serialization.Encoding.PEM) for c in certs)


def write(fname, data):
    with open(os.path.join(out, fname), "wb") as f:
        f.write(data)


def verify_sig(k, content):
    """The CertificateVerify scheme and signature of the leaf's key."""
    if isinstance(k, rsa.RSAPrivateKey):
        return 0x0804, k.sign(content, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
    if k.curve.name == "secp384r1":
        return 0x0503, k.sign(content, ec.ECDSA(hashes.SHA384()))
    return 0x0403, k.sign(content, ec.ECDSA(hashes.SHA256()))


CONTENT = b" " * 64 + b"TLS 1.3, server CertificateVerify\0" + TH


def case(label, leaf_key, chain, roots=()):
    scheme, sig = verify_sig(leaf_key, CONTENT)
    write(label + ".chain.pem", pem(*chain))
    write(label + ".roots.pem", pem(*roots))
    manifest["scheme." + label] = str(scheme)
    manifest["sig." + label] = sig.hex()
    manifest["pin." + label] = pin(chain[0]) if chain else ""


manifest["th"] = TH.hex()

# A root of each kind signing a leaf of the same kind.
for kind in ["rsa2048", "rsa3072", "rsa4096", "p256", "p384"]:
    ca_key, leaf_key = key(kind), key(kind)
    root = cert("Root " + kind, ca_key.public_key(), "Root " + kind, ca_key, ca=True)
    leaf = cert("leaf", leaf_key.public_key(), "Root " + kind, ca_key)
    case(kind, leaf_key, [leaf], [root])

# A root, an intermediate sent by the server, the leaf; and the same without the intermediate.
root_key, mid_key, leaf_key = key("p384"), key("rsa2048"), key("p256")
root = cert("Root", root_key.public_key(), "Root", root_key, ca=True)
mid = cert("Mid", mid_key.public_key(), "Root", root_key, ca=True)
leaf = cert("leaf", leaf_key.public_key(), "Mid", mid_key, names=("*.example.test",), ips=("10.0.0.1",))
case("mid", leaf_key, [leaf, mid], [root])
case("nomid", leaf_key, [leaf], [root])
manifest["roots.file"] = os.path.join(out, "mid.roots.pem")

# The broken ones, each signed by the rsa2048-like root below.
ca_key = key("p256")
root = cert("Root", ca_key.public_key(), "Root", ca_key, ca=True)
lk = key("p256")
pub = lk.public_key()
case("expired", lk, [cert("leaf", pub, "Root", ca_key, before=datetime.datetime(2019, 1, 1), after=datetime.datetime(2020, 1, 1))], [root])
case("early", lk, [cert("leaf", pub, "Root", ca_key, before=datetime.datetime(2030, 1, 1), after=datetime.datetime(2031, 1, 1))], [root])
case("name", lk, [cert("leaf", pub, "Root", ca_key, names=("b.example.test",), ips=("10.0.0.1",))], [root])
case("client", lk, [cert("leaf", pub, "Root", ca_key, eku=ExtendedKeyUsageOID.CLIENT_AUTH)], [root])
case("critical", lk, [cert("leaf", pub, "Root", ca_key, critical_oid="1.2.3.4")], [root])
other_key = key("p256")
case("issuer", lk, [cert("leaf", pub, "Other", other_key)], [root])
good = cert("leaf", pub, "Root", ca_key)
der = bytearray(good.public_bytes(serialization.Encoding.DER))
der[-1] ^= 1  # the last byte of the issuer's signature
write("badsig.chain.pem", b"-----BEGIN CERTIFICATE-----\n" + base64.encodebytes(bytes(der)) + b"-----END CERTIFICATE-----\n")
write("badsig.roots.pem", pem(root))
case("cv", lk, [good], [root])
manifest["sig.badcv"] = verify_sig(lk, CONTENT + b"x")[1].hex()
case("sha224", lk, [cert("leaf", pub, "Root", ca_key, hash_alg=hashes.SHA224())], [root])
# An intermediate that isn't an authority, and one that expired.
mid_key = key("p256")
notca = cert("Mid", mid_key.public_key(), "Root", ca_key, ca=False, names=(), eku=None)
case("notca", lk, [cert("leaf", pub, "Mid", mid_key), notca], [root])
oldmid = cert("Mid", mid_key.public_key(), "Root", ca_key, ca=True, before=datetime.datetime(2018, 1, 1), after=datetime.datetime(2019, 6, 30))
case("oldmid", lk, [cert("leaf", pub, "Mid", mid_key), oldmid], [root])
# Nine authorities between the root and the leaf.
keys = [key("p256") for _ in range(10)]
mids = []
for i in range(1, 10):
    mids.append(cert("M%d" % i, keys[i].public_key(), "M%d" % (i - 1) if i > 1 else "Root", keys[i - 1] if i > 1 else ca_key, ca=True))
deep = cert("leaf", pub, "M9", keys[9])
case("deep", lk, [deep] + list(reversed(mids)), [root])
# Self-signed, for trust and pins.
self_signed = cert("leaf", pub, "leaf", lk, names=("self.example.test",), after=NOW - DAY, before=NOW - 9 * DAY)
case("self", lk, [self_signed], [root])
write("self.pem", pem(self_signed))
manifest["self.after"] = self_signed.not_valid_after.strftime("%Y-%m-%d")
write("none.pem", b"no certificates here\n")

# Keys of kinds Mivo doesn't check: Ed25519, P-521, and a P-256 point one byte short.
from cryptography.hazmat.primitives.asymmetric import ed25519


def der_len(n):
    if n < 128:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([128 | len(b)]) + b


def tlv_at(b, at):
    """tag, content start, content end of the element at `at`"""
    n = b[at + 1]
    p = at + 2
    if n >= 128:
        k = n & 127
        n = int.from_bytes(b[p:p + k], "big")
        p += k
    return b[at], p, p + n


def shorten_point(der):
    """The certificate with its SubjectPublicKeyInfo's point cut by one byte, lengths mended."""
    def walk(b, path):
        # path: the element indexes to follow; the last one is the BIT STRING to cut
        tag, s, e = tlv_at(b, 0)
        if not path:
            body = b[s:e - 1]
        else:
            kids, at = [], s
            while at < e:
                _, ks, ke = tlv_at(b, at)
                kids.append(b[at:ke])
                at = ke
            kids[path[0]] = walk(kids[path[0]], path[1:])
            body = b"".join(kids)
        return bytes([tag]) + der_len(len(body)) + body
    # certificate -> tbs (0) -> spki (6, after version, serial, alg, issuer, validity, subject) -> bit string (1)
    return walk(der, [0, 6, 1])


ed = ed25519.Ed25519PrivateKey.generate()
write("ed25519.chain.pem", pem(cert("leaf", ed.public_key(), "Root", ca_key)))
p521 = ec.generate_private_key(ec.SECP521R1())
write("p521.chain.pem", pem(cert("leaf", p521.public_key(), "Root", ca_key)))
short = shorten_point(cert("leaf", pub, "Root", ca_key).public_bytes(serialization.Encoding.DER))
write("shortkey.chain.pem", b"-----BEGIN CERTIFICATE-----\n" + base64.encodebytes(short) + b"-----END CERTIFICATE-----\n")
for label, scheme in (("ed25519", 0x0807), ("p521", 0x0603), ("shortkey", 0x0403)):
    write(label + ".roots.pem", pem(root))
    manifest["scheme." + label] = str(scheme)
    manifest["sig." + label] = "00"

for k, v in manifest.items():
    print("%s=%s" % (k, v))
