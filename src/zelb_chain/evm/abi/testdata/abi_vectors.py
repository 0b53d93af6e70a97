#!/usr/bin/python3
"""Writes abi_vectors.txt: call data for a table of signatures and values,
encoded by a small encoder written here from Ethereum's published contract
ABI encoding (heads and tails, 32-byte words), with the selector taken from
pycryptodome's Keccak-256. Each line: name, then the call data in hex.

Run from this folder: ./abi_vectors.py > abi_vectors.txt
"""
from Cryptodome.Hash import keccak


def parse(t):
    """A type text to ('kind', ...)."""
    if t.endswith("]"):
        i = t.rindex("[")
        inner, n = parse(t[:i]), t[i + 1:-1]
        return ("slice", inner) if n == "" else ("array", inner, int(n))
    if t.startswith("("):
        depth, parts, cur = 0, [], ""
        for ch in t[1:-1]:
            if ch == "," and depth == 0:
                parts.append(cur)
                cur = ""
                continue
            depth += ch == "("
            depth -= ch == ")"
            cur += ch
        if cur:
            parts.append(cur)
        return ("tuple", [parse(p) for p in parts])
    for base in ("uint", "int", "bytes"):
        if t.startswith(base) and t[len(base):].isdigit():
            return ("fbytes" if base == "bytes" else base, int(t[len(base):]))
    return (t,)


def dynamic(t):
    k = t[0]
    if k in ("bytes", "string", "slice"):
        return True
    if k == "array":
        return dynamic(t[1])
    if k == "tuple":
        return any(dynamic(e) for e in t[1])
    return False


def word(n):
    return (n % (1 << 256)).to_bytes(32, "big")


def pad_right(b):
    return b + b"\0" * ((32 - len(b) % 32) % 32)


def enc_seq(ts, vs):
    heads, tails = [], []
    head_len = sum(32 if dynamic(t) else len(enc(t, v)) for t, v in zip(ts, vs))
    for t, v in zip(ts, vs):
        e = enc(t, v)
        if dynamic(t):
            heads.append(word(head_len + sum(len(x) for x in tails)))
            tails.append(e)
        else:
            heads.append(e)
    return b"".join(heads) + b"".join(tails)


def enc(t, v):
    k = t[0]
    if k in ("uint", "int"):
        return word(v)
    if k == "bool":
        return word(1 if v else 0)
    if k == "address":
        return b"\0" * 12 + v
    if k == "fbytes":
        return pad_right(v)
    if k in ("bytes", "string"):
        b = v.encode() if k == "string" else v
        return word(len(b)) + pad_right(b)
    if k == "array":
        return enc_seq([t[1]] * t[2], v)
    if k == "slice":
        return word(len(v)) + enc_seq([t[1]] * len(v), v)
    if k == "tuple":
        return enc_seq(t[1], v)
    raise ValueError(k)


def call(name, types, values):
    sig = f"{name}({','.join(types)})"
    sel = keccak.new(digest_bits=256, data=sig.encode()).digest()[:4]
    return sel + enc_seq([parse(t) for t in types], values)


ADDR = bytes(range(1, 21))
CASES = [
    ("baz", "baz", ["uint32", "bool"], [69, True]),
    ("bar", "bar", ["bytes3[2]"], [[b"abc", b"def"]]),
    ("sam", "sam", ["bytes", "bool", "uint256[]"], [b"dave", True, [1, 2, 3]]),
    ("f", "f", ["uint256", "uint32[]", "bytes10", "bytes"], [0x123, [0x456, 0x789], b"1234567890", b"Hello, world!"]),
    ("g", "g", ["uint256[][]", "string[]"], [[[1, 2], [3]], ["one", "two", "three"]]),
    ("pairs", "pairs", ["(uint256,string)[]"], [[(1, "a"), (2, "bc" * 20)]]),
    ("grid", "grid", ["uint8[2][]"], [[[1, 2], [3, 4], [255, 0]]]),
    ("head", "head", ["(address,bool,bytes32)", "uint256", "bytes32[3]", "string"],
     [(ADDR, True, b"\x11" * 32), 7, [b"\x01" * 32, b"\x02" * 32, b"\x03" * 32], "tail"]),
    ("nested", "nested", ["(uint64,string[],(bool,bytes))[]"],
     [[(5, ["x", "yz"], (True, b"\xde\xad")), (6, [], (False, b""))]]),
    ("signed", "signed", ["int8", "int256", "int24", "int64"], [-1, -(1 << 200), -5, -(1 << 62)]),
    # Fields after a nested tuple, nested tuples inside arrays, arrays of
    # tuples holding tuples.
    ("after", "after", ["((uint256),uint256)"], [((1,), 2)]),
    ("mid", "mid", ["(uint256,(bool),string)", "uint8"], [(7, (True,), "hi"), 9]),
    ("rows", "rows", ["((uint256),uint256)[]"], [[((1,), 2), ((3,), 4), ((5,), 6)]]),
    ("deep", "deep", ["((uint8,string)[2],bool,((bytes),uint16))", "uint256"],
     [([(1, "a"), (2, "bcd")], True, ((b"\x01\x02\x03",), 513)), 77]),
    ("fixed", "fixed", ["(uint64,(string,uint8)[])[2]", "string"],
     [[(1, [("x", 2), ("yy", 3)]), (4, [])], "end"]),
    ("statics", "statics", ["((uint8,(bool,uint16))[2],uint32)[]"],
     [[([(1, (True, 2)), (3, (False, 4))], 5), ([(6, (True, 7)), (8, (True, 9))], 10)]]),
]

for label, name, types, values in CASES:
    print(label, call(name, types, values).hex())
