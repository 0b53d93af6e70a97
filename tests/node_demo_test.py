#!/usr/bin/env python3
"""A node's requests end to end on loopback: a host H (super node running the
messaging service, the proxy of the two nodes) and node programs A and B,
each from its own configuration file. A websocket client joins B; through
A's HTTP interface a new identity S uploads its profile, asks B's identity R
for friendship, sends R a text, creates a group with R and sends it a text.
H logs, stores and answers the profile upload, the private sends, the group
creation and the group text, so every answer is checked, and pushes what R
receives to B: S's friend request, S's text and the group text must reach
B's websocket, their records decoded with python3-protobuf from the tree's
.proto files, and B's receipt for them must reach H. All stop on SIGTERM.

Usage: node_demo_test.py [--demo] <overlay_host binary> <zelbnode binary>;
with --demo each step's answer is printed."""
import base64
import json
import os
import queue
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

from line_process import Proc
from temp_root import temp_root

DEMO = False
AREA = "demonet"


def say(text):
    if DEMO:
        print(text, flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class SntpServer:
    """A loopback SNTP server of the test: answers every request as a
    synchronised stratum-1 server on the local clock and counts them."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.queries = 0
        threading.Thread(target=self._serve, daemon=True).start()

    @staticmethod
    def _now():
        t = time.time() + 2208988800
        return struct.pack(">II", int(t), int((t % 1) * (1 << 32)))

    def _serve(self):
        while True:
            try:
                req, peer = self.sock.recvfrom(512)
            except OSError:
                return
            if len(req) < 48:
                continue
            self.queries += 1
            now = self._now()
            # LI 0, version 4, mode 4 (server); stratum 1; the client's
            # transmit time as origin; receive and transmit times now.
            reply = bytes([0x24, 1, 4, 0xEC]) + bytes(8) + b"LOCL" + now + req[40:48] + now + now
            self.sock.sendto(reply, peer)

    def close(self):
        self.sock.close()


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
        # A message may come in fragments: a first frame, continuations
        # (opcode 0), the last one with FIN set.
        parts, opcode = [], None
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
                op = b0 & 0x0F
                if op == 8:
                    return
                if op >= 8:
                    continue
                if op != 0:
                    parts, opcode = [], op
                parts.append(payload)
                if b0 & 0x80:
                    if opcode == 1:
                        self.messages.put(b"".join(parts).decode())
                    parts, opcode = [], None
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


def is_push(frame):
    """True for a frame the node pushes rather than answers (no "method"):
    on a loaded machine the pushes of the node's own start (its profile
    upload's answer, its notices) can reach a websocket client that joined
    later, ahead of the answer it waits for."""
    try:
        j = json.loads(frame)
    except ValueError:
        return False
    return isinstance(j, dict) and "method" not in j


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


def start_node(binary, root, name, proxy_port, ntp_servers, proxy_host="127.0.0.1"):
    home = os.path.join(root, name)
    os.makedirs(home, exist_ok=True)  # a restart keeps its identity
    port = free_port()
    path = os.path.join(home, "node.json")
    if os.path.exists(path):
        os.remove(path)
    write_private(path, {"conf": os.path.join(home, "conf"), "addrPre": "ZELB", "pwd": "key pwd " + name,
                         "imPwd": "net pwd " + name, "remoteAddr": "%s:%d" % (proxy_host, proxy_port), "areaName": AREA,
                         "port": port, "listenAddress": "127.0.0.1", "ntpServers": ntp_servers})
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


def start_nodes(node_bin, root, procs, a_proxy, b_proxy, a_ntp=()):
    """Node programs A and B behind the proxies on ports a_proxy and
    b_proxy, each added to procs as it starts (A asks a_ntp for network
    time); both processes, then each one's identity and HTTP port once its
    interface answers."""
    a = start_node(node_bin, root, "a", a_proxy, list(a_ntp))
    procs.append(a)
    b = start_node(node_bin, root, "b", b_proxy, [])
    procs.append(b)
    ida, aport = online(a)
    idb, bport = online(b)
    return a, b, (ida, aport), (idb, bport)


def logged_again(proc, text, before, limit=60):
    """Waits until proc has printed text more than before times: H logs a
    store before it answers, so its line may still be on the way."""
    end = time.time() + limit
    while True:
        proc.drain()
        if len([l for l in proc.seen if text in l]) > before:
            return
        assert time.time() < end, "%s: not logged: %s" % (proc.name, text)
        time.sleep(0.2)


def proto_modules(root):
    """The project's client records as python3-protobuf classes, made by
    protoc from the .proto files of the tree."""
    out = os.path.join(root, "pb")
    os.makedirs(out, exist_ok=True)
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "zelbsdk")
    for folder, name in (("protos/go_proto", "sdk_message.proto"), ("protos_v8", "chat_message.proto")):
        subprocess.run(["protoc", "-I", os.path.join(src, folder), "--python_out", out, name], check=True)
    sys.path.insert(0, out)
    import chat_message_pb2
    import sdk_message_pb2
    return {"sdk": sdk_message_pb2, "chat": chat_message_pb2}


def body_of(pb, um):
    buf = pb["sdk"].BufferMsg()
    buf.ParseFromString(base64.b64decode(base64.b64decode(um["Content"])))
    return buf.body


def holds(text, needle):
    """Whether some string of the JSON text, Base64-decoded once or twice,
    holds needle."""
    def walk(v):
        if isinstance(v, dict):
            return any(walk(x) for x in v.values())
        if isinstance(v, list):
            return any(walk(x) for x in v)
        if isinstance(v, str):
            data = v.encode()
            for _ in range(2):
                try:
                    data = base64.b64decode(data, validate=True)
                except ValueError:
                    return False
                if needle in data:
                    return True
        return False
    return walk(json.loads(text))


def texts_of(pb, frame, sender):
    """The texts (command 10) from sender that one websocket message of B
    carries, in order."""
    out = []
    for um in json.loads(frame).get("userMessageList") or []:
        if um.get("cmd") != "10" or base64.b64decode(um["From"]).decode() != sender:
            continue
        chat = pb["chat"].ChatMsgBuffer()
        chat.ParseFromString(body_of(pb, um))
        text = pb["chat"].ContentText()
        text.ParseFromString(chat.msgContent)
        out.append(text.text)
    return out


def sender_keys(s):
    return {"nodeID": s["nodeID"], "priKey": s["priKey"], "pubKey": s["pubKey"], "curPub": s["curKey"],
            "changePri": s["changePri"]}


def start_host(host_bin, root, procs):
    """H, the area's super node with the messaging service, and E, a second
    super node that lets it converge, each added to procs as it starts;
    returns H and its port once H masters every cluster."""
    # H: super node of the area with the messaging service.
    hport = free_port()
    hhome = os.path.join(root, "h")
    os.makedirs(hhome)
    hconf = os.path.join(root, "h.json")
    write_private(hconf, {"conf": os.path.join(hhome, "conf"), "pwd": "key pwd h", "imPwd": "net pwd h",
                          "areaName": AREA, "tcpPort": hport, "imService": True, "ntpServers": []})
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
                          "areaName": AREA, "tcpPort": free_port(), "ntpServers": []})
    e = Proc("e", [host_bin, "-c", econf], ehome, os.path.join(root, "e.log"))
    procs.append(e)
    h.wait_for(lambda l: l == "messaging service registered", 120)
    # H is a messaging cluster of its own: it masters every cluster in
    # its first round, the round records in its working directory.
    h.wait_for(lambda l: l == "cluster nodes 1 clusters 1000 master 1000 round 1-1", 60)
    assert os.path.isdir(os.path.join(hhome, "logData", "round")), os.listdir(hhome)
    return h, hport


def new_sender(aport):
    """S, a new identity made on A, once its profile is uploaded."""
    status, made = post(aport, "/CreateKeyStore", {"count": 1})
    assert status == 200 and made["code"] == 200 and len(made["data"]) == 1, made
    s = made["data"][0]
    status, up = post(aport, "/UpdateUserInfo", {"nodeID": s["nodeID"], "priKey": s["priKey"],
                                                 "data": {"nic": "S", "version": "1", "pubKey": s["curKey"],
                                                          "pubCurve": s["pubKey"]}})
    assert status == 200 and up["code"] == 200, up
    return s


def stop_all(procs, ws):
    """Closes the websocket client and stops the processes, last started
    first; each must exit with 0."""
    if ws:
        ws.close()
    codes = [p.stop() for p in reversed(procs)]
    assert codes == [0] * len(procs), codes


def run(root):
    global DEMO
    args = [a for a in sys.argv[1:] if a != "--demo"]
    DEMO = len(args) != len(sys.argv) - 1
    host_bin, node_bin = (os.path.abspath(p) for p in args)
    procs = []
    ws = None
    sntp = SntpServer()
    try:
        h, hport = start_host(host_bin, root, procs)
        say("H: super node on 127.0.0.1:%d with the messaging service" % hport)

        # A takes its network time from the test's SNTP server; B keeps SNTP off.
        a, b, (ida, aport), (idb, bport) = start_nodes(node_bin, root, procs, hport, hport,
                                                       ["127.0.0.1:%d" % sntp.port])
        # Network time runs in both: its start line, and A's pass answered.
        for n in (a, b):
            n.wait_for(lambda l: l == "start sync ntp time-------------------", 10)
        a.wait_for(lambda l: l == "over sync ntp time-------------------", 30)
        assert sntp.queries >= 1, sntp.queries
        say("A and B run network time (A asked the test's SNTP server %d times)" % sntp.queries)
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
        end = time.time() + 10
        reply = ws.next(10)
        while reply is not None and is_push(reply):
            reply = ws.next(max(0.1, end - time.time()))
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
        # The signed user message names A's machine.
        line = [l for l in h.seen if stored in l][-1]
        machine = line.split(' from machine "', 1)[1].split('"', 1)[0]
        assert machine, line
        say("   H's messaging handler stored the send from machine %s" % machine)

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
        # The creation's own group message is the group's first; the text
        # follows it.
        stored = "consumer 8194: stored group text 2 of %s" % gid
        taken = len([l for l in h.seen if stored in l])
        status, gsent = post(aport, "/SendGroupMsg", dict(sender_keys(s), msg="hello group", toId=gid))
        say("   /SendGroupMsg S -> group %s -> %d %s" % (gid, status, short(gsent)))
        assert status == 200 and gsent["code"] == 200, gsent
        logged_again(h, stored, taken)
        say("   H stored the group text after the group's creation message")

        # 5. What reached B's websocket: S's friend request and text, each a
        # user message from S to R whose content is a command record.
        pb = proto_modules(root)
        want = {"11": None, "10": None}
        arrived = []
        end = time.time() + 30
        while time.time() < end and any(v is None for v in want.values()):
            m = ws.next(max(0.1, end - time.time()))
            if m is None:
                continue
            arrived.append(m)
            for um in json.loads(m).get("userMessageList") or []:
                if um.get("cmd") in want and base64.b64decode(um["From"]).decode() == s["nodeID"]:
                    want[um["cmd"]] = um
        say("5. arrived at B's websocket (%d pushes):" % len(arrived))
        for cmd, um in want.items():
            assert um is not None, "no command %s from S reached B's websocket" % cmd
            assert base64.b64decode(um["To"]).decode() == r["nodeid"], um
            buf = pb["sdk"].BufferMsg()
            buf.ParseFromString(base64.b64decode(base64.b64decode(um["Content"])))
            assert buf.cmd == cmd, buf
        friend = pb["sdk"].AddFriendMsg()
        friend.ParseFromString(body_of(pb, want["11"]))
        assert (friend.nic, friend.remark, friend.cId) == ("S", "hello R", r["nodeid"]), friend
        say("   from S to R: friend request (command 11) nic %r remark %r" % (friend.nic, friend.remark))
        chat = pb["chat"].ChatMsgBuffer()
        chat.ParseFromString(body_of(pb, want["10"]))
        text = pb["chat"].ContentText()
        text.ParseFromString(chat.msgContent)
        assert (chat.msgType, text.text) == (1, "hello from S"), (chat, text)
        say("   from S to R: text (command 10) %r" % text.text)
        # The group's conversation: its creation and its text.
        end = time.time() + 30
        def group_text(m):
            for um in json.loads(m).get("groupMessageList") or []:
                if base64.b64decode(um["From"]).decode() != s["nodeID"]:
                    continue
                buf = pb["sdk"].BufferMsg()
                buf.ParseFromString(base64.b64decode(base64.b64decode(um["Content"])))
                if buf.cmd == "10":
                    return um, buf
            return None
        found = None
        while found is None:
            found = next((g for g in map(group_text, arrived) if g), None)
            if found is None:
                m = ws.next(max(0.1, end - time.time()))
                assert m is not None or time.time() < end, "the group text did not reach B's websocket"
                if m is not None:
                    arrived.append(m)
        um, buf = found
        assert base64.b64decode(um["To"]).decode() == gid, um
        assert um["Version"] == 2, um
        chat = pb["chat"].ChatMsgBuffer()
        chat.ParseFromString(buf.body)
        text = pb["chat"].ContentText()
        text.ParseFromString(chat.msgContent)
        assert (chat.msgType, text.text) == (1, "hello group"), (chat, text)
        say("   from S to the group: text (command 10) %r, the group's message 2" % text.text)
        # B confirms what was pushed: its receipt (7090) names the messages
        # and H answers it (nothing keeps receipts there).
        b.wait_for(lambda l: "消息回执处理 messages: " in l and not l.split("messages: ", 1)[1].startswith("0 "), 60)
        taken = "consumer 7090: receipt of %s for " % r["nodeid"]
        line = h.wait_for(lambda l: taken in l and not l.split(taken, 1)[1].startswith("0 "), 60)
        say("   B's receipt for the pushed messages (7090) reached H: %s" % line.split("consumer ", 1)[1])
    finally:
        sntp.close()
        stop_all(procs, ws)
    for p in procs:
        want = "stopped" if p.name in ("h", "e") else "server shutdown"
        assert want in p.seen, (p.name, p.seen[-5:])
    say("all stopped")
    print("ok")


def main():
    with temp_root("node_demo_") as root:
        run(root)


if __name__ == "__main__":
    main()
