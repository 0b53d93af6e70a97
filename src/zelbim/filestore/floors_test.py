#!/usr/bin/env python3
"""The log store's floors, checked on its includes.

From the bottom: the sequence set (avl/), the subject tree (stree/) and the
S2 codec (s2/), each including nothing of the store; the shared records
(errors, the record format, the settings); the store itself. A file
includes only store headers of its own floor or below. Only the record
format includes the checksum library, only the ciphers libsodium, and only
the store's own files the file layer. Tests may include any floor.

Usage: floors_test.py <the store's source folder>
"""

import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "scripts"))
import floors  # noqa: E402

FLOORS = [
    ("sets, trees and codec", None),  # avl/, stree/ and s2/, each on its own
    ("records", {"errors", "record", "config", "meta", "buffers", "varint", "ttl", "timers", "compress", "cipher", "keygen_test_util", "simple_state"}),
    ("store", {"store", "block", "store_block", "full_state", "remove", "remove_test_peer", "snapshot_test_util", "limits", "recompress", "encryption"}),
]
ONLY = [
    (re.compile(r"^highwayhash/"), {"record.cpp"}),
    (re.compile(r"^sodium"), {"cipher.cpp"}),
    (re.compile(r"^leveldb/"), {"store.cpp", "store_block.h", "full_state.cpp", "remove.cpp", "recompress.cpp", "encryption.cpp"}),
]
STORE = "zelbim/filestore/"


def floor_of(rel):
    if rel.startswith(("avl/", "stree/", "s2/")):
        return 0
    for i, (_, names) in enumerate(FLOORS):
        if names and floors.stem(rel) in names:
            return i
    return None


def check(root):
    faults = []
    src = pathlib.Path(root).resolve().parents[1]
    files = [(rel[len(STORE):], incs) for rel, incs in floors.walk(src, STORE)]
    if not files:
        return [f"no sources under {root}"]
    for rel, includes in files:
        test = rel.endswith("_test.cpp") or rel.startswith("fuzz/")
        mine = floor_of(rel)
        if mine is None and not test:
            faults.append(f"{rel}: in no floor")
            continue
        for inc, name in includes:
            for pattern, allowed in ONLY:
                if (pattern.search(inc[1:-1]) or pattern.search(name)) and rel not in allowed and not test:
                    faults.append(f"{rel}: includes {inc}")
            if not name.startswith(STORE) or test:
                continue
            target = name[len(STORE):]
            if mine == 0:
                folder = rel.split("/")[0] + "/"
                if not target.startswith(folder):
                    faults.append(f"{rel}: includes {name} outside its folder")
                continue
            their = floor_of(target)
            if their is None or their > mine:
                faults.append(f"{rel}: includes {name} of a higher floor")
    return faults


if __name__ == "__main__":
    sys.exit(floors.main(check, __doc__))
