#!/usr/bin/env python3
"""Two hosts in one messaging cluster on loopback: super nodes H1 and H2,
both running the messaging service with "clusterNodes" [H1, H2], node A
behind H1 and node B behind H2, each from its own configuration file.

Every virtual cluster gets one master both hosts agree on (their last
cluster summaries master 1,000 clusters between them and show the same
rounds). B's pusher is whichever host its identity falls to. Through A's
HTTP interface a new identity S uploads its profile, asks B's identity R for
friendship, sends R a text, creates a group with R and sends it a text;
the friend request, the text and the group text must reach a websocket
client on B, whichever host logs them. Then H2 stops, S sends R three more
texts, H2 starts again: the new master's catch-up brings H2's logs level
and the texts reach B. After the stop both hosts' cluster logs
("logData/db-*") hold the same entries, read from the block files by this
test's own record walker.

Usage: two_hosts_test.py [--demo] <overlay_host binary> <zelbnode binary>"""
import base64
import glob
import json
import os
import re
import struct
import sys
import time

from line_process import Proc
import node_demo_test as demo
from temp_root import temp_root

AREA = demo.AREA


def say(text):
    if demo.DEMO:
        print(text, flush=True)


def host_conf(root, name, port, extra):
    home = os.path.join(root, name)
    os.makedirs(os.path.join(home, "conf"), exist_ok=True)
    path = os.path.join(root, name + ".json")
    record = {"conf": os.path.join(home, "conf"), "pwd": "key pwd " + name, "imPwd": "net pwd " + name,
              "areaName": AREA, "tcpPort": port, "ntpServers": []}
    record.update(extra)
    if os.path.exists(path):
        os.remove(path)
    demo.write_private(path, record)
    return home, path


def start_host(binary, root, name, port, extra, run):
    home, path = host_conf(root, name, port, extra)
    return Proc(name, [binary, "-c", path], home, os.path.join(root, "%s-%d.log" % (name, run)))


def netid_of(binary, root, name, port):
    """A host's node id: its key store is made on the first start and kept."""
    p = start_host(binary, root, name, port, {}, 0)
    try:
        return p.wait_for(lambda l: l.startswith("netid "), 60).split()[1]
    finally:
        assert p.stop() == 0


def summary(proc, after=1):
    """(master count, round range) of the host's last cluster summary once
    every cluster has its outcome (the first summary of a run is the
    start's, before any election); none before."""
    proc.drain()
    lines = [l for l in proc.seen if re.match(r"cluster nodes \d+ clusters 1000 master ", l)]
    if len(lines) <= after:
        return None
    words = lines[-1].split()
    return int(words[6]), words[8]


def agreed(*hosts, limit=600):
    """The hosts agree once each printed a summary since they started, their
    master counts sum to 1,000 and they know the same rounds: a host still
    waiting for announcements (a member that knows no master yet refuses the
    master's entries) masters none, so the counts alone would sum to 1,000
    before it knows the masters."""
    end = time.time() + limit
    while True:
        s = [summary(h) for h in hosts]
        if all(s) and sum(m for m, _ in s) == 1000 and len({r for _, r in s}) == 1:
            return tuple(m for m, _ in s)
        assert time.time() < end, "no agreement: %s" % " ".join(map(str, s))
        time.sleep(0.5)


def pusher_of(addr, nodes):
    """The node that pushes to addr's devices: the cluster nodes in
    ascending order of their id texts, indexed by the address text's hash
    (h = h * 65599 + code point, 64-bit wrapping) made non-negative, modulo
    their count."""
    h = 0
    for c in addr:
        h = (h * 65599 + ord(c)) & 0xFFFFFFFFFFFFFFFF
    if h >= 1 << 63:
        h = (1 << 64) - h  # the absolute value of the signed hash
    assert h < 1 << 63, "the one hash that indexes nothing"
    ordered = sorted(nodes)
    return ordered[h % len(ordered)]


def log_entries(home):
    """Every kept record of every cluster log under home, by cluster id:
    {seq: message bytes}. Plain blocks only: records are
    (u32 length | header bit, u64 seq, i64 time, u16 subject length, subject,
    [u32 header length, header], message, 8-byte checksum)."""
    out = {}
    for d in glob.glob(os.path.join(home, "logData", "db-*")):
        vid = int(os.path.basename(d)[3:])
        recs = {}
        blocks = sorted(glob.glob(os.path.join(d, "msgs", "*.blk")),
                        key=lambda p: int(os.path.basename(p).split(".")[0]))
        for blk in blocks:
            data = open(blk, "rb").read()
            assert not data.startswith(b"cmp"), "compressed block in a small log: %s" % blk
            i = 0
            while i + 22 <= len(data):
                word, seq, _ts, sl = struct.unpack_from("<IQqH", data, i)
                rl = word & 0x7FFFFFFF
                if rl < 30 or i + rl > len(data):
                    break
                j = i + 22 + sl
                if word & 0x80000000:
                    (hl,) = struct.unpack_from("<I", data, j)
                    j += 4 + hl
                msg = data[j:i + rl - 8]
                if not seq & 0xC000000000000000 and seq != 0:
                    recs[seq] = msg
                i += rl
        if recs:
            out[vid] = recs
    return out


def texts_from(pb, ws, sender, want, limit):
    """Waits until every text of want has reached the websocket from sender."""
    got = set()
    end = time.time() + limit
    while time.time() < end and got != want:
        m = ws.next(max(0.1, end - time.time()))
        if m is None:
            continue
        got.update(t for t in demo.texts_of(pb, m, sender) if t in want)
    return got


def run(root):
    args = [a for a in sys.argv[1:] if a != "--demo"]
    demo.DEMO = len(args) != len(sys.argv) - 1
    host_bin, node_bin = (os.path.abspath(p) for p in args)
    procs = []
    ws = None
    try:
        p1, p2 = demo.free_port(), demo.free_port()
        id1 = netid_of(host_bin, root, "h1", p1)
        id2 = netid_of(host_bin, root, "h2", p2)
        nodes = {"imService": True, "clusterNodes": [id1, id2]}
        # H2 finds H1 through its entry file.
        with open(os.path.join(root, "h2", "conf", "nodeEntry.json"), "w") as f:
            json.dump({"127.0.0.1:%d" % p1: ""}, f)
        h1 = start_host(host_bin, root, "h1", p1, nodes, 1)
        procs.append(h1)
        h1.wait_for(lambda l: l.startswith("netid " + id1), 60)
        h2 = start_host(host_bin, root, "h2", p2, nodes, 1)
        procs.append(h2)
        for h in (h1, h2):
            h.wait_for(lambda l: l == "messaging service registered", 120)
        m1, m2 = agreed(h1, h2)
        say("H1 %s masters %d clusters, H2 %s masters %d" % (id1, m1, id2, m2))

        a, b, (ida, aport), (idb, bport) = demo.start_nodes(node_bin, root, procs, p1, p2)
        say("A %s behind H1, B %s behind H2, pushed to by %s" %
            (ida["nodeid"], idb["nodeid"], "H1" if pusher_of(idb["nodeid"], [id1, id2]) == id1 else "H2"))

        s = demo.new_sender(aport)
        r = idb
        ws = demo.WsClient(bport)
        ws.send(json.dumps({"method": "Foo", "nodeID": r["nodeid"], "param": ""}))
        assert ws.next(10) is not None
        friend = dict(demo.sender_keys(s), toPuk=r["curpub"], data={"nic": "S", "remark": "hello R", "cId": r["nodeid"]})
        status, added = demo.post(aport, "/AddFriend", friend)
        assert status == 200 and added["code"] == 200, added
        status, sent = demo.post(aport, "/SendMsg", dict(demo.sender_keys(s), msg="hello from S", toId=r["nodeid"],
                                                         toPuk=r["curpub"]))
        assert status == 200 and sent["code"] == 200, sent
        group = dict(demo.sender_keys(s), name="S and R",
                     mems=[{"id": s["nodeID"], "status": 0, "name": "S", "cur_puk": s["curKey"]},
                           {"id": r["nodeid"], "status": 0, "name": "R", "cur_puk": r["curpub"]}])
        status, created = demo.post(aport, "/CreateGroup", group)
        assert status == 200 and created["code"] == 200, created
        gid = created["data"]["group_id"]
        status, gsent = demo.post(aport, "/SendGroupMsg", dict(demo.sender_keys(s), msg="hello group", toId=gid))
        assert status == 200 and gsent["code"] == 200, gsent
        say("S asked R for friendship, sent R a text, made a group with R and sent it a text")

        pb = demo.proto_modules(root)
        want = {"11": None, "10": None}
        group_text = None
        end = time.time() + 60
        while time.time() < end and (any(v is None for v in want.values()) or group_text is None):
            m = ws.next(max(0.1, end - time.time()))
            if m is None:
                continue
            j = json.loads(m)
            for um in j.get("userMessageList") or []:
                if um.get("cmd") in want and base64.b64decode(um["From"]).decode() == s["nodeID"]:
                    want[um["cmd"]] = um
            for um in j.get("groupMessageList") or []:
                if base64.b64decode(um["From"]).decode() == s["nodeID"] and base64.b64decode(um["To"]).decode() == gid:
                    buf = pb["sdk"].BufferMsg()
                    buf.ParseFromString(base64.b64decode(base64.b64decode(um["Content"])))
                    if buf.cmd == "10":
                        group_text = buf
        for cmd, um in want.items():
            assert um is not None, "no command %s from S reached B's websocket" % cmd
        friend = pb["sdk"].AddFriendMsg()
        friend.ParseFromString(demo.body_of(pb, want["11"]))
        assert (friend.nic, friend.remark, friend.cId) == ("S", "hello R", r["nodeid"]), friend
        chat = pb["chat"].ChatMsgBuffer()
        chat.ParseFromString(demo.body_of(pb, want["10"]))
        text = pb["chat"].ContentText()
        text.ParseFromString(chat.msgContent)
        assert (chat.msgType, text.text) == (1, "hello from S"), (chat, text)
        assert group_text is not None, "the group text did not reach B's websocket"
        chat = pb["chat"].ChatMsgBuffer()
        chat.ParseFromString(group_text.body)
        text = pb["chat"].ContentText()
        text.ParseFromString(chat.msgContent)
        assert (chat.msgType, text.text) == (1, "hello group"), (chat, text)
        say("B's websocket got the friend request, the text and the group text")

        # H2 away: H1 masters everything alone; S sends three texts.
        ws.close()
        ws = None
        assert b.stop() == 0
        procs.remove(b)
        # A summary H1 printed after H2 went away: one from before (H1 alone
        # at the start) says nothing about now.
        h1.drain()
        mark = len(h1.seen)
        assert h2.stop() == 0
        procs.remove(h2)
        end = time.time() + 120
        while not any(l.startswith("cluster nodes 2 clusters 1000 master 1000 round ") for l in h1.seen[mark:]):
            assert time.time() < end, "H1 did not master every cluster once H2 was away"
            time.sleep(0.5)
            h1.drain()
        three = {"away %d" % i for i in range(3)}
        for t in sorted(three):
            status, sent = demo.post(aport, "/SendMsg", dict(demo.sender_keys(s), msg=t, toId=r["nodeid"],
                                                             toPuk=r["curpub"]))
            assert status == 200 and sent["code"] == 200, sent
        say("H2 stopped; S sent three texts while it was away")
        # H1 prints a summary only when it changes, and may settle before H2
        # says it registered: count from before H2 starts.
        h1.drain()
        before = len([l for l in h1.seen if l.startswith("cluster nodes 2 ")])
        h2 = start_host(host_bin, root, "h2", p2, nodes, 2)
        procs.append(h2)
        h2.wait_for(lambda l: l == "messaging service registered", 120)
        h1.drain()
        end = time.time() + 600
        while len([l for l in h1.seen if l.startswith("cluster nodes 2 ")]) <= before:
            assert time.time() < end, "H1 printed no summary after H2's restart"
            time.sleep(0.5)
            h1.drain()
        m1, m2 = agreed(h1, h2, limit=max(1, end - time.time()))
        say("after H2's restart H1 masters %d clusters, H2 %d" % (m1, m2))
        b = demo.start_node(node_bin, root, "b", p2, [])
        procs.append(b)
        _, bport = demo.online(b)
        ws = demo.WsClient(bport)
        ws.send(json.dumps({"method": "Foo", "nodeID": r["nodeid"], "param": ""}))
        got = texts_from(pb, ws, s["nodeID"], three, 60)
        if got != three:
            # A member that knows no master refuses that master's entries.
            h2.drain()
            refused = [l for l in h2.seen if l.endswith(" not taken")]
            summaries = [l for l in h2.seen if l.startswith("cluster nodes 2 ")]
            raise AssertionError("texts sent while H2 was away that reached B: %s; H2 refused %d entries, last: %s; "
                                 "H2's last summary: %s" % (sorted(got), len(refused), refused[-1:], summaries[-1:]))
        say("after H2's restart the three texts reached B")
    finally:
        demo.stop_all(procs, ws)
    l1 = log_entries(os.path.join(root, "h1"))
    l2 = log_entries(os.path.join(root, "h2"))
    assert l1, "H1 holds no cluster log"
    assert l1 == l2, "the logs differ in clusters %s" % sorted(
        v for v in set(l1) | set(l2) if l1.get(v) != l2.get(v))
    say("both hosts' logs hold the same %d entries in %d clusters" % (sum(len(v) for v in l1.values()), len(l1)))
    print("ok")


def main():
    with temp_root("two_hosts_") as root:
        run(root)


if __name__ == "__main__":
    main()
