"""secp256k1 in plain integers for the wallet's vector scripts: point
addition and multiplication, RFC 6979 nonces (HMAC-SHA256), signatures with
low S and their recovery id, and public-key recovery."""
import hashlib
import hmac

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)


def add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0:
        return None
    if a == b:
        lam = 3 * a[0] * a[0] * pow(2 * a[1], -1, P) % P
    else:
        lam = (b[1] - a[1]) * pow(b[0] - a[0], -1, P) % P
    x = (lam * lam - a[0] - b[0]) % P
    return (x, (lam * (a[0] - x) - a[1]) % P)


def mul(k, pt=G):
    r = None
    while k:
        if k & 1:
            r = add(r, pt)
        pt = add(pt, pt)
        k >>= 1
    return r

def rfc6979_k(key, h):
    x = key.to_bytes(32, "big")
    h1 = (int.from_bytes(h, "big") % N).to_bytes(32, "big")
    V, K = b"\x01" * 32, b"\x00" * 32
    K = hmac.new(K, V + b"\x00" + x + h1, hashlib.sha256).digest()
    V = hmac.new(K, V, hashlib.sha256).digest()
    K = hmac.new(K, V + b"\x01" + x + h1, hashlib.sha256).digest()
    V = hmac.new(K, V, hashlib.sha256).digest()
    while True:
        V = hmac.new(K, V, hashlib.sha256).digest()
        k = int.from_bytes(V, "big")
        if 1 <= k < N:
            return k
        K = hmac.new(K, V + b"\x00", hashlib.sha256).digest()
        V = hmac.new(K, V, hashlib.sha256).digest()


def sign(key, h):
    k = rfc6979_k(key, h)
    R = mul(k)
    r = R[0] % N
    s = pow(k, -1, N) * (int.from_bytes(h, "big") + r * key) % N
    rec = R[1] & 1
    if s > N // 2:
        s, rec = N - s, rec ^ 1
    return rec, r, s


def recover(h, rec, r, s):
    x = r
    y2 = (x * x * x + 7) % P
    y = pow(y2, (P + 1) // 4, P)
    if y & 1 != rec:
        y = P - y
    e = int.from_bytes(h, "big")
    rinv = pow(r, -1, N)
    Q = add(mul(s * rinv % N, (x, y)), mul((-e * rinv) % N, G))
    return Q
