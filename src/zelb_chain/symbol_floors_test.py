#!/usr/bin/env python3
"""Mining's floors, checked on the symbols of the built libraries.

The include check (floors_test.py) holds what a file may include; a floor
can still declare a class whose rules (member definitions, or the vtable
they bring) sit in a higher floor, so that its library links only where
that floor is linked too. Here each floor's static library may leave
undefined only symbols that it, a floor below it or a floor beside it
defines, or that no floor of mining defines (the system's, the project's
other libraries', third-party ones). A symbol that only a higher floor
defines is a fault. The floors and their order are those of the mining
table of floors_test.py.

Usage:
  symbol_floors_test.py <nm> <folder>=<library>...
      folder: the library's subfolder of mining ("." for the chain's own
      library); nm: the nm the build uses.
"""

import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import floors_test  # noqa: E402

# Upward symbols not yet moved, each with the floor that needs it; an entry
# that no longer holds is a fault too, so the list only shrinks.
OPEN = set()


def symbols(nm, lib, undefined):
    """The demangled names an archive defines (or, with undefined, leaves
    undefined; a weak undefined one is optional and not counted)."""
    opt = "--undefined-only" if undefined else "--defined-only"
    run = subprocess.run([nm, "-C", opt, lib], capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"{nm} {opt} {lib} failed: {run.stderr.strip()}")
    names = set()
    for line in run.stdout.splitlines():
        if not line.strip() or line.endswith(":"):
            continue
        if undefined:
            kind, _, name = line.strip().partition(" ")
            if kind == "U":
                names.add(name.strip())
        else:
            parts = line.split(None, 2)
            if len(parts) == 3:
                names.add(parts[2])
    return names


def check(nm, libs):
    """Faults of the floors' libraries, libs: {folder: archive path}."""
    _, table = floors_test.TABLES["mining"]
    level = {f: i for i, (_, folders) in enumerate(table) for f in folders}
    faults = []
    for folder, lib in libs.items():
        if folder not in level:
            faults.append(f"{folder}: on no mining floor")
        elif not pathlib.Path(lib).is_file():
            faults.append(f"{lib}: not built; build the mining libraries first")
    if faults:
        return faults
    defined = {f: symbols(nm, lib, False) for f, lib in libs.items()}
    needed = {f: symbols(nm, lib, True) for f, lib in libs.items()}
    seen_open = set()
    for folder in sorted(libs, key=lambda f: (level[f], f)):
        own = level[folder]
        below = set().union(*(d for f, d in defined.items() if level[f] <= own))
        for name in sorted(needed[folder] - below):
            above = sorted(f for f, d in defined.items() if level[f] > own and name in d)
            if not above:
                continue
            if (folder, name) in OPEN:
                seen_open.add((folder, name))
                continue
            faults.append(f"{folder} ({table[own][0]}) needs {name}, defined only above it in "
                          f"{', '.join(above)} ({', '.join(table[level[f]][0] for f in above)})")
    for folder, name in sorted(set(OPEN) - seen_open):
        faults.append(f"{folder} no longer needs {name} from above: take it off OPEN")
    return faults


def main():
    if len(sys.argv) < 3 or any("=" not in a for a in sys.argv[2:]):
        print(__doc__, file=sys.stderr)
        return 2
    libs = dict(a.split("=", 1) for a in sys.argv[2:])
    faults = check(sys.argv[1], libs)
    for f in faults:
        print(f)
    if faults:
        return 1
    print(f"symbol floors hold: {' '.join(sorted(libs))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
