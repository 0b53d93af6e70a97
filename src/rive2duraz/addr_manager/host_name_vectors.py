#!/usr/bin/env python3
"""Checks the host-name vectors of addr_manager_test.cpp against the pattern
itself, matched by Python's re module over the whole text."""
import re
import sys

PATTERN = re.compile(r"([a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)+[a-zA-Z]{2,}")

CASES = [
    ("example.com", True), ("a.b.cd", True), ("x-1.example.org", True),
    ("1x.example.org", True), ("EXAMPLE.COM", True), ("example.c", False),
    ("example.c0m", False), ("example", False), ("example.com.", False),
    (".example.com", False), ("ex..ample.com", False), ("-x.example.com", False),
    ("x-.example.com", False), ("example.com:80", False), ("1.2.3.4", False),
    ("::1", False), ("", False), ("exa mple.com", False), ("exa_mple.com", False),
    ("123.com", True), ("a.123", False), ("a" * 63 + ".com", True),
    ("a" * 64 + ".com", False), ("b\u00e9.com", False), ("example.com\n", False),
]

bad = [(t, w) for t, w in CASES if (PATTERN.fullmatch(t) is not None) != w]
for t, w in bad:
    print(f"mismatch: {t!r} expected {w}")
sys.exit(1 if bad else 0)
