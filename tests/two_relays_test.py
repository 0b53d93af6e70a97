#!/usr/bin/env python3
"""A request across two relays between four overlay host processes on
loopback: super nodes A and B (B joins A through its entry file), app node
C behind A and app node D behind B. C probes D: the request goes C, A, B,
D and the answer, D's id, comes back the same way. Each app node has a
session with its proxy alone, so both super nodes relay; every table is
filled by discovery. Usage: two_relays_test.py <overlay_host binary>"""
import sys

from overlay_host_test import Host, free_port, peers_at_least
from temp_root import temp_root


def netid(host):
    words = host.wait_for(lambda l: l.startswith("netid "), 30).split()
    return words[1], int(words[3])


def run(root, binary):
    hosts = []
    try:
        a = Host(binary, root, "a", {"tcpPort": free_port()})
        hosts.append(a)
        id_a, port_a = netid(a)
        b = Host(binary, root, "b", {"tcpPort": free_port()}, entries=["127.0.0.1:%d" % port_a])
        hosts.append(b)
        id_b, port_b = netid(b)
        # The super nodes know each other before the app nodes join.
        a.wait_for(lambda l: peers_at_least(1)(l) and id_b in l, 30)
        b.wait_for(lambda l: peers_at_least(1)(l) and id_a in l, 30)
        d = Host(binary, root, "d", {"remoteAddr": "127.0.0.1:%d" % port_b})
        hosts.append(d)
        id_d, _ = netid(d)
        d.wait_for(lambda l: l.startswith(("converged ", "peers ")) and id_b in l, 30)
        c = Host(binary, root, "c", {"remoteAddr": "127.0.0.1:%d" % port_a, "probeTo": id_d, "probeProxy": id_b})
        hosts.append(c)
        id_c, _ = netid(c)
        assert len({id_a, id_b, id_c, id_d}) == 4
        line = c.wait_for(lambda l: l.startswith("probe answer "), 40)
        assert line == "probe answer " + id_d, line
        # Neither app node knows the other: the request and its answer were
        # relayed by both super nodes.
        for h, other in ((c, id_d), (d, id_c)):
            h.drain()
            for l in h.seen:
                if l.startswith(("peers ", "converged ")):
                    assert other not in l, (h.name, l)
    finally:
        # The app nodes first, so neither spends its stop redialling.
        codes = [h.stop() for h in reversed(hosts)]
    assert codes == [0] * len(hosts), codes
    print("ok")


def main():
    binary = sys.argv[1]
    with temp_root("two_relays_test_") as root:
        run(root, binary)


if __name__ == "__main__":
    main()
