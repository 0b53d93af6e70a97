#!/usr/bin/env python3
"""Independent vectors for the virtual-cluster id of an address text.

Decoding uses Python's strict UTF-8 codec one sequence at a time: a byte
that does not start a well-formed sequence counts as U+FFFD and consumes one
byte. Prints one row per text: hex of the text bytes, h, id. Also searches a
text whose h is exactly -2**63."""

MASK = (1 << 64) - 1


def chars(b: bytes):
    i = 0
    while i < len(b):
        lead = b[i]
        n = 1 if lead < 0x80 else 2 if 0xC0 <= lead < 0xE0 else 3 if 0xE0 <= lead < 0xF0 else 4 if 0xF0 <= lead < 0xF8 else 0
        if n and i + n <= len(b):
            try:
                yield ord(b[i:i + n].decode("utf-8", "strict"))
                i += n
                continue
            except UnicodeDecodeError:
                pass
        yield 0xFFFD
        i += 1


def signed(u):
    return u - (1 << 64) if u >> 63 else u


def h_of(b: bytes):
    h = 0
    for c in chars(b):
        h = (h * 65599 + c) & MASK
    return signed(h)


def cluster_id(b: bytes):
    if not b:
        return 0
    h = h_of(b)
    a = signed((-h) & MASK) if h < 0 else h
    # C-style truncating remainder
    r = abs(a) % 1000
    r = -r if a < 0 else r
    return r + 1


def min_int_text():
    # Five base-65599 digits of 2**63 + m * 2**64, none a surrogate or zero.
    for m in range(1 << 16):
        r = (1 << 63) + m * (1 << 64)
        digits = []
        for _ in range(5):
            digits.append(r % 65599)
            r //= 65599
        if r:
            continue
        digits.reverse()
        if all(d != 0 and not 0xD800 <= d <= 0xDFFF for d in digits):
            return "".join(chr(d) for d in digits).encode("utf-8")
    raise SystemExit("none found")


texts = [b"", b"a", b"abc", b"allNodes__", b"localNode__", b"a\xffb", b"\xe2\x82a", b"\xed\xa0\x80",
         b"\xef\xbf\xbd", "é中😀".encode(), b"\xc0\xaf", b"\xf4\x90\x80\x80",
         b"1AGNa15ZQXAZUgFiqJ2i7Z2DPU2J6hW62i", min_int_text()]
for t in texts:
    print(t.hex(), h_of(t), cluster_id(t))
