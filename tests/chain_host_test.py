"""Chain hosts on loopback: a host holding 250 blocks, two more that join it
and reach its height and hash, a fourth started late that catches up by its
start download in batches of 100, and one killed with SIGKILL and started
again, which restores its snapshot, loads its stored blocks and follows the
same chain.

Usage: chain_host_test.py <chain_host> <zelb_chain_test>
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from line_process import Proc  # noqa: E402

BLOCKS = 250


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def make_data(test_binary, root):
    env = dict(os.environ, ZELB_CHAIN_HOST_DATA=root, ZELB_CHAIN_HOST_BLOCKS=str(BLOCKS))
    subprocess.run([test_binary, "--gtest_filter=ChainHostData.*"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(root, "expected.txt")) as f:
        height, digest = f.read().split()
    return int(height), digest


class Host(Proc):
    def __init__(self, binary, root, name, entries, extra=None):
        conf = os.path.join(root, name)
        os.makedirs(conf, exist_ok=True)
        settings = {"conf": conf, "pwd": "chain pwd " + name, "imPwd": "net pwd " + name,
                    "areaName": "chainloop", "ip": "127.0.0.1", "tcpPort": free_port(),
                    "genesisFile": os.path.join(root, "genesis.bin"), "entryPeers": entries}
        settings.update(extra or {})
        path = os.path.join(root, name + ".json")
        with open(path, "w") as f:
            json.dump(settings, f)
        self.args = [binary, "-c", path]
        self.root = root
        super().__init__(name, self.args, root, os.path.join(root, name + ".log"))
        self.port = settings["tcpPort"]
        self.wait_for(lambda l: l.startswith("netid "), 60)

    def reaches(self, height, digest, limit):
        self.wait_for(lambda l: l == "height %d hash %s" % (height, digest), limit)

    def count(self, pattern):
        self.drain()
        return sum(1 for l in self.seen if re.search(pattern, l))


def main():
    host_bin, test_bin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    root = tempfile.mkdtemp(prefix="chain-hosts-")
    height, digest = make_data(test_bin, root)
    hosts = []
    try:
        a = Host(host_bin, root, "a", [], {"importFile": os.path.join(root, "blocks.bin")})
        hosts.append(a)
        a.wait_for(lambda l: l == "imported %d of %d" % (BLOCKS, BLOCKS), 120)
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
        print("chain hosts: height %d hash %s on every host" % (height, digest))
    finally:
        for h in hosts:
            h.stop()


if __name__ == "__main__":
    main()
