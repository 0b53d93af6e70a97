"""The walk that every module's floors test shares: a module's sources, the
includes of each, and the run that prints the faults found.

A module whose floors are whole folders describes them to check_folders; a
module with finer floors (single files) walks with sources() and checks
each include itself.
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"][^>"]+[>"])', re.M)


def sources(root):
    """(path under root, its includes with their quotes or brackets) for
    every header and source file, in path order."""
    for path in sorted(p for p in pathlib.Path(root).rglob("*") if p.suffix in (".h", ".cpp")):
        rel = path.relative_to(root).as_posix()
        yield rel, [m.group(1) for m in INCLUDE.finditer(path.read_text(encoding="utf-8"))]


def stem(rel):
    return re.sub(r"\.(h|cpp)$", "", rel)


def is_test(rel):
    """Unit tests, fuzz targets and test helpers."""
    parts = rel.split("/")
    return rel.endswith("_test.cpp") or "testing" in parts[:-1] or "fuzz" in parts[:-1]


def check_folders(root, prefix, floors, only=(), project=None):
    """Faults of a module whose floors are folders.

    floors: from the bottom, (name, folders, apart) with folders under the
    module; a file is on the floor of the longest folder its path starts
    with. A file includes the module's headers of its own floor or below;
    on an apart floor, none of another folder of that floor.
    only: (pattern, places): an include the pattern finds is for the files
    of those folders (or those files) alone.
    project: when given, the only folders of the project outside the module
    that the module's files include.
    Tests and test helpers may include any floor and any library."""
    where = sorted(((f.rstrip("/") + "/", i, apart) for i, (_, folders, apart) in enumerate(floors) for f in folders),
                   key=lambda w: -len(w[0]))

    def place(rel):
        for folder, i, apart in where:
            if rel.startswith(folder):
                return folder, i, apart
        return None

    faults = []
    seen = False
    for rel, includes in sources(root):
        seen = True
        if is_test(rel):
            continue
        mine = place(rel)
        if mine is None:
            faults.append(f"{rel}: on no floor")
            continue
        for inc in includes:
            for pattern, folders in only:
                if pattern.search(inc) and not any(rel == f or rel.startswith(f.rstrip("/") + "/") for f in folders):
                    faults.append(f"{rel}: includes {inc}; only {', '.join(folders)} may")
            name = inc[1:-1]
            if not inc.startswith('"'):
                continue
            if not name.startswith(prefix):
                if project is not None and not name.startswith(tuple(project)):
                    faults.append(f"{rel}: includes {inc}; the module includes only {', '.join(project)}")
                continue
            theirs = place(name[len(prefix):])
            if theirs is None:
                faults.append(f"{rel}: includes {inc}, which is on no floor")
            elif theirs[1] > mine[1]:
                faults.append(f"{rel}: includes {inc} from a higher floor")
            elif theirs[1] == mine[1] and mine[2] and theirs[0] != mine[0]:
                faults.append(f"{rel}: includes {inc} from another folder of its floor")
    if not seen:
        return [f"no sources under {root}"]
    return faults


def main(check, doc, holds=None):
    """Runs check(root) on the one argument and prints its faults; exits 1
    on a fault, 2 on a wrong call."""
    if len(sys.argv) != 2:
        print(doc, file=sys.stderr)
        return 2
    faults = check(pathlib.Path(sys.argv[1]))
    for f in faults:
        print(f)
    if faults:
        return 1
    if holds:
        print(holds)
    return 0
