#!/usr/bin/python3
"""Word operations checked against Python's own integers, for
evm_int256_test.cpp.

Rows of operands (a, b, c) come from a SplitMix64 stream that the test
repeats bit for bit; about half the operands are edges (0, 1, 2, 2^63,
2^64, 2^255, 2^256-1 and their neighbours) or small counts, the rest random
of random width, some with every high bit set. Each row's results (see
results()) are joined and hashed; int_vectors.txt holds the first 8 bytes
of SHA-256 of that, a row a line. `int_vectors.py --row N` prints one row's
operands and results in full."""
import hashlib
import sys

M = (1 << 256) - 1
SEED = 0x5EED0F1A7E2560
ROWS = 20000
EDGES = [0, 1, 2, 3, (1 << 63) - 1, 1 << 63, (1 << 64) - 1, 1 << 64, (1 << 64) + 1,
         (1 << 128) - 1, 1 << 128, (1 << 255) - 1, 1 << 255, (1 << 255) + 1, M - 1, M]


class SplitMix64:
    def __init__(self, seed):
        self.s = seed

    def next(self):
        self.s = (self.s + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
        z = self.s
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
        return z ^ (z >> 31)


def word(r):
    k = r.next() % 8
    if k < 3:
        return EDGES[r.next() % len(EDGES)]
    if k == 3:
        return r.next() % 300
    bits = r.next() % 256 + 1
    v = 0
    for _ in range(4):
        v = (v << 64) | r.next()
    v &= (1 << bits) - 1
    if k == 7:
        v ^= M
    return v


def signed(v):
    return v - (1 << 256) if v >> 255 else v


def sdiv(a, b):
    if b == 0:
        return 0
    sa, sb = signed(a), signed(b)
    q = abs(sa) // abs(sb)
    return (-q if (sa < 0) != (sb < 0) else q) & M


def smod(a, b):
    if b == 0 or a == 0:
        return 0
    sa, sb = signed(a), signed(b)
    r = abs(sa) % abs(sb)
    return (-r if sa < 0 else r) & M


def signextend(a, b):
    if b >= 31:
        return a
    t = 8 * b + 7
    mask = (1 << t) - 1
    return (a | (M ^ mask)) & M if (a >> t) & 1 else a & mask


def results(a, b, c):
    """Words as 32 bytes, truth values and ByteAt as one byte, in this
    order."""
    n = b & 0xFFFFFFFFFFFFFFFF
    byte_n = c % 40 - 4
    words = [
        (a + b) & M, (a - b) & M, (a * b) & M,
        a // b if b else 0, sdiv(a, b), a % b if b else 0, smod(a, b),
        (a + b) % c if c else 0, (a * b) % c if c else 0,
        pow(a, b, 1 << 256), signextend(a, b),
        a & b, a | b, a ^ b, M ^ a,
        (a << n) & M if n < 256 else 0, a >> n if n < 256 else 0, (signed(a) >> n) & M,
    ]
    flags = [a < b, a > b, signed(a) < signed(b), signed(a) > signed(b), a == b, a == 0,
             (a >> (8 * byte_n)) & 0xFF if 0 <= byte_n <= 31 else 0]
    return words, flags


def row_bytes(a, b, c):
    words, flags = results(a, b, c)
    return b"".join(w.to_bytes(32, "big") for w in words) + bytes(int(f) for f in flags)


def rows():
    r = SplitMix64(SEED)
    for _ in range(ROWS):
        a, b, c = word(r), word(r), word(r)
        yield a, b, c


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--row":
        want = int(sys.argv[2])
        for i, (a, b, c) in enumerate(rows()):
            if i == want:
                print("a", hex(a), "\nb", hex(b), "\nc", hex(c))
                words, flags = results(a, b, c)
                for w in words:
                    print(hex(w))
                print(flags)
        return
    with open(sys.argv[1] if len(sys.argv) > 1 else "int_vectors.txt", "w") as f:
        f.write("# seed %#x rows %d\n" % (SEED, ROWS))
        for a, b, c in rows():
            f.write(hashlib.sha256(row_bytes(a, b, c)).hexdigest()[:16] + "\n")


main()
