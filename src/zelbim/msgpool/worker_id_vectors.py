#!/usr/bin/env python3
"""Worker lanes of push-pool entries: h = h * 65599 + code point over the
key text in wrapping signed 64-bit arithmetic, lane = |h| (as unsigned) mod 10."""


def lane(text: str) -> int:
    h = 0
    for ch in text:
        h = (h * 65599 + ord(ch)) & 0xFFFFFFFFFFFFFFFF
    if h >= 1 << 63:
        h -= 1 << 64
    return (abs(h) & 0xFFFFFFFFFFFFFFFF) % 10


for key in ["", "a", "phone", "5Ht7RQ8vYk1GzYwqYd3hP2cU6mXr4TnZk9sVbA7eLwQmachine-1", "用户设备"]:
    print(repr(key), lane(key))
