"""Chain hosts on loopback: a host holding 250 blocks, two more that join it
and reach its height and hash, a fourth started late that catches up by its
start download in batches of 100, one killed with SIGKILL and started
again, which restores its snapshot, loads its stored blocks and follows the
same chain, and one that asks only a host serving changed blocks under
their old hashes, stores none of them and then follows an honest host.
Beside them, on a network of their own, three hosts that are the
witnesses of their genesis produce blocks for 60 s and end on the same
height and hash.

With "halves": two halves on branches of one chain instead: the host of the
shorter one, once it reaches the two hosts of the longer, repairs its links
towards their newest block, starts itself again and follows the longer
branch; twice side by side, its snapshot below the fork, and above it on
its own branch, which it rebuilds from the genesis and its stored blocks.

Usage: chain_host_test.py <chain_host> <zelb_chain_test> [halves]
(ZELB_CHAIN_HOST_KEEP set keeps the run's folder and its hosts' logs.)
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from line_process import Proc  # noqa: E402
from temp_root import temp_root  # noqa: E402

BLOCKS = 250
# The witnesses' genesis lies this far ahead of the data step, so that
# their first slots come once all three have started.
WITNESS_START = 8
WITNESS_RUN = 60


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def settings_of(root, name):
    return {"conf": os.path.join(root, name), "pwd": "chain pwd " + name, "imPwd": "net pwd " + name}


def make_data(test_binary, root, witnesses):
    listed = os.path.join(root, "witnesses.json")
    with open(listed, "w") as f:
        json.dump([settings_of(root, n) for n in witnesses], f)
    env = dict(os.environ, ZELB_CHAIN_HOST_DATA=root, ZELB_CHAIN_HOST_BLOCKS=str(BLOCKS),
               ZELB_CHAIN_HOST_WITNESSES=listed, ZELB_CHAIN_HOST_START=str(WITNESS_START))
    subprocess.run([test_binary, "--gtest_filter=ChainHostData.*"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(root, "expected.txt")) as f:
        height, digest = f.read().split()
    return int(height), digest


class Host(Proc):
    def __init__(self, binary, root, name, entries, extra=None, port=None, started=True):
        settings = settings_of(root, name)
        os.makedirs(settings["conf"], exist_ok=True)
        settings.update({"areaName": "chainloop", "ip": "127.0.0.1", "tcpPort": port or free_port(),
                         "genesisFile": os.path.join(root, "genesis.bin"), "entryPeers": entries})
        settings.update(extra or {})
        path = os.path.join(root, name + ".json")
        with open(path, "w") as f:
            json.dump(settings, f)
        self.args = [binary, "-c", path]
        self.root = root
        super().__init__(name, self.args, root, os.path.join(root, name + ".log"))
        self.port = settings["tcpPort"]
        if started:
            self.started()

    def started(self):
        self.wait_for(lambda l: l.startswith("netid "), 60)

    def last_height(self):
        self.drain()
        for line in reversed(self.seen):
            if line.startswith("height "):
                return line
        return None

    def reaches(self, height, digest, limit):
        self.wait_for(lambda l: l == "height %d hash %s" % (height, digest), limit)

    def count(self, pattern):
        self.drain()
        return sum(1 for l in self.seen if re.search(pattern, l))


def start_witnesses(host_bin, root, names):
    """The witness hosts, all started at once: the first is the others'
    entry node."""
    ports = [free_port() for _ in names]
    extra = {"areaName": "chainwitnesses", "genesisFile": os.path.join(root, "witness_genesis.bin")}
    ws = []
    for i, n in enumerate(names):
        entries = [] if i == 0 else ["127.0.0.1:%d" % ports[0]]
        ws.append(Host(host_bin, root, n, entries, extra, port=ports[i], started=False))
    for w in ws:
        w.started()
    return ws


def witnesses_agree(ws, since):
    """After the run, the witnesses' counted blocks meet on one height and
    hash, which every one of them helped build."""
    time.sleep(max(0, since + WITNESS_START + WITNESS_RUN - time.time()))
    end = time.time() + 30
    while True:
        lines = [w.last_height() for w in ws]
        if lines[0] and all(l == lines[0] for l in lines):
            break
        assert time.time() < end, "witnesses differ: %r" % lines
        time.sleep(0.2)
    height = int(lines[0].split()[1])
    assert height >= WITNESS_RUN // 3, "only %s after %ss" % (lines[0], WITNESS_RUN)
    for w in ws:
        built = w.count(r"\+\+\+ build block Success")
        assert built >= 1, "%s built no block" % w.name
    return lines[0]


def data_step(test_binary, case, env):
    subprocess.run([test_binary, "--gtest_filter=ChainHostData." + case], env=dict(os.environ, **env), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main_store(root, name):
    return os.path.join(settings_of(root, name)["conf"], "data")


def lying_peer(host_bin, test_bin, root, blocks, height, digest, honest):
    """A host whose stored heads of heights 2 to 100 were changed under their
    own hashes serves them: a new host asking only it stores none of them,
    and later follows an honest host to the same height and hash."""
    liar = Host(host_bin, root, "liar", [], {"importFile": blocks})
    try:
        liar.wait_for(lambda l: l == "imported %d of %d" % (BLOCKS, BLOCKS), 120)
        liar.reaches(height, digest, 60)
    finally:
        liar.stop()
    changed = os.path.join(root, "liar-changed.txt")
    data_step(test_bin, "TampersAStoreWhenAsked",
              {"ZELB_CHAIN_HOST_TAMPER": main_store(root, "liar"), "ZELB_CHAIN_HOST_CHECK_OUT": changed})
    with open(changed) as fh:
        assert int(fh.read()) == 99
    # Started again without the file: its blocks up to the snapshot come
    # from the changed store only.
    liar = Host(host_bin, root, "liar", [])
    hosts = [liar]
    try:
        restored = liar.wait_for(lambda l: l.startswith("restored height "), 60)
        assert int(restored.split()[2]) > 100, restored
        f = Host(host_bin, root, "f", ["127.0.0.1:%d" % liar.port])
        hosts.append(f)
        f.wait_for(lambda l: "a neighbour's batch breaks at block 0 of" in l, 120)
        # Asked again by the neighbour sync, still refused.
        f.wait_for(lambda l: f.count("a neighbour's batch breaks at block 0 of") >= 2, 60)
        f.stop()
        counted = [l for l in f.seen if l.startswith("height ")]
        assert counted and all(l.split()[1] == "1" for l in counted), counted[-3:]
        for ext in (".log", ".out"):
            os.rename(os.path.join(root, "f" + ext), os.path.join(root, "f-lied-to" + ext))
        out = os.path.join(root, "f-heads.txt")
        data_step(test_bin, "ChecksAStoreWhenAsked",
                  {"ZELB_CHAIN_HOST_CHECK": main_store(root, "f"), "ZELB_CHAIN_HOST_CHECK_OUT": out})
        with open(out) as fh:
            stored = int(fh.read())
        # On its stores again, now beside an honest host.
        f = Host(host_bin, root, "f", honest)
        hosts.append(f)
        f.reaches(height, digest, 180)
        return stored
    finally:
        for h in hosts:
            h.stop()


# The halves: blocks after the genesis on each branch, and the last height
# they share.
HALF_FORK = 60
HALF_LONG = 140
HALF_SHORT = 100
# The loser's restart watch: seconds between checks and without growth.
# Long enough for the longer half to come up and join after the loser's
# start download.
RESTART_CHECK = 3
RESTART_AFTER = 120


def make_branches(test_bin, root):
    """Both branches from one genesis, equal up to HALF_FORK."""
    t0 = int(time.time()) - HALF_LONG - 40
    out = {}
    for tag, n in (("a", HALF_LONG), ("b", HALF_SHORT)):
        p = os.path.join(root, "branch_" + tag)
        data_step(test_bin, "WritesABranchWhenAsked",
                  {"ZELB_CHAIN_HOST_BRANCH": p, "ZELB_CHAIN_HOST_BLOCKS": str(n),
                   "ZELB_CHAIN_HOST_FORK": str(HALF_FORK), "ZELB_CHAIN_HOST_BRANCH_TAG": tag,
                   "ZELB_CHAIN_HOST_T0": str(t0)})
        with open(p + ".txt") as f:
            height, digest, fork = f.read().split()
        out[tag] = (p, int(height), digest, fork)
    with open(out["a"][0] + ".genesis.bin", "rb") as fa, open(out["b"][0] + ".genesis.bin", "rb") as fb:
        assert fa.read() == fb.read(), "the branches have different genesis blocks"
    assert out["a"][3] == out["b"][3], "the branches differ at or below height %d" % HALF_FORK
    assert out["a"][2] != out["b"][2] and out["a"][1] >= out["b"][1] + 3, (out["a"], out["b"])
    return out["a"], out["b"]


def keep_logs(root, name, tag):
    for ext in (".log", ".out"):
        os.rename(os.path.join(root, name + ext), os.path.join(root, name + "-" + tag + ext))


def partitioned_halves(host_bin, test_bin, root, above):
    """The loser holds the shorter branch over a snapshot below the fork
    (above: at its own branch's end, so that only a rebuild from the
    genesis brings it back below the fork); the two hosts of the longer
    branch come up after its start download and join it; its restart watch
    repairs its links towards their newest block and starts it again, and
    it ends on the longer branch's height and hash."""
    (pa, ha, da, _), (pb, hb, db, _) = make_branches(test_bin, root)
    half = {"areaName": "chainhalves-" + ("above" if above else "below"), "genesisFile": pa + ".genesis.bin"}
    ports = {n: free_port() for n in ("long1", "long2", "loser")}
    hosts = []
    child = None

    def host(name, entries, extra):
        h = Host(host_bin, root, name, entries, dict(half, **extra), port=ports[name])
        hosts.append(h)
        return h

    try:
        # The loser's first start saves its snapshot after its import: the
        # blocks up to the fork, or its whole branch. Then its own branch,
        # with the longer half's hosts as entries (not up yet) and the
        # restart watch on.
        loser = host("loser", [], {"importFile": pb + (".bin" if above else ".upto.bin")})
        loser.wait_for(lambda l: l.startswith("height "), 120)
        loser.stop()
        keep_logs(root, "loser", "prefix")
        watch = {"enableRestart": True, "restartCheck": RESTART_CHECK, "restartAfter": RESTART_AFTER}
        entries = ["127.0.0.1:%d" % ports[n] for n in ("long1", "long2")]
        loser = host("loser", entries, dict(watch, importFile=pb + ".bin"))
        restored = loser.wait_for(lambda l: l.startswith("restored height "), 60)
        if above:
            assert int(restored.split()[2]) == hb, restored
        else:
            assert int(restored.split()[2]) <= HALF_FORK, restored
        first = loser.wait_for(lambda l: l.startswith("height "), 120)
        assert first == "height %d hash %s" % (hb, db), "not on the shorter branch: %s" % first
        loser.wait_for(lambda l: l.startswith("first download"), 120)
        # The longer half comes up on its blocks and joins the loser.
        me = ["127.0.0.1:%d" % ports["loser"]]
        longs = [host(n, me, {"importFile": pa + ".bin"}) for n in ("long1", "long2")]
        for h in longs:
            h.reaches(ha, da, 120)
        # A check that found fewer than two of them ahead (not up, or slow
        # to answer on a loaded machine) waits another RESTART_AFTER: the
        # next check comes within that of their reaching the end.
        spawned = loser.wait_for(lambda l: "Starting Child Process PID" in l, RESTART_AFTER + 240)
        child = int(re.search(r"Starting Child Process PID (\d+)", spawned).group(1))
        assert loser.count(r"Got Chain Restart Signal") == 1
        # The new process on the repaired stores: its snapshot, or the
        # genesis and the stored blocks up to the fork.
        mark = len(loser.seen)
        again = "rebuilt from the genesis below the fork at height " if above else "restored height "
        loser.wait_for(lambda _: any(x.startswith(again) for x in loser.seen[mark:]), 120)
        loser.reaches(ha, da, 240)
        assert loser.proc.poll() is not None, "the first process still runs"
    finally:
        if child is not None:
            try:
                os.kill(child, signal.SIGTERM)
                loser.wait_for(lambda l: l == "stopped", 60)
            except (ProcessLookupError, AssertionError):
                try:
                    os.kill(child, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for h in hosts:
            h.stop()


def both_halves(host_bin, test_bin, root):
    """The loser's snapshot below and above the fork, side by side on
    networks of their own."""
    errors = {}

    def one(above):
        sub = os.path.join(root, "above" if above else "below")
        os.makedirs(sub)
        try:
            partitioned_halves(host_bin, test_bin, sub, above)
        except BaseException as e:  # noqa: B036 -- reported by the main thread
            errors[above] = e

    runs = [threading.Thread(target=one, args=(above,)) for above in (False, True)]
    for t in runs:
        t.start()
    for t in runs:
        t.join()
    for above, e in sorted(errors.items()):
        print("snapshot %s the fork: %r" % ("above" if above else "below", e))
    if errors:
        raise next(iter(errors.values()))


def run(root):
    host_bin, test_bin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if sys.argv[3:] == ["halves"]:
        # The halves run as a test of their own: mostly waiting on the restart
        # watch, they need not hold the machine alone like the rest.
        since = time.time()
        both_halves(host_bin, test_bin, root)
        print("partitioned halves: the shorter half's host restarted onto the longer branch, its snapshot below "
              "and above the fork (%.0f s)" %
              (time.time() - since))
        return
    names = ["w1", "w2", "w3"]
    height, digest = make_data(test_bin, root, names)
    # The witnesses' genesis is at most WITNESS_START seconds after this.
    since = time.time()
    hosts = []
    try:
        # The witnesses run while the followers below are tested.
        ws = start_witnesses(host_bin, root, names)
        hosts += ws
        a = Host(host_bin, root, "a", [], {"importFile": os.path.join(root, "blocks.bin")})
        hosts.append(a)
        a.wait_for(lambda l: l == "imported %d of %d" % (BLOCKS, BLOCKS), 120)
        # Every block of the file attached: none left for later or refused.
        a.wait_for(lambda l: l.startswith("import file "), 10)
        assert ("import file imported %d deferred 0 refused 0" % BLOCKS) in a.seen, a.seen[-5:]
        a.reaches(height, digest, 60)
        entry = ["127.0.0.1:%d" % a.port]
        b = Host(host_bin, root, "b", entry)
        c = Host(host_bin, root, "c", entry)
        hosts += [b, c]
        for h in (b, c):
            h.reaches(height, digest, 180)
        # A host started late downloads at start, 100 blocks a question.
        d = Host(host_bin, root, "d", entry)
        hosts.append(d)
        d.reaches(height, digest, 180)
        d.wait_for(lambda l: l.startswith("first download"), 60)
        asked = d.count(r"Send query message to node \S+ 08[0-9a-f]*1064")
        assert asked >= 3, "batches asked: %d" % asked
        # Killed without warning, started again on its stores.
        b.stop(signal.SIGKILL)
        b2 = Proc("b2", b.args, root, os.path.join(root, "b2.log"))
        hosts.append(b2)
        b2.wait_for(lambda l: l.startswith("restored height "), 60)
        b2.wait_for(lambda l: l == "height %d hash %s" % (height, digest), 180)
        print("chain hosts: height %d hash %s on every host (%.0f s)" % (height, digest, time.time() - since))
        stored = lying_peer(host_bin, test_bin, root, os.path.join(root, "blocks.bin"), height, digest, entry)
        print("lying host: nothing of it stored (%d verified heads), then the honest chain (%.0f s)" %
              (stored, time.time() - since))
        print("witness hosts: %s on all three (%.0f s)" % (witnesses_agree(ws, since), time.time() - since))
    finally:
        for h in hosts:
            h.stop()


if __name__ == "__main__":
    with temp_root("chain-hosts-", "ZELB_CHAIN_HOST_KEEP") as root:
        run(root)
