#!/usr/bin/python3
# Expected values for doc_test.cpp, worked out from the rules independently
# of our code: StrHash (h = h * 65599 + code point in wrapping signed 64-bit
# arithmetic, a byte that starts no valid UTF-8 sequence counting as U+FFFD
# and consuming one byte) and the text of a number (Python's shortest
# round-trip digits, plain for decimal exponents -4 to 5, else d.ddde±XX).
from decimal import Decimal

M = 1 << 64

def s64(x):
    x %= M
    return x - M if x >= 1 << 63 else x

def code_points(b):
    i = 0
    while i < len(b):
        for n in (1, 2, 3, 4):
            try:
                c = b[i:i + n].decode("utf-8", errors="strict")
            except UnicodeDecodeError:
                continue
            if len(c) == 1:
                yield ord(c)
                i += n
                break
        else:
            yield 0xFFFD
            i += 1

def str_hash(b):
    h = 0
    for c in code_points(b):
        h = s64(h * 65599 + c)
    return h

def c_literal(b):
    return '"' + "".join(chr(x) if 0x20 <= x < 0x7F and chr(x) not in '"\\' else "\\x%02x\" \"" % x for x in b) + '"'

texts = [b"", b"a", b"abc", b"5", b"1e+06", b"true", b"map[a:1]",
         b"6ba7b810-9dad-41d1-80b4-00c04fd430c8", "h\u00e9llo".encode(), "\u65e5\u672c".encode(),
         "\U0001F600".encode(), b"\xff", b"a\xe2\x82", b"\xed\xa0\x80", b"\xc0\xaf", b"\xf4\x90\x80\x80",
         b"the quick brown fox jumps over the lazy dog" * 3]
for t in texts:
    h = str_hash(t)
    print("{std::string(%s, %d), %dLL}," % (c_literal(t), len(t), h) if h != -(1 << 63) else "")

def number_text(x):
    if x == 0:
        return "-0" if str(x).startswith("-") else "0"
    sign, digits, exp = Decimal(repr(x)).as_tuple()
    digits = list(digits)
    while len(digits) > 1 and digits[-1] == 0:
        digits.pop()
        exp += 1
    dexp = len(digits) + exp - 1
    ds = "".join(map(str, digits))
    s = "-" if sign else ""
    if dexp < -4 or dexp >= 6:
        m = ds[0] + ("." + ds[1:] if len(ds) > 1 else "")
        return s + m + "e" + ("-" if dexp < 0 else "+") + "%02d" % abs(dexp)
    if dexp < 0:
        return s + "0." + "0" * (-dexp - 1) + ds
    if len(ds) <= dexp + 1:
        return s + ds + "0" * (dexp + 1 - len(ds))
    return s + ds[:dexp + 1] + "." + ds[dexp + 1:]

for x in [5.0, 0.25, 250000.0, 0.0001, 1000000.0, 1500000.0, 0.00001, 123456.0, 1234567.0, -0.0, 0.0,
          1e21, 1e-7, 3.14159, 100000.0, 999999.0, 0.1 + 0.2, 5e-324, 1.7976931348623157e308, -2.5e-5,
          12345.678, -42.0, 1e100, 0.000123]:
    print('{%r, "%s"},' % (x, number_text(x)))
