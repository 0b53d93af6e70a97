"""A chain host killed with SIGKILL at random moments and started again on
the same folders: during its start-up, while it installs the genesis,
restores its snapshot, imports and counts its blocks, and while it saves a
snapshot. Every restart must start (no exit of its own, whatever a kill
left), and once a restart has imported the blocks, both its chain stores
equal a clean run's record for record, as read here by plyvel (not by the
host).

The kills come in rounds: each round starts on empty chain stores, kills
the host one to four times, then lets it start to the end (to the counted
block the clean run settled on) and compares. A kill lands either at a
uniform moment of a whole start or shortly after the host reports its
import, which is when it saves its snapshot. The blocks end minutes before
the runs, so the slots whose passing confirms the last blocks have passed
for the clean run and every later one alike.

Settings (environment): ZELB_CHAIN_HOST_CRASH_KILLS, the number of kills
(default 24, the count for CI; the full run takes 100 or more);
ZELB_CHAIN_HOST_CRASH_SEED, the seed (default 120); with
ZELB_CHAIN_HOST_CRASH_KEEP set, the folders stay for a look.

Usage: chain_host_crash_test.py <chain_host> <zelb_chain_test>
"""
import json
import os
import random
import shutil
import signal
import sys
import time

import plyvel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chain_host_test import data_step, free_port, settings_of  # noqa: E402
from line_process import Proc  # noqa: E402
from record_fields import encode as _encode, fields as _fields  # noqa: E402
from temp_root import temp_root  # noqa: E402

BLOCKS = 120
DATA_AGE = 300  # seconds from the blocks' end to the data step
KILLS = int(os.environ.get("ZELB_CHAIN_HOST_CRASH_KILLS", "24"))
SEED = int(os.environ.get("ZELB_CHAIN_HOST_CRASH_SEED", "120"))

# Family names of the stored keys' prefixes, for the report.
FAMILIES = {
    "0001": "block heads", "0002": "block transactions", "0003": "highest block", "0004": "height index",
    "0005": "not-imported markers", "0011": "block blooms", "0012": "transaction blooms",
    "0103": "balance history", "010b": "transaction blocks", "010c": "balances", "0110": "witness deposits",
    "0114": "nonces", "0117": "address histories", "0118": "producer histories", "011b": "snapshot records",
    "011c": "snapshot height", "0137": "counted signatures",
}


def family(key):
    """The record family of a stored key: plain keys carry it after the
    index and type bytes, hash fields after their key's length."""
    if len(key) >= 4 and key[1] == 1:
        return key[2:4].hex()
    if len(key) >= 6 and key[1] == 2:
        return key[4:6].hex()
    return key[:2].hex()


# Where the chain's snapshot record nests its witness slots, per message:
# field number -> the message it holds ("entry" a map entry whose value is
# a slot).
_NESTS = {
    "chain": {9: "witness_chain"},
    "witness_chain": {1: "witness", 2: "entry", 3: "big", 4: "big", 5: "small", 7: "witness"},
    "entry": {2: "witness"},
    "big": {1: "witness", 2: "witness"},
    "small": {3: "witness"},
    "witness": {10: "big"},
}
# A slot's CreateTime (13) and SleepTime (14): when this process's timer
# task for the slot started and how long it slept, read from the wall
# clock; bookkeeping of the local schedule, not chain state.
_DROPPED = {"witness": {13, 14}}


def _without_timers(b, message="chain"):
    kept = []
    for number, kind, v in _fields(b):
        if number in _DROPPED.get(message, ()):
            continue
        inner = _NESTS.get(message, {}).get(number)
        if inner and kind == 2:
            v = _without_timers(v, inner)
        kept.append((number, kind, v))
    return _encode(kept)


# The chain participant's record, stored under the snapshot family.
CHAIN_RECORD = bytes.fromhex("0001011b") + b"snapshot_chain"


def records(path):
    db = plyvel.DB(path, create_if_missing=False)
    try:
        out = dict(db.iterator())
    finally:
        db.close()
    if CHAIN_RECORD in out:
        out[CHAIN_RECORD] = _without_timers(out[CHAIN_RECORD])
    return out


def differences(want, got):
    """Per family, the keys missing, extra or with other values."""
    out = {}
    for k in set(want) | set(got):
        if want.get(k) == got.get(k):
            continue
        kind = "missing" if k not in got else "extra" if k not in want else "changed"
        f = family(k)
        out.setdefault(f, {}).setdefault(kind, []).append(k)
    return out


def describe(diff):
    """Per family the counts, and the keys where they are few."""
    parts = []
    for f, kinds in sorted(diff.items()):
        counts = ", ".join("%d %s" % (len(keys), kind) for kind, keys in sorted(kinds.items()))
        keys = [k for ks in kinds.values() for k in ks]
        shown = " [%s]" % " ".join(k.hex() for k in sorted(keys)) if len(keys) <= 3 else ""
        parts.append("%s (%s): %s%s" % (FAMILIES.get(f, f), f, counts, shown))
    return "; ".join(parts)


class Runner:
    def __init__(self, host_bin, root, name, blocks):
        self.host_bin = host_bin
        self.root = root
        self.name = name
        self.blocks = blocks
        self.starts = 0
        os.makedirs(settings_of(root, name)["conf"], exist_ok=True)

    def stores(self, tag):
        base = os.path.join(self.root, self.name + "-" + tag)
        return os.path.join(base, "data"), os.path.join(base, "temp")

    def start(self, tag):
        main, state = self.stores(tag)
        settings = settings_of(self.root, self.name)
        settings.update({"areaName": "chaincrash", "ip": "127.0.0.1", "tcpPort": free_port(),
                         "genesisFile": self.blocks[:-len(".bin")] + ".genesis.bin", "entryPeers": [],
                         "importFile": self.blocks, "mainStore": main, "stateStore": state})
        path = os.path.join(self.root, self.name + ".json")
        with open(path, "w") as f:
            json.dump(settings, f)
        self.starts += 1
        log = os.path.join(self.root, "%s-%s-%d.log" % (self.name, tag, self.starts))
        return Proc("%s-%s-%d" % (self.name, tag, self.starts), [self.host_bin, "-c", path], self.root, log)


def settled_height(p, quiet=3.0, limit=60):
    """The counted block once no other came for `quiet` seconds."""
    end = time.time() + limit
    last, since = None, time.time()
    while time.time() < end:
        p.drain()
        heights = [l for l in p.seen if l.startswith("height ")]
        now = heights[-1] if heights else None
        if now != last:
            last, since = now, time.time()
        elif now and time.time() - since >= quiet:
            return now
        time.sleep(0.1)
    raise AssertionError("%s: the counted block did not settle: %r" % (p.name, last))


def until_started(p, counted, limit=180):
    """A start to the end: its import reported, its answers up, its counted
    block the clean run's last."""
    p.wait_for(lambda l: l.startswith("imported "), limit)
    p.wait_for(lambda l: l.startswith("netid "), limit)
    p.wait_for(lambda l: l == counted, limit)


def stderr_tail(p):
    try:
        with open(p.err.name) as f:
            lines = [l.rstrip("\n") for l in f if "chain_host:" in l]
        return lines[-1] if lines else "(no message)"
    except OSError:
        return "(no log)"


def run(root):
    host_bin, test_bin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    # The blocks end minutes before the runs: the schedule's slots after
    # the last block have passed for every run alike, so each counts the
    # blocks their passing confirms at once, the clean run as the last.
    chain = os.path.join(root, "chain")
    data_step(test_bin, "WritesABranchWhenAsked",
              {"ZELB_CHAIN_HOST_BRANCH": chain, "ZELB_CHAIN_HOST_BLOCKS": str(BLOCKS),
               "ZELB_CHAIN_HOST_FORK": "2", "ZELB_CHAIN_HOST_BRANCH_TAG": "a",
               "ZELB_CHAIN_HOST_T0": str(int(time.time()) - BLOCKS - DATA_AGE)})
    with open(chain + ".txt") as f:
        height, digest, _ = f.read().split()
    height = int(height)
    blocks = chain + ".bin"

    # The clean run, timed: the kills are drawn over its whole start and
    # over its snapshot save after the import.
    clean = Runner(host_bin, root, "clean", blocks)
    began = time.time()
    p = clean.start("only")
    try:
        p.wait_for(lambda l: l.startswith("imported "), 180)
        t_import = time.time() - began
        p.wait_for(lambda l: l.startswith("netid "), 60)
        t_started = time.time() - began
        counted = settled_height(p)
        assert int(counted.split()[1]) >= height, "%s below the data's %d %s" % (counted, height, digest)
    finally:
        p.stop()
    t_save = max(t_started - t_import, 0.05)
    main, state = clean.stores("only")
    want = {"main": records(main), "state": records(state)}
    print("clean run: imported after %.2f s, started after %.2f s, %s; %d main and %d state records" %
          (t_import, t_started, counted, len(want["main"]), len(want["state"])))

    rng = random.Random(SEED)
    killed = Runner(host_bin, root, "k", blocks)
    kills = 0
    refused = []       # (kill number, what the start that should have been killed said)
    differed = []      # (round, differences)
    where = {}         # what the host had reported when it was killed
    rounds = 0
    since = time.time()
    while kills < KILLS:
        rounds += 1
        tag = "r%d" % rounds
        broken = False
        for _ in range(rng.randint(1, 4)):
            if kills >= KILLS:
                break
            p = killed.start(tag)
            if rng.random() < 0.4:
                # Into the save after the import, most often early in it.
                try:
                    p.wait_for(lambda l: l.startswith("imported "), 180)
                except AssertionError:
                    pass
                time.sleep(t_save * rng.random() ** 3)
            else:
                time.sleep(rng.uniform(0, t_started * 1.1))
            kills += 1
            p.drain()
            if p.proc.poll() is not None:
                refused.append((kills, "it ended on its own (%s): %s" % (p.proc.returncode, stderr_tail(p))))
                p.stop()
                broken = True
                break
            seen = [l.split()[0] for l in p.seen]
            phase = "answering" if "netid" in seen else "after its import" if "imported" in seen else \
                "restored" if "restored" in seen else "starting"
            where[phase] = where.get(phase, 0) + 1
            p.stop(signal.SIGKILL)
            if phase == "answering":
                # Its stores hold the whole import: the round ends with the
                # start on them.
                break
        if broken:
            continue
        # Started to the end on what the kills left.
        p = killed.start(tag)
        try:
            until_started(p, counted)
        except AssertionError:
            p.stop()
            refused.append((kills, "the restart did not start: %s" % stderr_tail(p)))
            continue
        p.stop()
        main, state = killed.stores(tag)
        got = {"main": records(main), "state": records(state)}
        diff = {store: differences(want[store], got[store]) for store in ("main", "state")}
        if diff["main"] or diff["state"]:
            differed.append((rounds, diff))
        else:
            shutil.rmtree(os.path.dirname(main), ignore_errors=True)

    print("%d kills in %d rounds (%.0f s), seed %d; killed %s" %
          (kills, rounds, time.time() - since, SEED,
           ", ".join("%d %s" % (n, w) for w, n in sorted(where.items()))))
    for k, what in refused:
        print("kill %d: the host did not start: %s" % (k, what))
    for r, diff in differed:
        print("round %d: stores differ from the clean run's: main %s | state %s" %
              (r, describe(diff["main"]) or "equal", describe(diff["state"]) or "equal"))
    assert not refused and not differed, "%d of %d kills left a host that does not start; %d of %d rounds ended " \
        "with stores other than a clean run's" % (len(refused), kills, len(differed), rounds)


def main():
    with temp_root("chain-crash-", "ZELB_CHAIN_HOST_CRASH_KEEP") as root:
        run(root)


if __name__ == "__main__":
    main()
