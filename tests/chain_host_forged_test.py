"""A chain host fed doctored blocks before the real chain, on loopback.

Its import file starts with two doctored copies of block 2: one naming a
witness whose address prefix is a line of its own ("height 999999 ..."
between newlines), one with a later time under the real hash. Both are
refused; the real chain imports after them. The host keeps only heads that
hash to the key they are stored under (read by the test binary, not the
host), a second host syncing from it reaches the same height and hash, and
neither the forged line nor any other control byte reaches the first
host's standard output.

Usage: chain_host_forged_test.py <chain_host> <zelb_chain_test>
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chain_host_test import Host, data_step, main_store  # noqa: E402
from temp_root import temp_root  # noqa: E402

BLOCKS = 60
FORGED_LINE = "height 999999 hash 0badc0de (forged by a peer)"
AREA = {"areaName": "chainforged"}


def control_bytes(line):
    return [c for c in line if (ord(c) < 0x20 and c != "\t") or ord(c) == 0x7f]


def clean_output(host):
    """The doctored witness was logged, escaped: its line is no line of the
    host's, and no control byte reached its output."""
    host.drain()
    assert any(("\\x0a" + FORGED_LINE) in l for l in host.seen), "the doctored block was not logged"
    assert not any(l.startswith("height 999999") for l in host.seen), "a peer wrote a line of the host's output"
    bad = [l for l in host.seen if control_bytes(l)]
    assert not bad, "control bytes on the output: %r" % bad[:3]


def stored_heads(test_bin, root, name):
    """The number of heads of a stopped host's main store; the step fails
    when one of them does not hash to its key."""
    out = os.path.join(root, name + "-heads.txt")
    data_step(test_bin, "ChecksAStoreWhenAsked",
              {"ZELB_CHAIN_HOST_CHECK": main_store(root, name), "ZELB_CHAIN_HOST_CHECK_OUT": out})
    with open(out) as f:
        return int(f.read())


def run(root):
    host_bin, test_bin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    since = time.time()
    data_step(test_bin, "WritesAGenesisAndBlocksWhenAsked",
              {"ZELB_CHAIN_HOST_DATA": root, "ZELB_CHAIN_HOST_BLOCKS": str(BLOCKS)})
    with open(os.path.join(root, "expected.txt")) as f:
        height, digest = f.read().split()
    height = int(height)
    data_step(test_bin, "ForgesBlocksWhenAsked",
              {"ZELB_CHAIN_HOST_FORGE": root, "ZELB_CHAIN_HOST_FORGE_PREFIX": "\n" + FORGED_LINE + "\n"})
    hosts = []
    try:
        a = Host(host_bin, root, "a", [], dict(AREA, importFile=os.path.join(root, "forged.bin")))
        hosts.append(a)
        a.wait_for(lambda l: l == "imported %d of %d" % (BLOCKS, BLOCKS + 2), 120)
        a.reaches(height, digest, 60)
        clean_output(a)
        b = Host(host_bin, root, "b", ["127.0.0.1:%d" % a.port], AREA)
        hosts.append(b)
        b.reaches(height, digest, 180)
        b.stop()
        a.stop()
        clean_output(a)
        stored = stored_heads(test_bin, root, "a")
        assert stored >= BLOCKS + 1, "only %d heads stored" % stored
        stored_heads(test_bin, root, "b")
        print("forged heads: refused, %d stored heads hash to their keys, a second host synced to height %d "
              "(%.0f s)" % (stored, height, time.time() - since))
    finally:
        for h in hosts:
            h.stop()


if __name__ == "__main__":
    with temp_root("chain-forged-") as root:
        run(root)
