#!/usr/bin/env python3
"""The chain's floors, the mining package's floors and the L2's, checked on
their includes.

Each table names the floors of one folder from the bottom; a floor is a set
of its subfolders ("." for the files directly in it). A file includes only
headers of its own floor or a lower one; a file on no floor, or an include
of the folder that is on none, is a fault too. Tests are held to their
folder's floor like the code beside them. An include counts by the file it
names, in quotes or brackets, relative or from src/ (scripts/floors.py).

Outside the chain, the L2 and the wallet include of mining only its
transaction model (mining/tx/).

Usage:
  floors_test.py <source folder (src/)> <table>...   check the tables
  floors_test.py <source folder> --graph             mining's include graph:
      its units (a header and its .cpp) by level from the bottom, each
      include cycle as one group
"""

import collections
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import floors  # noqa: E402

TABLES = {
    "chain": ("zelb_chain", [
        ("settings and records", {"config", "protos"}),
        ("stores", {"db", "sqlite3_db"}),
        ("event bus and request limits", {"event", "rpc"}),
        ("contract machine", {"evm"}),
        ("mining", {"mining"}),
    ]),
    "mining": ("zelb_chain/mining", [
        ("registries", {"snapshot", "cache", "task", "restart"}),
        ("names", {"name"}),
        ("transaction model", {"tx"}),
        ("ledger", {"ledger"}),
        ("witness schedule", {"witness"}),
        ("check gate and admission", {"gate"}),
        ("tokens, orders and swaps", {"token"}),
        ("class rules, pool and queries", {"pool"}),
        ("chain", {".", "testing"}),
        ("block production", {"production"}),
    ]),
    "l2": ("zelb_l2", [
        ("helpers, settings and records", {"util", "cmd", "proto"}),
        ("chain", {"l2_chain"}),
    ]),
}
# Folders outside the chain and what of mining they may include.
CLIENTS = [("zelb_l2", "zelb_chain/mining/tx/"), ("zelbwallet", "zelb_chain/mining/tx/")]


def walk(src, folder):
    """(path under folder, [(include's path under src/, how it reads in a
    message)]) for every file under src/folder; every include, in quotes
    or brackets, relative or not, resolved by the shared walk."""
    for rel, incs in floors.walk(src, folder):
        yield rel[len(folder) + 1:], [(path, path if inc == f'"{path}"' else f"{path} (as {inc})")
                                      for inc, path in incs]


def room(rel):
    """The subfolder of a path below a table's folder ("." for its own files)."""
    parts = rel.split("/")
    return parts[0] if len(parts) > 1 else "."


def check_table(src, name):
    base, table = TABLES[name]
    level = {f: i for i, (_, folders) in enumerate(table) for f in folders}
    files = list(walk(src, base))
    if not files:
        return [f"{base}: no sources"]
    faults = []
    for rel, incs in files:
        own = level.get(room(rel))
        if own is None:
            faults.append(f"{base}/{rel}: on no floor; add {room(rel)} to the {name} floors")
            continue
        for inc, shown in incs:
            if not inc.startswith(base + "/"):
                continue
            target = level.get(room(inc[len(base) + 1:]))
            if target is None:
                faults.append(f"{base}/{rel}: includes {shown}, which is on no floor")
            elif target > own:
                faults.append(f"{base}/{rel}: includes {shown} from a higher floor "
                              f"({table[target][0]} above {table[own][0]})")
    return faults


def check_clients(src):
    faults = []
    for folder, allowed in CLIENTS:
        for rel, incs in walk(src, folder):
            for inc, shown in incs:
                if inc.startswith("zelb_chain/mining/") and not inc.startswith(allowed):
                    faults.append(f"{folder}/{rel}: includes {shown}; of mining it uses only {allowed}")
    return faults


def unit(rel):
    return re.sub(r"\.(h|cpp|inc)$", "", rel)


def graph(src):
    """Mining's units by level, an include cycle as one group (Tarjan)."""
    base = "zelb_chain/mining/"
    edges = collections.defaultdict(set)
    for rel, incs in walk(src, base.rstrip("/")):
        if rel.endswith("_test.cpp") or rel.startswith("testing/"):
            continue
        u = unit(rel)
        edges[u]
        for inc, _ in incs:
            if inc.startswith(base) and unit(inc[len(base):]) != u:
                edges[u].add(unit(inc[len(base):]))
    index, low, stack, on, groups = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(edges[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            groups.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    group_of = {v: i for i, g in enumerate(groups) for v in g}
    depth = {}
    for i, g in enumerate(groups):  # a group comes after every group it includes
        below = {group_of[w] for v in g for w in edges[v]} - {i}
        depth[i] = 1 + max((depth[b] for b in below), default=-1)
    for i in sorted(range(len(groups)), key=lambda i: (depth[i], groups[i])):
        g = groups[i]
        print(f"{depth[i]:3} " + (f"cycle: {' '.join(g)}" if len(g) > 1 else g[0]))


def main():
    if len(sys.argv) == 3 and sys.argv[2] == "--graph":
        graph(pathlib.Path(sys.argv[1]))
        return 0
    if len(sys.argv) < 3 or any(t not in TABLES and t != "clients" for t in sys.argv[2:]):
        print(__doc__, file=sys.stderr)
        return 2
    src = pathlib.Path(sys.argv[1])
    faults = []
    for t in sys.argv[2:]:
        faults += check_clients(src) if t == "clients" else check_table(src, t)
    for f in faults:
        print(f)
    if faults:
        return 1
    print(f"floors hold: {' '.join(sys.argv[2:])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
