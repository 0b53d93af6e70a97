#!/usr/bin/env python3
"""The document store's floors, checked on its includes.

From the bottom: the log lines (dslog/) and the failure kinds (dberr/);
the file views (mmapfile/); the data files, collections, hash tables and
partitions (data/); the database, its documents and queries (db/). A file
includes only store headers of its own floor or below, and of the project
outside the store only utils/. Tests and fuzz targets may include any
floor.

Usage: floors_test.py <the store's source folder>
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import floors  # noqa: E402

FLOORS = [
    ("log and failure kinds", ["dslog", "dberr"], False),
    ("file views", ["mmapfile"], False),
    ("data", ["data"], False),
    ("database", ["db"], False),
]


def check(root):
    return floors.check_folders(root, "docstore/", FLOORS, project=["utils/"])


if __name__ == "__main__":
    sys.exit(floors.main(check, __doc__, "document store floors hold"))
