#!/usr/bin/env python3
"""Writes the country database fixtures of the lookup tests (layout in
zelbsdk/utils/ip_country.h): ip_country.bin with three ranges, and
ip_country_damaged.bin, the same file cut inside its last record."""
import ipaddress
import struct

RANGES = [
    ("1.0.0.0", "1.0.0.255", "AU"),
    ("8.8.8.0", "8.8.8.255", "US"),
    ("223.255.255.0", "223.255.255.255", "CN"),
]


def ip(text):
    return int(ipaddress.IPv4Address(text))


body = b"".join(struct.pack("<II", ip(a), ip(b)) + c.encode() for a, b, c in RANGES)
good = b"ZIPC" + bytes([1]) + struct.pack("<I", len(RANGES)) + body
with open("ip_country.bin", "wb") as f:
    f.write(good)
with open("ip_country_damaged.bin", "wb") as f:
    f.write(good[:-3])
