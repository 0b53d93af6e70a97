#!/usr/bin/python3
"""Prints the C++ string literal of one description: one entry per line.
  ./embed.py reward
"""
import json, sys
sys.path.insert(0, ".")
import abi_texts
entries = abi_texts.TEXTS[sys.argv[1]]
parts = [json.dumps(e, separators=(",", ":")) for e in entries]
out = ['    R"json([' + parts[0]]
for p in parts[1:]:
    out.append(')json"\n    R"json(,' + p)
print("".join(out) + '])json"')
