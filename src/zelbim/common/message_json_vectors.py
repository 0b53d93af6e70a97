#!/usr/bin/env python3
"""Independent vectors for the JSON form of a routed message, written with
Python's json and base64 modules: keys in field-tag order, compact
separators, byte strings in standard Base64, absent ones null. Prints the
full vector, then the one of a message with nothing set and no body."""
import base64
import json


def b(s: bytes) -> str:
    return base64.b64encode(s).decode()


head = {
    "r_id": b(bytes(range(1, 33))), "r_s_id": b(b"\xff" * 32), "r_v_id": None,
    "s_id": b(bytes(range(32, 64))), "s_s_id": b(b"\x00\x01"), "s_v_id": b(b""),
    "a": True, "onebyone": False, "r_p_id": None, "s_p_id": b(b"\xfb\xef\xbe"),
    "s_v_e_id": None, "SelfVnodeId": b(b"vn"), "s_m_id": "machine-1", "r_m_id": "",
}
body = {
    "m_id": 706, "c_time": 1700000000123, "r_time": 0, "hash": b(b"\xab" * 32), "r_hash": None,
    "s_rand": 2**64 - 1, "r_rand": 7, "content": b(b"hello\x00world"),
}
print(json.dumps({"head": head, "body": body, "dp": b(b"\x0a\x02\x08\x01")}, separators=(",", ":")))
empty = {k: None for k in head}
empty.update({"a": False, "onebyone": False, "s_m_id": "", "r_m_id": ""})
print(json.dumps({"head": empty, "body": None, "dp": None}, separators=(",", ":")))
