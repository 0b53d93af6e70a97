#!/usr/bin/env python3
"""A master of the messaging cluster killed with acknowledged entries the
member may not hold yet: super nodes H1 and H2 on loopback in one cluster
("clusterNodes" [H1, H2]), node A behind H1 and node B behind H2, each with a
sender identity that sends private texts to twenty recipients (so that the
clusters of both masters are written) while the hosts run.

Each kill round, from a seeded random moment of the writes, SIGKILLs one host
(H1 and H2 in turn): its client's writes stop being answered, the other
host takes its clusters over and goes on taking the other client's writes,
then the killed host starts again and the two agree on every cluster's
master again. In the round of the frozen member the other host is first
stopped (SIGSTOP) until the master sees it gone and masters every cluster
alone; the master takes writes, is killed, and the frozen host, let go,
takes every cluster in the same round number as the dead one did: two
histories of one round.

Once the logs have settled (the re-forwarded requests taken again) and the
hosts are stopped, both hosts' cluster logs ("logData/db-*") hold the same
entries, read from the block files. The texts are sealed for their
recipients, so a request is known in the log by its body hash and its
sending node: no cluster holds a request more often than it was routed
there (a request goes to two clusters, the sender's and the recipient's,
and twice to one cluster that is both), and each client has at least as
many requests in the log as it got answers for, and at most as many as it
sent.

Seeds: ZELB_FAILOVER_SEEDS (default "1"); kill rounds per seed:
ZELB_FAILOVER_ROUNDS (default 2, the second one freezing the member).

Usage: cluster_failover_test.py [--demo] <overlay_host binary> <zelbnode binary>"""
import base64
import json
import os
import random
import re
import signal
import sys
import threading
import time

import node_demo_test as demo
import two_hosts_test as th
from two_hosts_test import say
from record_fields import fields
from temp_root import temp_root


def log_data(entry):
    """Field 4 (Data) of an encoded Log record: the request's JSON."""
    try:
        return next((v for number, kind, v in fields(entry) if number == 4 and kind == 2), b"")
    except ValueError:
        return b""


def requests(entries):
    """{(vid, body hash): sender text of the head} of the private sends
    (706) in {vid: {seq: entry}}, and the entries of a hash held once too
    often in one cluster. A send is routed to the sender's cluster and to
    the recipient's, so when both are one cluster it holds the send twice:
    two copies are right in a cluster that is the send's only one."""
    out, seqs = {}, {}
    for vid, recs in entries.items():
        for seq, entry in sorted(recs.items()):
            try:
                d = json.loads(log_data(entry))
            except ValueError:
                continue
            body, head = d.get("body") or {}, d.get("head") or {}
            if body.get("m_id") != 706:
                continue
            key = (vid, body.get("hash"))
            seqs.setdefault(key, []).append(seq)
            out[key] = head.get("s_id")
    where = {}
    for vid, h in seqs:
        where.setdefault(h, set()).add(vid)
    twice = []
    for (vid, h), at in seqs.items():
        allowed = 2 if where[h] == {vid} else 1
        twice.extend((vid, seq) for seq in at[allowed:])
    return out, sorted(twice)


B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def id_text(s_id):
    """The Base58 text of an address the heads carry in Base64 (each leading
    zero byte a "1", as node ids are written)."""
    raw = base64.b64decode(s_id or "")
    n = int.from_bytes(raw, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(raw) - len(raw.lstrip(b"\0"))) + out


def settled(root, limit, hosts=("h1", "h2")):
    """The hosts' logs, once they are equal and stay so for two looks (the
    re-forwarded requests of a reconciliation are taken after it)."""
    end = time.time() + limit
    last = None
    while True:
        logs = [th.log_entries(os.path.join(root, h)) for h in hosts]
        l1 = logs[0]
        same = all(l == l1 for l in logs)
        if same and l1 == last:
            return
        last = l1 if same else None
        if time.time() > end:
            return
        time.sleep(2)


class Writer:
    """Sends private texts through a node's HTTP interface, one after
    another, and keeps which were answered."""

    def __init__(self, tag, port, node, sender, recipients, rng):
        # node: the sending node's identity text, which the log's heads name.
        self.tag, self.port, self.node, self.sender, self.recipients = tag, port, node, sender, recipients
        self.rng = random.Random(rng.random())
        self.acked, self.tried = [], []
        self.lock = threading.Lock()
        self.go = threading.Event()
        self.stopped = threading.Event()
        self.n = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.is_set():
            if not self.go.wait(0.1):
                continue
            self.n += 1
            text = "%s-%d" % (self.tag, self.n)
            r = self.rng.choice(self.recipients)
            with self.lock:
                self.tried.append(text)
            try:
                status, sent = demo.post(self.port, "/SendMsg", dict(demo.sender_keys(self.sender), msg=text,
                                                                      toId=r["nodeID"], toPuk=r["curKey"]), 15)
                ok = status == 200 and sent.get("code") == 200
            except (OSError, ValueError):
                ok = False
            if ok:
                with self.lock:
                    self.acked.append(text)
            time.sleep(0.05 if ok else 0.2)

    def count(self):
        with self.lock:
            return len(self.acked)

    def wait_acked(self, more, limit):
        start = self.count()
        end = time.time() + limit
        while self.count() < start + more:
            assert time.time() < end, "%s: %d of %d more texts answered" % (self.tag, self.count() - start, more)
            time.sleep(0.05)

    def stop(self):
        self.stopped.set()
        self.thread.join(30)


def identities(port, count):
    # Each identity's keys are stretched, about a second of a core each
    # here: the node's share of a loaded machine's cores takes longer.
    status, made = demo.post(port, "/CreateKeyStore", {"count": count}, 60 + 10 * count)
    assert status == 200 and made["code"] == 200, made
    return made["data"]


def alone(proc, mark, limit):
    """Waits until the host, after mark in its lines, masters every cluster."""
    end = time.time() + limit
    while True:
        proc.drain()
        if any(re.match(r"cluster nodes \d+ clusters 1000 master 1000 round ", l) for l in proc.seen[mark:]):
            return
        assert time.time() < end, "%s did not master every cluster alone" % proc.name
        time.sleep(0.2)


def check_logs(root, seed, writers, hosts=("h1", "h2")):
    """Once the hosts are stopped: every host's log holds the same entries,
    no cluster holds a request too often, and each writer has at least as many
    requests in the log as it got answers for and at most as many as it
    sent."""
    l1 = th.log_entries(os.path.join(root, hosts[0]))
    assert l1, "seed %d: no cluster log" % seed
    for h in hosts[1:]:
        l2 = th.log_entries(os.path.join(root, h))
        assert l1 == l2, "seed %d: the logs of %s and %s differ in clusters %s" % (seed, hosts[0], h, sorted(
            v for v in set(l1) | set(l2) if l1.get(v) != l2.get(v)))
    reqs, twice = requests(l1)
    assert not twice, "seed %d: requests held too often in one cluster at %s" % (seed, twice[:20])
    clusters = {}
    for (vid, h), sender in reqs.items():
        clusters.setdefault((h, sender), set()).add(vid)
    # A request the killed host took for one of its two clusters only was
    # never answered.
    lonely = [h for (h, _), vids in clusters.items() if len(vids) != 2]
    for w in writers:
        held = sum(1 for (_, sender) in clusters if id_text(sender) == w.node)
        assert len(w.acked) <= held <= len(w.tried), "seed %d: %s got %d answers, sent %d, the log holds %d" % (
            seed, w.tag, len(w.acked), len(w.tried), held)
        say("seed %d: %s got %d answers of %d sends; the log holds %d of them" %
            (seed, w.tag, len(w.acked), len(w.tried), held))
    say("seed %d: the logs hold the same %d entries; %d requests in one of their two clusters only" %
        (seed, sum(len(v) for v in l1.values()), len(lonely)))


def run_seed(root, host_bin, node_bin, seed, rounds):
    rng = random.Random(seed)
    procs = {}
    writers = []
    try:
        p1, p2 = demo.free_port(), demo.free_port()
        id1 = th.netid_of(host_bin, root, "h1", p1)
        id2 = th.netid_of(host_bin, root, "h2", p2)
        ports = {"h1": p1, "h2": p2}
        nodes = {"imService": True, "clusterNodes": [id1, id2]}
        with open(os.path.join(root, "h2", "conf", "nodeEntry.json"), "w") as f:
            json.dump({"127.0.0.1:%d" % p1: ""}, f)
        with open(os.path.join(root, "h1", "conf", "nodeEntry.json"), "w") as f:
            json.dump({"127.0.0.1:%d" % p2: ""}, f)
        runs = {"h1": 1, "h2": 1}
        for name in ("h1", "h2"):
            procs[name] = th.start_host(host_bin, root, name, ports[name], nodes, runs[name])
        for name in ("h1", "h2"):
            procs[name].wait_for(lambda l: l == "messaging service registered", 120)
        th.agreed(procs["h1"], procs["h2"])
        procs["a"] = demo.start_node(node_bin, root, "a", p1, [])
        procs["b"] = demo.start_node(node_bin, root, "b", p2, [])
        ida, aport = demo.online(procs["a"])
        idb, bport = demo.online(procs["b"])
        recipients = identities(aport, 20)
        sa, sb = identities(aport, 1)[0], identities(bport, 1)[0]
        writers = [Writer("fo%d-a" % seed, aport, ida["nodeid"], sa, recipients, rng),
                   Writer("fo%d-b" % seed, bport, idb["nodeid"], sb, recipients, rng)]
        for w in writers:
            w.go.set()
        for w in writers:
            w.wait_acked(3, 120)
        say("seed %d: H1 %s and H2 %s agree; A and B write" % (seed, id1, id2))
        for k in range(rounds):
            victim, other = ("h1", "h2") if k % 2 == 0 else ("h2", "h1")
            freeze = k % 2 == 1
            if freeze:
                # The other host frozen: the victim masters every cluster
                # alone and takes writes the frozen host cannot get.
                procs[victim].drain()
                mark = len(procs[victim].seen)
                procs[other].proc.send_signal(signal.SIGSTOP)
                alone(procs[victim], mark, 180)
                victim_writer = writers[0 if victim == "h1" else 1]
                victim_writer.wait_acked(3, 60)
            else:
                # A seeded moment of the writes.
                writers[0].wait_acked(rng.randint(1, 8), 120)
            procs[victim].drain()
            acked_before = [w.count() for w in writers]
            procs[victim].proc.send_signal(signal.SIGKILL)
            procs[victim].proc.wait()
            procs[victim].stop()
            if freeze:
                procs[other].proc.send_signal(signal.SIGCONT)
            procs[other].drain()
            mark = len(procs[other].seen)
            alone(procs[other], mark, 180)
            survivor = writers[1 if victim == "h1" else 0]
            survivor.wait_acked(3, 120)
            say("round %d: %s killed after %s answered texts%s; %s took over and took more" %
                (k, victim.upper(), acked_before, " (the other frozen)" if freeze else "", other.upper()))
            runs[victim] += 1
            procs[victim] = th.start_host(host_bin, root, victim, ports[victim], nodes, runs[victim])
            procs[victim].wait_for(lambda l: l == "messaging service registered", 120)
            th.agreed(procs["h1"], procs["h2"])
            for w in writers:
                w.wait_acked(2, 180)
            say("round %d: %s back, the hosts agree again" % (k, victim.upper()))
        for w in writers:
            w.stop()
        settled(root, 120)
    finally:
        for w in writers:
            w.stopped.set()
        for name in ("a", "b", "h2", "h1"):
            if name in procs:
                p = procs[name]
                if p.proc.poll() is None:
                    try:
                        p.proc.send_signal(signal.SIGCONT)
                    except OSError:
                        pass
                    p.stop()
    check_logs(root, seed, writers)


def main():
    args = [a for a in sys.argv[1:] if a != "--demo"]
    demo.DEMO = len(args) != len(sys.argv) - 1
    th.demo.DEMO = demo.DEMO
    host_bin, node_bin = (os.path.abspath(p) for p in args)
    seeds = [int(s) for s in os.environ.get("ZELB_FAILOVER_SEEDS", "1").split(",") if s]
    rounds = int(os.environ.get("ZELB_FAILOVER_ROUNDS", "2"))
    for seed in seeds:
        with temp_root("cluster_failover_", "ZELB_FAILOVER_KEEP") as root:
            run_seed(root, host_bin, node_bin, seed, rounds)
    print("ok")


if __name__ == "__main__":
    main()
