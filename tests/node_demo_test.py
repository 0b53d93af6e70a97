#!/usr/bin/env python3
"""A node's requests end to end on loopback: a host H (super node running the
messaging service, the proxy of the two nodes) and node programs A and B,
each from its own configuration file. A websocket client joins B; through
A's HTTP interface a new identity S uploads its profile, asks B's identity R
for friendship, sends R a text, creates a group with R and sends it a text.
H stores and answers the profile upload, the private sends, the group
creation and the group text, so every answer is checked; what reaches B's
websocket is printed (H does not deliver yet). All three stop on SIGTERM.

Usage: node_demo_test.py [--demo] <overlay_host binary> <zelbnode binary>;
with --demo each step's answer is printed."""
import base64
import json
import os
import queue
import shutil
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

from line_process import Proc

DEMO = False
AREA = "demonet"
# What the network side still lacks before anything reaches B: the proxy
# registers B's device (7201) but does not forward it to the service (7202).
FIRST_MISSING = "the proxy forwarding B's device registration (7201) to the messaging service (7202)"


def say(text):
    if DEMO:
        print(text, flush=True)


B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58decode(text):
    n = 0
    for c in text:
        n = n * 58 + B58.index(c)
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return b"\0" * (len(text) - len(text.lstrip("1"))) + raw


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def write_private(path, record):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(record, f)


class WsClient:
    """A minimal websocket client: text messages in, text messages out."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise AssertionError("websocket upgrade: connection closed")
            head += chunk
        status = head.split(b"\r\n", 1)[0]
        assert b" 101 " in status, status
        self.sock.settimeout(None)
        self.messages = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _read(self):
        try:
            while True:
                b0, b1 = self._exact(2)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack(">H", self._exact(2))[0]
                elif n == 127:
                    n = struct.unpack(">Q", self._exact(8))[0]
                mask = self._exact(4) if b1 & 0x80 else None
                payload = self._exact(n)
                if mask:
                    payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
                if b0 & 0x0F == 1:
                    self.messages.put(payload.decode())
                elif b0 & 0x0F == 8:
                    return
        except (EOFError, OSError):
            return

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        head = bytes([0x81])
        if len(data) < 126:
            head += bytes([0x80 | len(data)])
        elif len(data) < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", len(data))
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
        self.sock.sendall(head + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(data)))

    def next(self, limit):
        try:
            return self.messages.get(timeout=limit)
        except queue.Empty:
            return None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def post(port, path, body, limit=60):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=json.dumps(body).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=limit) as r:
            return r.status, json.loads(r.read().decode())
    except urllib.error.HTTPError as e:
        text = e.read().decode()
        try:
            return e.code, json.loads(text)
        except ValueError:
            return e.code, text


def short(answer):
    text = json.dumps(answer)
    return text if len(text) <= 300 else text[:300] + "..."


def start_node(binary, root, name, proxy_port):
    home = os.path.join(root, name)
    os.makedirs(home)
    port = free_port()
    path = os.path.join(home, "node.json")
    write_private(path, {"conf": os.path.join(home, "conf"), "addrPre": "ZELB", "pwd": "key pwd " + name,
                         "imPwd": "net pwd " + name, "remoteAddr": "127.0.0.1:%d" % proxy_port, "areaName": AREA,
                         "port": port, "listenAddress": "127.0.0.1"})
    assert os.stat(path).st_mode & 0o777 == 0o600
    return Proc(name, [binary, "-c", path], home, os.path.join(root, name + ".log"))


def online(node, limit=60):
    """The node's identity, and its HTTP port once the interface answers."""
    identity = json.loads(node.wait_for(lambda l: l.startswith("identity "), limit)[len("identity "):])
    port = int(node.wait_for(lambda l: l.strip().isdigit(), limit).strip())
    end = time.time() + limit
    while True:
        try:
            post(port, "/GetUserinfo", {"addrNet": ""}, 10)
            break
        except OSError:
            if time.time() > end:
                raise
            time.sleep(0.2)
    return identity, port


def logged_again(proc, text, before, limit=10):
    """Waits until proc has printed text more than before times: H logs a
    store before it answers, so its line may still be on the way."""
    end = time.time() + limit
    while True:
        proc.drain()
        if len([l for l in proc.seen if text in l]) > before:
            return
        assert time.time() < end, "%s: not logged: %s" % (proc.name, text)
        time.sleep(0.2)


def sender_keys(s):
    return {"nodeID": s["nodeID"], "priKey": s["priKey"], "pubKey": s["pubKey"], "curPub": s["curKey"],
            "changePri": s["changePri"]}


def main():
    global DEMO
    args = [a for a in sys.argv[1:] if a != "--demo"]
    DEMO = len(args) != len(sys.argv) - 1
    host_bin, node_bin = (os.path.abspath(p) for p in args)
    root = tempfile.mkdtemp(prefix="node_demo_")
    procs = []
    ws = None
    try:
        # H: super node of the area with the messaging service.
        hport = free_port()
        hhome = os.path.join(root, "h")
        os.makedirs(hhome)
        hconf = os.path.join(root, "h.json")
        write_private(hconf, {"conf": os.path.join(hhome, "conf"), "pwd": "key pwd h", "imPwd": "net pwd h",
                              "areaName": AREA, "tcpPort": hport, "imService": True})
        h = Proc("h", [host_bin, "-c", hconf], hhome, os.path.join(root, "h.log"))
        procs.append(h)
        hport = int(h.wait_for(lambda l: l.startswith("netid "), 60).split()[3])
        # A lone super node never converges, and the service binds its ids
        # only then: a second super node, E, joins H through its entry file.
        ehome = os.path.join(root, "e")
        os.makedirs(os.path.join(ehome, "conf"))
        with open(os.path.join(ehome, "conf", "nodeEntry.json"), "w") as f:
            json.dump({"127.0.0.1:%d" % hport: ""}, f)
        econf = os.path.join(root, "e.json")
        write_private(econf, {"conf": os.path.join(ehome, "conf"), "pwd": "key pwd e", "imPwd": "net pwd e",
                              "areaName": AREA, "tcpPort": free_port()})
        e = Proc("e", [host_bin, "-c", econf], ehome, os.path.join(root, "e.log"))
        procs.append(e)
        h.wait_for(lambda l: l == "messaging service registered", 120)
        say("H: super node on 127.0.0.1:%d with the messaging service" % hport)

        a = start_node(node_bin, root, "a", hport)
        procs.append(a)
        b = start_node(node_bin, root, "b", hport)
        procs.append(b)
        ida, aport = online(a)
        idb, bport = online(b)
        # Both joined H: it lists them among its peers.
        h.wait_for(lambda l: l.startswith("peers ") and ida["nodeid"] in l and idb["nodeid"] in l, 60)
        say("A: node %s, HTTP on 127.0.0.1:%d" % (ida["nodeid"], aport))
        say("B: node %s, HTTP on 127.0.0.1:%d" % (idb["nodeid"], bport))
        say("A and B are online behind H")

        # 1. S, a new identity made on A; R, B's own identity.
        status, made = post(aport, "/CreateKeyStore", {"count": 1})
        assert status == 200 and made["code"] == 200 and len(made["data"]) == 1, made
        s = made["data"][0]
        assert s["nodeID"] not in (ida["nodeid"], idb["nodeid"]), s["nodeID"]
        r = idb
        say("1. /CreateKeyStore on A -> code %d, S = %s" % (made["code"], s["nodeID"]))
        say("   R = B's own identity %s" % r["nodeid"])
        status, up = post(aport, "/UpdateUserInfo", {"nodeID": s["nodeID"], "priKey": s["priKey"],
                                                     "data": {"nic": "S", "version": "1", "pubKey": s["curKey"],
                                                              "pubCurve": s["pubKey"]}})
        say("   /UpdateUserInfo (S's profile) -> %d %s" % (status, short(up)))
        assert status == 200 and up["code"] == 200, up

        # 2. A websocket client on B, then S's friend request to R.
        ws = WsClient(bport)
        ws.send(json.dumps({"method": "Foo", "nodeID": r["nodeid"], "param": ""}))
        reply = ws.next(10)
        assert reply is not None and json.loads(reply) == {"method": "Foo", "code": -1, "msg": "invalid method"}, reply
        say("2. websocket client joined B (method Foo -> %s)" % reply)
        friend = dict(sender_keys(s), toPuk=r["curpub"], data={"nic": "S", "remark": "hello R", "cId": r["nodeid"]})
        status, added = post(aport, "/AddFriend", friend)
        say("   /AddFriend S -> R -> %d %s" % (status, short(added)))
        assert status == 200 and added["code"] == 200, added
        say("   R cannot accept it: no route gives a node its own private key")

        # 3. A private text S -> R; H stores the send (706) and answers it.
        h.drain()
        stored = "consumer 706: stored %s -> %s" % (s["nodeID"], r["nodeid"])
        taken = len([l for l in h.seen if stored in l])
        status, sent = post(aport, "/SendMsg", dict(sender_keys(s), msg="hello from S", toId=r["nodeid"],
                                                    toPuk=r["curpub"]))
        say("3. /SendMsg S -> R -> %d %s" % (status, short(sent)))
        assert status == 200 and sent["code"] == 200, sent
        logged_again(h, stored, taken)
        say("   H's messaging handler stored the send")

        # 4. A group of S and R, and a group text.
        group = dict(sender_keys(s), name="S and R",
                     mems=[{"id": s["nodeID"], "status": 0, "name": "S", "cur_puk": s["curKey"]},
                           {"id": r["nodeid"], "status": 0, "name": "R", "cur_puk": r["curpub"]}])
        status, created = post(aport, "/CreateGroup", group)
        say("4. /CreateGroup S with S, R -> %d %s" % (status, short(created)))
        assert status == 200 and created["code"] == 200, created
        gid = created["data"]["group_id"]
        assert gid, created
        h.drain()
        stored = "consumer 8194: stored group text 1 of %s" % gid
        taken = len([l for l in h.seen if stored in l])
        status, gsent = post(aport, "/SendGroupMsg", dict(sender_keys(s), msg="hello group", toId=gid))
        say("   /SendGroupMsg S -> group %s -> %d %s" % (gid, status, short(gsent)))
        assert status == 200 and gsent["code"] == 200, gsent
        logged_again(h, stored, taken)
        say("   H stored the group text as the group's first")

        # 5. What reached B's websocket.
        arrived = []
        end = time.time() + 5
        while time.time() < end:
            m = ws.next(max(0.1, end - time.time()))
            if m is not None:
                arrived.append(m)
        say("5. arrived at B's websocket:")
        # B's own results come back on its websocket too (its profile upload
        # at start); a delivery names its sender S.
        names_s = (s["nodeID"], base64.b64encode(b58decode(s["nodeID"])).decode())
        delivered = [m for m in arrived if any(n in m for n in names_s)]
        for m in arrived:
            say("   %s %s" % ("from S:" if m in delivered else "B's own result:", short(m)))
        if not delivered:
            say("   not delivered yet: " + FIRST_MISSING)
    finally:
        if ws:
            ws.close()
        codes = [p.stop() for p in reversed(procs)]
    assert codes == [0] * len(procs), codes
    for p in procs:
        want = "stopped" if p.name in ("h", "e") else "server shutdown"
        assert want in p.seen, (p.name, p.seen[-5:])
    say("all stopped")
    shutil.rmtree(root, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
