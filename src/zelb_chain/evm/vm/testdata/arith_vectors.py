#!/usr/bin/env python3
"""Rows for the interpreter's arithmetic, comparison and bit opcodes, from
python integers: the published instruction semantics, with this machine's
rules where they differ (counts and shifts read the low 64 bits of a word;
EXP charges 10 + 50 per exponent byte; every other opcode a flat 3).

Each line: opcode-hex a b c result gas-used (values in hex, c "-" when the
opcode takes two operands). The program is PUSH32 c, PUSH32 b, PUSH32 a,
OP, STOP (PUSH32 c only for three operands; none of b for one).

Run: python3 arith_vectors.py > arith_vectors.txt
"""
import random

M = 1 << 256
MASK = M - 1
L64 = (1 << 64) - 1


def signed(x):
    return x - M if x >> 255 else x


def u(x):
    return x % M


def sdiv(a, b):
    if b == 0:
        return 0
    sa, sb = signed(a), signed(b)
    q = abs(sa) // abs(sb)
    return u(-q if (sa < 0) != (sb < 0) else q)


def smod(a, b):
    if b == 0:
        return 0
    sa, sb = signed(a), signed(b)
    r = abs(sa) % abs(sb)
    return u(-r if sa < 0 else r)


def signextend(a, b):
    if a >= 31:
        return b
    bit = 8 * a + 7
    low = (1 << (bit + 1)) - 1
    return (b | (MASK ^ low)) if (b >> bit) & 1 else (b & low)


def byte_op(a, b):
    n = a & L64
    return (b >> (8 * (31 - n))) & 0xFF if n < 32 else 0


def shl(a, b):
    n = a & L64
    return (b << n) & MASK if n < 256 else 0


def shr(a, b):
    n = a & L64
    return b >> n if n < 256 else 0


def sar(a, b):
    n = a & L64
    if n >= 256:
        return MASK if b >> 255 else 0
    return u(signed(b) >> n)


def exp_gas(b):
    return 10 + 50 * ((b.bit_length() + 7) // 8)


OPS = {
    0x01: (2, lambda a, b: u(a + b)),
    0x02: (2, lambda a, b: u(a * b)),
    0x03: (2, lambda a, b: u(a - b)),
    0x04: (2, lambda a, b: a // b if b else 0),
    0x05: (2, sdiv),
    0x06: (2, lambda a, b: a % b if b else 0),
    0x07: (2, smod),
    0x08: (3, lambda a, b, c: (a + b) % c if c else 0),
    0x09: (3, lambda a, b, c: (a * b) % c if c else 0),
    0x0A: (2, lambda a, b: pow(a, b, M)),
    0x0B: (2, signextend),
    0x10: (2, lambda a, b: int(a < b)),
    0x11: (2, lambda a, b: int(a > b)),
    0x12: (2, lambda a, b: int(signed(a) < signed(b))),
    0x13: (2, lambda a, b: int(signed(a) > signed(b))),
    0x14: (2, lambda a, b: int(a == b)),
    0x15: (1, lambda a: int(a == 0)),
    0x16: (2, lambda a, b: a & b),
    0x17: (2, lambda a, b: a | b),
    0x18: (2, lambda a, b: a ^ b),
    0x19: (1, lambda a: MASK ^ a),
    0x1A: (2, byte_op),
    0x1B: (2, shl),
    0x1C: (2, shr),
    0x1D: (2, sar),
}

EDGES = [0, 1, 2, 3, 7, 31, 32, 255, 256, 300, L64, 1 << 64, (1 << 64) + 1,
         (1 << 255) - 1, 1 << 255, MASK - 7, MASK - 2, MASK - 1, MASK]


def rand_word(rng):
    k = rng.choice([8, 64, 128, 192, 255, 256])
    return rng.getrandbits(k)


def main():
    rng = random.Random(86)
    out = []
    for op, (arity, f) in OPS.items():
        rows = []
        if arity == 1:
            rows = [(a,) for a in EDGES] + [(rand_word(rng),) for _ in range(16)]
        elif arity == 2:
            rows = [(a, b) for a in EDGES for b in EDGES]
            rows += [(rand_word(rng), rand_word(rng)) for _ in range(32)]
        else:
            rows = [(rng.choice(EDGES), rng.choice(EDGES), rng.choice(EDGES)) for _ in range(200)]
            rows += [(rand_word(rng), rand_word(rng), rand_word(rng)) for _ in range(64)]
            rows += [(MASK, 2, 3), (MASK, MASK, MASK - 1), (1 << 255, 1 << 255, 7)]
        for r in rows:
            res = f(*r)
            gas = 3 * len(r) + (exp_gas(r[1]) if op == 0x0A else 3) + 3
            vals = [format(x, 'x') for x in r] + ['-'] * (3 - len(r))
            out.append('%02x %s %s %s %x %d' % (op, vals[0], vals[1], vals[2], res, gas))
    print('\n'.join(out))


if __name__ == '__main__':
    main()
