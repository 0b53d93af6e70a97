#!/usr/bin/python3
# Independent values for decimal_test.cpp from Python's decimal module:
# quotients rounded half away from zero (ROUND_HALF_UP) to 16 places, exact
# products and sums, integer parts cut toward zero, plain texts.
from decimal import Decimal, getcontext, ROUND_HALF_UP, ROUND_DOWN

getcontext().prec = 200
Q = Decimal(1).scaleb(-16)


def plain(d):
    if d == 0:
        return "0"
    s = format(d.normalize(), "f")
    return s


print("div:")
for a, b in [("150000000", "1e8"), ("1", "1e8"), ("0", "1e8"), ("100000000", "1e8"), ("12345", "1e8"),
             ("1", "3"), ("2", "3"), ("5e-17", "1"), ("-5e-17", "1"), ("1.5e-16", "1"), ("2.5e-16", "1"),
             ("4.9e-17", "1"), ("-2", "3"), ("18446744073709551615", "1e8"), ("1", "-8"), ("7", "0.07")]:
    q = (Decimal(a) / Decimal(b)).quantize(Q, rounding=ROUND_HALF_UP)
    print(f'      {{"{a}", "{b}", "{plain(q)}"}},')
print("mul int:")
for a, b in [("0.000000019", "1e8"), ("0.0000001", "1e6"), ("2", "1e8"), ("-1.9", "1"), ("550.9", "1"),
             ("123.456", "1e18"), ("-0.5", "1")]:
    p = Decimal(a) * Decimal(b)
    print(f'      {{"{a}", "{b}", "{plain(p)}", "{plain(p.to_integral_value(rounding=ROUND_DOWN))}"}},')
print("add:")
for a, b in [("0.1", "0.2"), ("1e20", "1e-20"), ("-1.5", "1.5"), ("12.50", "-0.5")]:
    print(f'      {{"{a}", "{b}", "{plain(Decimal(a) + Decimal(b))}"}},')
print("parse:")
for t in ["12.50", "1e-8", "-0", "+3.0E2", ".5", "5.", "0.000", "-0.010", "1E+3", "007"]:
    print(f'      {{"{t}", "{plain(Decimal(t))}"}},')
