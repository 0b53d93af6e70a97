"""A chain host flooded by one neighbour on loopback: 10,000 new-block
messages repeating the blocks the host already holds, sent as fast as the
neighbour can, leave the host's thread count and resident memory within
small bounds; the neighbour's height and block questions, asked all through
the flood and a few seconds after it, are answered within seconds; the
host stays on its height and hash.

Usage: chain_host_flood_test.py <chain_host> <zelb_chain_test>
"""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chain_host_test import Host, data_step  # noqa: E402

BLOCKS = 60
FLOOD = 10000
# Seconds the neighbour keeps asking after its last send.
HOLD = 5
# Above the host's figures before the flood. Unbounded, a flood of 10,000
# took it from 33 threads to 9,900 and from 134 to 4,520 MB; bounded it
# grows by 40 to 110 MB, of which the overlay's reading alone keeps about
# 40 MB (seen with a flood of a message nobody handles).
MORE_THREADS = 40
MORE_RSS_KB = 256 * 1024
SLOWEST_ANSWER = 3.0
FLOOD_LIMIT = 90


def status(pid):
    """Threads and VmRSS (kB) of the process."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Threads", "VmRSS"):
                out[key] = int(value.split()[0])
    return out["Threads"], out["VmRSS"]


def flood(test_bin, root, host, blocks):
    """Runs the flooding neighbour to its end, sampling the host meanwhile:
    its peak thread count and resident memory, and the neighbour's
    report."""
    report = os.path.join(root, "flood.json")
    env = dict(os.environ, ZELB_CHAIN_HOST_FLOOD="127.0.0.1:%d" % host.port, ZELB_CHAIN_HOST_AREA="chainloop",
               ZELB_CHAIN_HOST_FLOOD_BLOCKS=blocks, ZELB_CHAIN_HOST_FLOOD_COUNT=str(FLOOD),
               ZELB_CHAIN_HOST_FLOOD_HOLD=str(HOLD), ZELB_CHAIN_HOST_CHECK_OUT=report)
    with open(os.path.join(root, "flooder.log"), "w") as log:
        peer = subprocess.Popen([test_bin, "--gtest_filter=ChainHostData.FloodsAHostWhenAsked"], env=env,
                                stdout=log, stderr=subprocess.STDOUT)
        peak_threads, peak_rss = status(host.proc.pid)
        end = time.time() + FLOOD_LIMIT
        while peer.poll() is None:
            if time.time() > end:
                peer.kill()
                peer.wait()
                raise AssertionError("the flooding neighbour did not end within %ds" % FLOOD_LIMIT)
            threads, rss = status(host.proc.pid)
            peak_threads, peak_rss = max(peak_threads, threads), max(peak_rss, rss)
            time.sleep(0.05)
    assert peer.returncode == 0, "the flooding neighbour failed (flooder.log)"
    with open(report) as f:
        return peak_threads, peak_rss, json.load(f)


def run(root):
    host_bin, test_bin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    data_step(test_bin, "WritesAGenesisAndBlocksWhenAsked",
              {"ZELB_CHAIN_HOST_DATA": root, "ZELB_CHAIN_HOST_BLOCKS": str(BLOCKS)})
    with open(os.path.join(root, "expected.txt")) as f:
        height, digest = f.read().split()
    height = int(height)
    blocks = os.path.join(root, "blocks.bin")
    host = Host(host_bin, root, "a", [], {"importFile": blocks})
    try:
        host.wait_for(lambda l: l == "imported %d of %d" % (BLOCKS, BLOCKS), 120)
        host.reaches(height, digest, 60)
        time.sleep(2)
        threads, rss = status(host.proc.pid)
        since = time.time()
        peak_threads, peak_rss, r = flood(test_bin, root, host, blocks)
        print("flood: %d blocks sent in %.2f s; host threads %d -> %d at most, VmRSS %d -> %d MB at most; "
              "%d of %d questions answered, the slowest in %.2f s (%.0f s)" %
              (r["sent"], r["sendSeconds"], threads, peak_threads, rss // 1024, peak_rss // 1024, r["answered"],
               r["asked"], r["slowest"], time.time() - since))
        assert r["sent"] == FLOOD, r
        assert r["asked"] >= 4 and r["answered"] == r["asked"], r
        assert r["slowest"] <= SLOWEST_ANSWER, r
        assert r["heights"] and all(h == height for h in r["heights"]), r
        assert peak_threads <= threads + MORE_THREADS, (threads, peak_threads)
        assert peak_rss <= rss + MORE_RSS_KB, (rss, peak_rss)
        assert host.last_height() == "height %d hash %s" % (height, digest), host.last_height()
        assert host.proc.poll() is None, "the host ended"
    finally:
        host.stop()


def main():
    # Freed memory held back by the address sanitizer (256 MB by default)
    # would count as the host's: little is held, so its memory is what it
    # keeps. So would the sanitizer's stacks for use-after-return checks,
    # several MB for each pool thread a slow machine starts (+190 MB for 19
    # threads on two loaded cores, where a build without it grows by none).
    os.environ["ASAN_OPTIONS"] = ":".join(
        o for o in (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8", "detect_stack_use_after_return=0") if o)
    # Removed however the run ends, the processes stopped by then.
    with tempfile.TemporaryDirectory(prefix="chain-flood-", ignore_cleanup_errors=True) as root:
        run(root)


if __name__ == "__main__":
    main()
