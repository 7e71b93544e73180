#!/usr/bin/env python3
# Writes tests/programs/crypto/vectors.txt: data of lengths 0 to 300 and keys of 0 to 200 bytes,
# crowded at the block boundaries (55/56/64 and 111/112/128), with every digest, every HMAC and
# the three encodings of each, as Python's hashlib, hmac and base64 give them. Each digest and
# HMAC is checked once more with `openssl dgst` while the file is made.
#
#   tools/crypto-vectors.py
import base64
import hashlib
import hmac
import os
import random
import subprocess

DIGESTS = ["md5", "sha1", "sha224", "sha256", "sha384", "sha512"]
LENGTHS = [0, 1, 2, 3, 31, 32, 54, 55, 56, 57, 63, 64, 65, 100, 110, 111, 112, 113, 119, 120,
           127, 128, 129, 191, 192, 255, 256, 257, 299, 300]
KEYS = [0, 1, 20, 32, 63, 64, 65, 100, 127, 128, 129, 131, 200]


def openssl(name, data, key):
    cmd = ["openssl", "dgst", "-" + name, "-hex"]
    if key is not None:
        cmd += ["-mac", "HMAC", "-macopt", "hexkey:" + key.hex()]
    out = subprocess.run(cmd, input=data, capture_output=True, check=True).stdout.decode()
    return out.strip().rsplit(" ", 1)[-1]


def main():
    rng = random.Random(2202)
    cases = []
    for n in LENGTHS:
        cases.append((n, rng.choice(KEYS)))
    for _ in range(10):
        cases.append((rng.randrange(0, 301), rng.randrange(0, 201)))
    lines, want = [], []
    for n, k in cases:
        data = bytes(rng.randrange(256) for _ in range(n))
        key = bytes(rng.randrange(256) for _ in range(k))
        lines.append('    ["%s", "%s"],' % (data.hex(), key.hex()))
        plain = [hashlib.new(d, data).hexdigest() for d in DIGESTS]
        keyed = [hmac.new(key, data, d).hexdigest() for d in DIGESTS]
        for d, p, h in zip(DIGESTS, plain, keyed):
            assert openssl(d, data, None) == p, (d, n)
            # openssl takes no empty key; Python's hmac is the oracle for that one.
            if key:
                assert openssl(d, data, key) == h, (d, n, k)
        want.append("%d %s" % (n, " ".join(plain)))
        want.append("%d %s" % (k, " ".join(keyed)))
        b64 = base64.b64encode(data).decode()
        url = base64.urlsafe_b64encode(data).decode().rstrip("=")
        want.append("[%s] [%s] [%s] true" % (data.hex(), b64, url))
    src = """-- main.mivo --
// Digests, HMACs and encodings of data across the block boundaries, made by
// tools/crypto-vectors.py from Python's hashlib, hmac and base64 and checked with openssl dgst.
cases: [[str]] = [
%s
]
cases.walk(c) {
    d: str = c[0].unhex()
    k: str = c[1].unhex()
    print("${len(c[0]) / 2} ${crypto.md5(d)} ${crypto.sha1(d)} ${crypto.sha224(d)} ${crypto.sha256(d)} ${crypto.sha384(d)} ${crypto.sha512(d)}")
    print("${len(c[1]) / 2} ${crypto.md5(d, k)} ${crypto.sha1(d, k)} ${crypto.sha224(d, k)} ${crypto.sha256(d, k)} ${crypto.sha384(d, k)} ${crypto.sha512(d, k)}")
    b: str = d.base64()
    u: str = d.base64url()
    back: str = b.unbase64()
    again: str = u.unbase64url()
    print("[${d.hex()}] [${b}] [${u}] ${back == d && again == d}")
}
-- stdout --
%s
""" % ("\n".join(lines), "\n".join(want))
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "tests", "programs", "crypto", "vectors.txt")
    with open(path, "w") as f:
        f.write(src)


if __name__ == "__main__":
    main()
