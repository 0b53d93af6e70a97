#!/usr/bin/env python3
"""The network between the two hosts of a messaging cluster split and
healed while clients write on both sides: super nodes H1 and H2 in one
cluster ("clusterNodes" [H1, H2]), each in a network namespace of this test
with an address of its own on a veth pair that joins the two namespaces
(H1 10.122.0.1, H2 10.122.0.2: a host's "ip" is both its listener and the
address it announces, so nothing but the link joins them). Node A runs
beside H1 and node B beside H2, each with a sender identity that sends
private texts to twenty recipients.

Each split round, from a seeded moment of the writes, sets both ends of the
link down: each host, the other gone, masters every cluster alone and takes
its own client's writes for a while. Setting the link up again heals the
split; the hosts agree on every cluster's master again and reconcile the
two histories. Once the logs have settled and the hosts are stopped, both
hosts' logs hold the same entries, no cluster holds a request too often, and
each client has at least as many requests in the log as it got answers for
and at most as many as it sent (the failover test's checks).

With three hosts (H3 beside H2, on H2's side of the link) the larger side
cannot elect during a split: a host takes a cluster's master directly only
as its one online member, and an election needs the vote of every member.
H1 masters alone; H2 and H3 master only while one of them has lost the
other's session too. The same checks hold over the three logs.

Only the test's own namespaces are addressed (their loopback and the veth
pair's addresses). Without the right to make namespaces the test skips
(exit code 77). The namespaces are named with the test's process id and
removed however the run ends.

Seeds: ZELB_SPLIT_SEEDS (default "1"); split rounds per seed:
ZELB_SPLIT_ROUNDS (default 2: a second split soon after the first heal);
seconds each split lasts once a side masters alone: ZELB_SPLIT_SECONDS
(default 5); hosts: ZELB_SPLIT_HOSTS (default "2"; "2,3" runs each seed
with two hosts, then with three).

Usage: cluster_partition_test.py [--demo] <overlay_host binary> <zelbnode binary>"""
import ctypes
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import cluster_failover_test as fo
import node_demo_test as demo
import two_hosts_test as th
from temp_root import temp_root
from two_hosts_test import say

SKIP = 77
CLONE_NEWNET = 0x40000000
ADDRS = {"h1": "10.122.0.1", "h2": "10.122.0.2"}
_libc = ctypes.CDLL(None, use_errno=True)


class Split:
    """Two namespaces of this process joined by a veth pair, one end in
    each (named with the pid, so that runs side by side do not meet)."""

    def __init__(self):
        pid = os.getpid()
        self.ns = {"h1": "zsplit%d-1" % pid, "h2": "zsplit%d-2" % pid}
        self.dev = {"h1": "veth1", "h2": "veth2"}
        self.made = []

    def _ip(self, *args):
        r = subprocess.run(["ip"] + list(args), capture_output=True, text=True)
        if r.returncode != 0:
            raise OSError("ip %s: %s" % (" ".join(args), r.stderr.strip()))

    @staticmethod
    def remove_stale():
        """Removes the namespaces of runs of this test that were killed
        (their process gone) before they could remove their own."""
        r = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True)
        for line in r.stdout.splitlines():
            m = re.match(r"(zsplit(\d+)-[12])\b", line)
            if m and not os.path.exists("/proc/" + m.group(2)):
                subprocess.run(["ip", "netns", "del", m.group(1)], capture_output=True)

    def make(self):
        for name in ("h1", "h2"):
            self._ip("netns", "add", self.ns[name])
            self.made.append(self.ns[name])
        self._ip("-n", self.ns["h1"], "link", "add", self.dev["h1"], "type", "veth", "peer", "name",
                 self.dev["h2"], "netns", self.ns["h2"])
        for name in ("h1", "h2"):
            self._ip("-n", self.ns[name], "addr", "add", ADDRS[name] + "/24", "dev", self.dev[name])
            self._ip("-n", self.ns[name], "link", "set", "lo", "up")
        self.link(True)

    def link(self, up):
        for name in ("h1", "h2"):
            self._ip("-n", self.ns[name], "link", "set", self.dev[name], "up" if up else "down")

    def remove(self):
        # Removing a namespace removes its end of the pair, and the pair
        # with it.
        for ns in reversed(self.made):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.made = []

    def enter(self, name):
        """Moves the calling thread into the host's namespace: the sockets
        it opens and the programs it starts are there."""
        with open("/var/run/netns/" + self.ns[name]) as f:
            if _libc.setns(f.fileno(), CLONE_NEWNET) != 0:
                e = ctypes.get_errno()
                raise OSError(e, "setns %s: %s" % (self.ns[name], os.strerror(e)))

    def run_in(self, name, fn, *args):
        """fn(*args) on a thread of its own in the host's namespace."""
        out = {}

        def body():
            try:
                self.enter(name)
                out["value"] = fn(*args)
            except BaseException as e:  # handed to the caller
                out["error"] = e

        t = threading.Thread(target=body)
        t.start()
        t.join()
        if "error" in out:
            raise out["error"]
        return out["value"]


class Writer(fo.Writer):
    """The failover test's writer, its requests sent from a namespace."""

    def __init__(self, split, side, *args):
        self.split, self.side = split, side
        super().__init__(*args)

    def _run(self):
        self.split.enter(self.side)
        super()._run()


def reaches(split, name, addr, port):
    """Whether a connection from the host's namespace to addr:port opens."""

    def dial():
        try:
            socket.create_connection((addr, port), 2).close()
            return True
        except OSError:
            return False

    return split.run_in(name, dial)


# How long a host may take to master alone after the cut, from the hosts'
# own settings. Its last session to the other side ends first: a QUIC one
# (the hosts' own link) once nothing came for the transport's silence limit
# (30 s), a dialled TCP one (the fallback when a QUIC dial fails) after four
# unanswered heartbeats (3 s idle and 8 s wait each, then 3 s more), an
# accepted TCP one after 30 s without a frame. The online check (every
# second) then ends the round of elections still running, which may wait
# for a vote asked of each other member in turn (30 s each) and a catch-up's
# question (10 s), and the host takes every cluster. Twice that, for a
# loaded machine.
QUIC_SILENCE = 30
TCP_HEARTBEAT = 3 * 5 + 8 * 4
TCP_GUARD = 30
CHECK_EVERY = 1
VOTE_WAIT = 30
ROUND_SEQ_WAIT = 10


def alone_limit(count):
    session = max(QUIC_SILENCE, TCP_HEARTBEAT, TCP_GUARD)
    return 2 * (session + CHECK_EVERY + (count - 1) * VOTE_WAIT + ROUND_SEQ_WAIT)


# The namespace each host runs in: a third host shares H2's side (and its
# address, on a port of its own), so that the link cuts {H1} from {H2, H3}.
SIDE = {"h1": "h1", "h2": "h2", "h3": "h2"}


def run_seed(root, split, host_bin, node_bin, seed, rounds, seconds, count=2):
    """count hosts: 2, or 3 with H3 beside H2, where only H1 is sure to
    master during a split (see the top), so only A's writes are awaited."""
    rng = random.Random(seed)
    hosts = ["h1", "h2", "h3"][:count]
    procs = {}
    writers = []
    try:
        ports = {n: demo.free_port() for n in hosts}
        ids = {n: split.run_in(SIDE[n], th.netid_of, host_bin, root, n, ports[n]) for n in hosts}
        nodes = {"imService": True, "clusterNodes": [ids[n] for n in hosts]}
        for name in hosts:
            with open(os.path.join(root, name, "conf", "nodeEntry.json"), "w") as f:
                json.dump({"%s:%d" % (ADDRS[SIDE[o]], ports[o]): "" for o in hosts if o != name}, f)
        for name in hosts:
            procs[name] = split.run_in(SIDE[name], th.start_host, host_bin, root, name, ports[name],
                                       dict(nodes, ip=ADDRS[SIDE[name]]), 1)
        for name in hosts:
            procs[name].wait_for(lambda l: l == "messaging service registered", 120)
        th.agreed(*(procs[n] for n in hosts))
        procs["a"] = split.run_in("h1", demo.start_node, node_bin, root, "a", ports["h1"], [], ADDRS["h1"])
        procs["b"] = split.run_in("h2", demo.start_node, node_bin, root, "b", ports["h2"], [], ADDRS["h2"])
        ida, aport = split.run_in("h1", demo.online, procs["a"])
        idb, bport = split.run_in("h2", demo.online, procs["b"])
        recipients = split.run_in("h1", fo.identities, aport, 20)
        sa = split.run_in("h1", fo.identities, aport, 1)[0]
        sb = split.run_in("h2", fo.identities, bport, 1)[0]
        tag = "sp%d%s" % (seed, "" if count == 2 else "x%d" % count)
        writers = [Writer(split, "h1", tag + "-a", aport, ida["nodeid"], sa, recipients, rng),
                   Writer(split, "h2", tag + "-b", bport, idb["nodeid"], sb, recipients, rng)]
        # The writers of the sides that master during a split.
        mastering = writers if count == 2 else writers[:1]
        for w in writers:
            w.go.set()
        for w in writers:
            w.wait_acked(3, 120)
        say("seed %d: %s agree; A and B write" % (seed, ", ".join("%s %s" % (n.upper(), ids[n]) for n in hosts)))
        for k in range(rounds):
            writers[k % 2].wait_acked(rng.randint(1, 8), 120)
            marks = {}
            for name in hosts:
                procs[name].drain()
                marks[name] = len(procs[name].seen)
            acked_before = [w.count() for w in writers]
            split.link(False)
            assert not reaches(split, "h1", ADDRS["h2"], ports["h2"]), "the split left H2 reachable"
            cut = time.time()
            for name in ("h1", "h2") if count == 2 else ("h1",):
                fo.alone(procs[name], marks[name], alone_limit(count))
                say("round %d: %s masters alone %.1f s after the cut" % (k, name.upper(), time.time() - cut))
            for w in mastering:
                w.wait_acked(3, 120)
            time.sleep(seconds)
            acked_split = [w.count() for w in writers]
            say("round %d: split after %s answered texts; %s master alone and answered %s by the heal" %
                (k, acked_before, "both sides" if count == 2 else "H1's side", acked_split))
            split.link(True)
            assert reaches(split, "h1", ADDRS["h2"], ports["h2"]), "the heal left H2 unreachable"
            th.agreed(*(procs[n] for n in hosts))
            for w in writers:
                w.wait_acked(2, 180)
            say("round %d: healed, the hosts agree again" % k)
        for w in writers:
            w.stop()
        fo.settled(root, 120, hosts)
    finally:
        for w in writers:
            w.stopped.set()
        for name in ["a", "b"] + hosts[::-1]:
            if name in procs:
                procs[name].stop()
    fo.check_logs(root, seed, writers, hosts)


def main():
    args = [a for a in sys.argv[1:] if a != "--demo"]
    demo.DEMO = len(args) != len(sys.argv) - 1
    th.demo.DEMO = fo.demo.DEMO = demo.DEMO
    host_bin, node_bin = (os.path.abspath(p) for p in args)
    # A stop by signal still runs the clean-up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    Split.remove_stale()
    seeds = [int(s) for s in os.environ.get("ZELB_SPLIT_SEEDS", "1").split(",") if s]
    rounds = int(os.environ.get("ZELB_SPLIT_ROUNDS", "2"))
    seconds = float(os.environ.get("ZELB_SPLIT_SECONDS", "5"))
    counts = [int(s) for s in os.environ.get("ZELB_SPLIT_HOSTS", "2").split(",") if s]
    assert all(c in (2, 3) for c in counts), "ZELB_SPLIT_HOSTS: 2 or 3 hosts"
    for seed in seeds:
        for count in counts:
            split = Split()
            with temp_root("cluster_partition_", "ZELB_SPLIT_KEEP") as root:
                try:
                    try:
                        split.make()
                    except OSError as e:
                        print("skipped: no network namespaces can be made here (%s)" % e)
                        sys.exit(SKIP)
                    run_seed(root, split, host_bin, node_bin, seed, rounds, seconds, count)
                finally:
                    split.remove()
    print("ok")


if __name__ == "__main__":
    main()
