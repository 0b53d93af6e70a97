#!/usr/bin/env python3
"""The storage client's floors, checked on its includes.

From the bottom: the storage log and the process-wide state (global/); the
settings and result codes (config/) and the area and key-store handles
(areaspace/); the cipher, signatures and compressors (comm/); the requests
to the storage nodes (p2p/); the local tables (docdb/); the erasure code,
uploads and file indexes (filecenter/); the backup listings (kvcenter/);
the entries the messaging database calls (client/). A file includes only
client headers of its own floor or below. Only docdb/ includes the
document store, only client/ the messaging service, only the erasure coder
ISA-L and only the gzip compressor zlib. Tests and test helpers may include
any floor.

Usage: floors_test.py <the client's source folder>
"""

import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import floors  # noqa: E402

FLOORS = [
    ("log and state", ["global"], False),
    ("settings and handles", ["config", "areaspace"], False),
    ("cipher and compressors", ["comm"], False),
    ("requests", ["p2p"], False),
    ("local tables", ["docdb"], False),
    ("files", ["filecenter"], False),
    ("listings", ["kvcenter"], False),
    ("entries", ["client"], False),
]
ONLY = [
    (re.compile(r"^docstore/"), ["docdb"]),
    (re.compile(r"^zelbim/"), ["client"]),
    (re.compile(r"^isa-l/"), ["filecenter/reed_solomon.cpp"]),
    (re.compile(r"^zlib\.h$"), ["comm/compress/gzip"]),
]


def check(root):
    return floors.check_folders(root, "zelbstorage/", FLOORS, ONLY)


if __name__ == "__main__":
    sys.exit(floors.main(check, __doc__, "storage client floors hold"))
