"""The walk that every module's floors test shares: a module's sources, the
includes of each resolved to paths under src/, and the run that prints the
faults found.

A module whose floors are whole folders describes them to check_folders; a
module with finer floors (single files) walks with walk() or sources() and
checks each include itself.
"""

import pathlib
import posixpath
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"][^>"]+[>"])', re.M)
SUFFIXES = (".h", ".cpp", ".inc")


def sources(root):
    """(path under root, its includes with their quotes or brackets) for
    every header, source and included fragment (.inc), in path order."""
    for path in sorted(p for p in pathlib.Path(root).rglob("*") if p.suffix in SUFFIXES and p.is_file()):
        rel = path.relative_to(root).as_posix()
        text = path.read_text(encoding="utf-8", errors="replace")
        yield rel, [m.group(1) for m in INCLUDE.finditer(text)]


def resolve(src, rel, inc):
    """The path under src/ that include inc of file rel (a path under src/)
    names, in quotes or brackets alike: beside the including file if a file
    is there, else from src/ (a public include folder, so both forms
    compile). A path that leaves src/ keeps its leading "../"."""
    name = inc[1:-1]
    here = posixpath.normpath(posixpath.join(posixpath.dirname(rel), name))
    if not here.startswith("../") and (pathlib.Path(src) / here).is_file():
        return here
    return posixpath.normpath(name)


def in_project(src, path):
    """A resolved include of the project rather than of a library: it leaves
    src/ or starts with one of src/'s folders."""
    first = path.split("/")[0]
    return first == ".." or ("/" in path and (pathlib.Path(src) / first).is_dir())


def walk(src, folder):
    """(path under src/, [(include as written, its path under src/)]) for
    every file of sources() under src/folder."""
    folder = folder.strip("/")
    for rel, includes in sources(pathlib.Path(src) / folder):
        rel = f"{folder}/{rel}"
        yield rel, [(inc, resolve(src, rel, inc)) for inc in includes]


def named(inc, path):
    """An include for a message: as written, and where it leads if that reads
    otherwise."""
    return inc if inc[1:-1] == path else f"{inc} ({path})"


def stem(rel):
    return re.sub(r"\.(h|cpp|inc)$", "", rel)


def is_test(rel):
    """Unit tests, fuzz targets and test helpers."""
    parts = rel.split("/")
    return rel.endswith("_test.cpp") or "testing" in parts[:-1] or "fuzz" in parts[:-1]


def check_folders(root, prefix, floors, only=(), project=None):
    """Faults of a module whose floors are folders.

    root: the module's folder, src/ followed by prefix.
    floors: from the bottom, (name, folders, apart) with folders under the
    module; a file is on the floor of the longest folder its path starts
    with. A file includes the module's headers of its own floor or below;
    on an apart floor, none of another folder of that floor.
    only: (pattern, places): an include whose name as written or path under
    src/ the pattern finds is for the files of those folders (or those
    files) alone.
    project: when given, the only folders of the project outside the module
    that the module's files include.
    Every include, in quotes or brackets, is resolved first (resolve()).
    Tests and test helpers may include any floor and any library."""
    root = pathlib.Path(root)
    src = root
    for _ in prefix.strip("/").split("/"):
        src = src.parent
    where = sorted(((f.rstrip("/") + "/", i, apart) for i, (_, folders, apart) in enumerate(floors) for f in folders),
                   key=lambda w: -len(w[0]))

    def place(rel):
        for folder, i, apart in where:
            if rel.startswith(folder):
                return folder, i, apart
        return None

    faults = []
    seen = False
    for path, includes in walk(src, prefix):
        seen = True
        rel = path[len(prefix):]
        if is_test(rel):
            continue
        mine = place(rel)
        if mine is None:
            faults.append(f"{rel}: on no floor")
            continue
        for inc, name in includes:
            shown = named(inc, name)
            for pattern, folders in only:
                if ((pattern.search(inc[1:-1]) or pattern.search(name))
                        and not any(rel == f or rel.startswith(f.rstrip("/") + "/") for f in folders)):
                    faults.append(f"{rel}: includes {shown}; only {', '.join(folders)} may")
            if not in_project(src, name):
                continue
            if not name.startswith(prefix):
                if project is not None and not name.startswith(tuple(project)):
                    faults.append(f"{rel}: includes {shown}; the module includes only {', '.join(project)}")
                continue
            theirs = place(name[len(prefix):])
            if theirs is None:
                faults.append(f"{rel}: includes {shown}, which is on no floor")
            elif theirs[1] > mine[1]:
                faults.append(f"{rel}: includes {shown} from a higher floor")
            elif theirs[1] == mine[1] and mine[2] and theirs[0] != mine[0]:
                faults.append(f"{rel}: includes {shown} from another folder of its floor")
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
