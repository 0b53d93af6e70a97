#!/usr/bin/env python3
"""Three overlay host processes on loopback: two super nodes with listeners
(the second joins the first through its entry file) and an app node behind
the first. The super nodes must know each other, the proxy must know both,
the app node must converge through its proxy, the super nodes must converge
with each other, and all must stop cleanly on SIGINT. Usage: overlay_host_test.py [--demo] <overlay_host binary>; with
--demo each node's address and neighbours are printed."""
import json
import os
import signal
import socket
import sys
import time

from line_process import Proc
from temp_root import temp_root


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Host(Proc):
    def __init__(self, binary, root, name, settings, entries=None):
        conf = os.path.join(root, name)
        os.makedirs(conf)
        if entries:
            with open(os.path.join(conf, "nodeEntry.json"), "w") as f:
                json.dump({e: "" for e in entries}, f)
        settings = dict(settings, conf=conf, pwd="host pwd " + name, imPwd="net pwd " + name, areaName="loopnet")
        path = os.path.join(root, name + ".json")
        with open(path, "w") as f:
            json.dump(settings, f)
        super().__init__(name, [binary, "-c", path], None, os.path.join(root, name + ".log"))

    def stop(self):
        return super().stop(signal.SIGINT)


def peers_at_least(n):
    return lambda l: l.startswith("peers ") and int(l.split()[2]) >= n


def run(root):
    demo = "--demo" in sys.argv[1:]
    binary = [a for a in sys.argv[1:] if a != "--demo"][0]
    port_a = free_port()
    hosts = []
    try:
        a = Host(binary, root, "a", {"tcpPort": port_a})
        hosts.append(a)
        netid_a = a.wait_for(lambda l: l.startswith("netid "), 60).split()[1]
        b = Host(binary, root, "b", {"tcpPort": free_port()}, entries=["127.0.0.1:%d" % port_a])
        c = Host(binary, root, "c", {"remoteAddr": "127.0.0.1:%d" % port_a})
        hosts += [b, c]
        netid_b = b.wait_for(lambda l: l.startswith("netid "), 60).split()[1]
        netid_c = c.wait_for(lambda l: l.startswith("netid "), 60).split()[1]
        assert len({netid_a, netid_b, netid_c}) == 3
        # The app node converges in its first pass through its proxy, which
        # it files as its neighbour (the filing may come just after).
        c.wait_for(lambda l: l.startswith("converged "), 60)
        c.wait_for(lambda l: (l.startswith(("converged ", "peers "))) and netid_a in l, 60)
        # The second super node found the first through its entry file.
        line = b.wait_for(peers_at_least(1), 60)
        assert netid_a in line, line
        line = a.wait_for(lambda l: peers_at_least(2)(l) and netid_b in l and netid_c in l, 60)
        # The super nodes converge too, each with the other as a neighbour.
        line = a.wait_for(lambda l: l.startswith("converged ") and netid_b in l, 90)
        line = b.wait_for(lambda l: l.startswith("converged ") and netid_a in l, 90)
        if demo:
            for h, netid in ((a, netid_a), (b, netid_b), (c, netid_c)):
                last = [l for l in h.seen if l.startswith(("peers ", "converged "))][-1]
                print("node %s (%s): neighbours %s" % (h.name, netid, last.split()[-1]))
            print("nodes a and b converged with each other; node c converged through its proxy a")
    finally:
        codes = [h.stop() for h in hosts]
    assert codes == [0] * len(hosts), codes
    for h in hosts:
        assert "stopped" in h.seen or h.wait_for(lambda l: l == "stopped", 5)
    print("ok")


def main():
    with temp_root("overlay_host_test_") as root:
        run(root)


if __name__ == "__main__":
    main()
