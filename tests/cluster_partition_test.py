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

A run has a mode: how the split is cut, and over what the hosts talk.
"link" sets the link down (both ends see it gone, a send to the other side
fails at once). "silent" leaves the link up and drops, with nftables rules
in each namespace's input hook, every packet that comes over the veth pair:
the packets vanish and no sender is told; the heal deletes the rules. A
"tcp-" mode drops, from the start, every UDP packet between the test's
addresses, so that the hosts' QUIC dials fail and they talk over TCP, whose
sessions end on their own timers (a dialled one on its heartbeat, which a
write stuck behind a full send buffer must not hold up). The run fails
unless the drop rule met packets (the hosts tried QUIC) and each two hosts
hold an established TCP connection, at the start and after each heal.

Only the test's own namespaces are addressed (their loopback and the veth
pair's addresses). Without the right to make namespaces the test skips
(exit code 77); without nft (or with an nft that cannot make a table in the
namespace) the modes that need it are skipped with a message saying so,
the others run, and the test then exits 77, never passing as if they had
run. The namespaces are named with the test's process id and removed
however the run ends.

Seeds: ZELB_SPLIT_SEEDS (default "1"); modes run for each seed, with their
split rounds: ZELB_SPLIT_MODES (default "link:2,tcp-silent:1", of "link",
"silent", "tcp-link" and "tcp-silent", each with ":rounds" or without, for
two rounds: a second split soon after the first heal); ZELB_SPLIT_ROUNDS,
when set, gives every mode that many rounds; seconds each split lasts once
a side masters alone: ZELB_SPLIT_SECONDS (default 5); hosts:
ZELB_SPLIT_HOSTS (default "2"; "2,3" runs each seed and mode with two
hosts, then with three).

Usage: cluster_partition_test.py [--demo] <overlay_host binary> <zelbnode binary>"""
import ctypes
import json
import os
import random
import re
import shutil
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

    def link_up(self, name):
        """Whether the host's end of the pair is up and has its carrier."""
        r = subprocess.run(["ip", "-n", self.ns[name], "-o", "link", "show", self.dev[name]], capture_output=True,
                           text=True)
        m = re.search(r"<([^>]*)>", r.stdout)
        return r.returncode == 0 and m is not None and {"UP", "LOWER_UP"} <= set(m.group(1).split(","))

    def nft(self, name, script):
        """Runs an nft script in the host's namespace; its output."""
        r = subprocess.run(["ip", "netns", "exec", self.ns[name], "nft", "-f", "-"], input=script,
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise OSError("nft in %s: %s" % (self.ns[name], r.stderr.strip()))
        return r.stdout

    def filters(self):
        """A table of this test in each namespace: a chain for the UDP drop
        of the TCP modes ("noudp") and one for the silent cut, both on the
        input hook (a packet dropped on output would fail the sender's
        send)."""
        for name in ("h1", "h2"):
            self.nft(name, "add table inet zsplit\n"
                     "add chain inet zsplit noudp { type filter hook input priority 0; policy accept; }\n"
                     "add chain inet zsplit cut { type filter hook input priority 1; policy accept; }\n")

    def force_tcp(self):
        addrs = ", ".join(sorted(ADDRS.values()))
        for name in ("h1", "h2"):
            self.nft(name, "add rule inet zsplit noudp ip saddr { %s } ip daddr { %s } meta l4proto udp counter drop\n"
                     % (addrs, addrs))

    def udp_dropped(self):
        """UDP packets between the test's addresses dropped so far."""
        out = "".join(self.nft(name, "list chain inet zsplit noudp\n") for name in ("h1", "h2"))
        return sum(int(n) for n in re.findall(r"counter packets (\d+)", out))

    def silent(self, cut):
        """Drops whatever comes over the pair (cut), or deletes the rules."""
        for name in ("h1", "h2"):
            self.nft(name, 'add rule inet zsplit cut iifname "%s" counter drop\n' % self.dev[name] if cut else
                     "flush chain inet zsplit cut\n")

    def cut(self, mode, split):
        if mode.endswith("silent"):
            self.silent(split)
        else:
            self.link(not split)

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


def dial_error(split, name, addr, port):
    """The error of a connection from the host's namespace to addr:port,
    None if it opens."""

    def dial():
        try:
            socket.create_connection((addr, port), 2).close()
            return None
        except OSError as e:
            return e

    return split.run_in(name, dial)


def reaches(split, name, addr, port):
    return dial_error(split, name, addr, port) is None


def tcp_links(split, procs, hosts, ports):
    """The pairs of hosts without an established TCP connection between
    them: one of a host's process whose peer is the other's listener."""
    held = set()
    for ns in set(SIDE[n] for n in hosts):
        r = subprocess.run(["ip", "netns", "exec", split.ns[ns], "ss", "-tnpH", "state", "established"],
                           capture_output=True, text=True)
        assert r.returncode == 0, "ss in %s: %s" % (split.ns[ns], r.stderr.strip())
        for line in r.stdout.splitlines():
            words = line.split()
            pids = {int(p) for p in re.findall(r"pid=(\d+)", line)}
            if len(words) < 4:
                continue
            peer = words[3]
            for x in hosts:
                for y in hosts:
                    if x != y and procs[x].proc.pid in pids and peer == "%s:%d" % (ADDRS[SIDE[y]], ports[y]):
                        held.add(frozenset((x, y)))
    return [(x, y) for i, x in enumerate(hosts) for y in hosts[i + 1:] if frozenset((x, y)) not in held]


def over_tcp(split, procs, hosts, ports, when):
    """Fails unless the hosts of a TCP mode talk over TCP: QUIC was tried
    (its packets dropped) and each two hosts hold a TCP connection."""
    dropped = split.udp_dropped()
    assert dropped > 0, "%s: no UDP packet between the hosts was dropped: the rule met no QUIC dial" % when
    end = time.time() + 30
    while True:
        missing = tcp_links(split, procs, hosts, ports)
        if not missing:
            break
        assert time.time() < end, "%s: no TCP connection between %s" % (when, missing)
        time.sleep(0.5)
    say("%s: the hosts talk over TCP (%d UDP packets between them dropped)" % (when, dropped))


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


def run_seed(root, split, host_bin, node_bin, seed, rounds, seconds, count=2, mode="link"):
    """count hosts: 2, or 3 with H3 beside H2, where only H1 is sure to
    master during a split (see the top), so only A's writes are awaited;
    mode: one of MODES (see the top)."""
    rng = random.Random(seed)
    tcp = mode.startswith("tcp-")
    if mode != "link":
        split.filters()
    if tcp:
        split.force_tcp()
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
        if tcp:
            over_tcp(split, procs, hosts, ports, "seed %d %s, the start" % (seed, mode))
        procs["a"] = split.run_in("h1", demo.start_node, node_bin, root, "a", ports["h1"], [], ADDRS["h1"])
        procs["b"] = split.run_in("h2", demo.start_node, node_bin, root, "b", ports["h2"], [], ADDRS["h2"])
        ida, aport = split.run_in("h1", demo.online, procs["a"])
        idb, bport = split.run_in("h2", demo.online, procs["b"])
        recipients = split.run_in("h1", fo.identities, aport, 20)
        sa = split.run_in("h1", fo.identities, aport, 1)[0]
        sb = split.run_in("h2", fo.identities, bport, 1)[0]
        tag = "sp%d%s%s" % (seed, "" if count == 2 else "x%d" % count, "" if mode == "link" else "-" + mode)
        writers = [Writer(split, "h1", tag + "-a", aport, ida["nodeid"], sa, recipients, rng),
                   Writer(split, "h2", tag + "-b", bport, idb["nodeid"], sb, recipients, rng)]
        # The writers of the sides that master during a split.
        mastering = writers if count == 2 else writers[:1]
        for w in writers:
            w.go.set()
        for w in writers:
            w.wait_acked(3, 120)
        say("seed %d %s: %s agree; A and B write" % (seed, mode, ", ".join("%s %s" % (n.upper(), ids[n]) for n in hosts)))
        for k in range(rounds):
            writers[k % 2].wait_acked(rng.randint(1, 8), 120)
            marks = {}
            for name in hosts:
                procs[name].drain()
                marks[name] = len(procs[name].seen)
            acked_before = [w.count() for w in writers]
            split.cut(mode, True)
            err = dial_error(split, "h1", ADDRS["h2"], ports["h2"])
            assert err is not None, "the split left H2 reachable"
            if mode.endswith("silent"):
                # Nothing tells the sender: its dial times out, the link up.
                assert isinstance(err, TimeoutError), "the silent split failed a dial: %s" % err
                assert split.link_up("h1") and split.link_up("h2"), "the silent split set the link down"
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
            split.cut(mode, False)
            assert reaches(split, "h1", ADDRS["h2"], ports["h2"]), "the heal left H2 unreachable"
            th.agreed(*(procs[n] for n in hosts))
            if tcp:
                over_tcp(split, procs, hosts, ports, "round %d, the heal" % k)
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


MODES = ("link", "silent", "tcp-link", "tcp-silent")


def modes_of(text, rounds):
    """[(mode, rounds)] of ZELB_SPLIT_MODES; rounds, when set, for all."""
    out = []
    for item in (i for i in text.split(",") if i):
        mode, _, n = item.partition(":")
        assert mode in MODES, "ZELB_SPLIT_MODES: %r is none of %s" % (mode, ", ".join(MODES))
        out.append((mode, rounds if rounds is not None else int(n or 2)))
    return out


def nft_missing(split):
    """Why the split cannot use nftables, None if it can."""
    if shutil.which("nft") is None:
        return "no nft program (the nftables package)"
    try:
        split.nft("h1", "add table inet zprobe\ndelete table inet zprobe\n")
    except OSError as e:
        return str(e)
    return None


def main():
    args = [a for a in sys.argv[1:] if a != "--demo"]
    demo.DEMO = len(args) != len(sys.argv) - 1
    th.demo.DEMO = fo.demo.DEMO = demo.DEMO
    host_bin, node_bin = (os.path.abspath(p) for p in args)
    # A stop by signal still runs the clean-up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    Split.remove_stale()
    seeds = [int(s) for s in os.environ.get("ZELB_SPLIT_SEEDS", "1").split(",") if s]
    rounds = os.environ.get("ZELB_SPLIT_ROUNDS")
    modes = modes_of(os.environ.get("ZELB_SPLIT_MODES", "link:2,tcp-silent:1"), int(rounds) if rounds else None)
    seconds = float(os.environ.get("ZELB_SPLIT_SECONDS", "5"))
    counts = [int(s) for s in os.environ.get("ZELB_SPLIT_HOSTS", "2").split(",") if s]
    assert all(c in (2, 3) for c in counts), "ZELB_SPLIT_HOSTS: 2 or 3 hosts"
    skipped = []
    for seed in seeds:
        for count in counts:
            for mode, n in modes:
                split = Split()
                with temp_root("cluster_partition_", "ZELB_SPLIT_KEEP") as root:
                    try:
                        try:
                            split.make()
                        except OSError as e:
                            print("skipped: no network namespaces can be made here (%s)" % e)
                            sys.exit(SKIP)
                        why = nft_missing(split) if mode != "link" else None
                        if why:
                            print("skipped: mode %s of seed %d, %d hosts: it needs nftables: %s" %
                                  (mode, seed, count, why), flush=True)
                            skipped.append(mode)
                            continue
                        start = time.time()
                        run_seed(root, split, host_bin, node_bin, seed, n, seconds, count, mode)
                        say("seed %d, %d hosts, mode %s, %d rounds: %.0f s" % (seed, count, mode, n,
                                                                             time.time() - start))
                    finally:
                        split.remove()
    if skipped:
        print("skipped: the modes %s did not run (no nftables); every other run passed" %
              ", ".join(sorted(set(skipped))))
        sys.exit(SKIP)
    print("ok")


if __name__ == "__main__":
    main()
