#!/usr/bin/env python3
"""Expected stored values of the single-chat store tests, from hashlib.

The pending application message is JSON {"Score": version, "Member": the
Base64 of the SHA3-256 digest of the content}, keys in that order, no blanks.
"""
import base64
import hashlib
import json

content = b"apply me"
digest = hashlib.sha3_256(content).digest()
print("digest hex:", digest.hex())
print("apply json:", json.dumps({"Score": 10005, "Member": base64.b64encode(digest).decode()},
                                separators=(",", ":")))
