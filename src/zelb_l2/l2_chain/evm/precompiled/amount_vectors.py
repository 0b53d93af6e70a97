#!/usr/bin/python3
# Token amounts in base units, computed independently with mpmath: the text
# as a 64-bit binary float, times the double 10^d at 64 bits, written with
# 10 significant digits, its integer part.
import mpmath
from decimal import Decimal

mpmath.mp.prec = 64


def value(s, d):
    try:
        x = mpmath.mpf(int(s[2:], 16)) if s[:2].lower() == "0x" else mpmath.mpf(s)
    except Exception:
        return 0
    z = x * mpmath.mpf(float(10**d))
    t = mpmath.nstr(z, 10, strip_zeros=False, min_fixed=-mpmath.inf, max_fixed=mpmath.inf)
    return int(Decimal(t))


ROWS = [("1.5", 18), ("1.23456789012", 18), ("abc", 6), ("0.0000001", 6), ("0x10", 0), ("1e30", 18),
        ("9999999999.5", 0), ("0.99999999995", 0), ("0.1", 18), ("123.456", 2), ("-2.5", 1), ("12345678901234", 0),
        ("1.0000000005", 9)]
for s, d in ROWS:
    print(f'{{"{s}", {d}, "{value(s, d)}"}},')
