#!/usr/bin/env python3
"""Private texts sent several at a time reach the receiving websocket once
each, end to end on loopback: a host H (super node running the messaging
service, the proxy of both nodes) and node programs A and B, as in
node_demo_test.py. A new identity S made on A uploads its profile; a
websocket client joins B, whose identity is R. In each of three rounds S
sends R 200 texts through A's HTTP interface, 4 at a time, and every one of
them must reach B's websocket exactly once: H pushes each text to B in a
bundle, and a text B has answered for must not come again in a later one.
All stop on SIGTERM.

Usage: node_texts_test.py <overlay_host binary> <zelbnode binary>"""
import concurrent.futures
import os
import sys
import time

import node_demo_test as demo
from temp_root import temp_root

ROUNDS = 3
TEXTS = 200
AT_ONCE = 4
# What may still be on its way once every text has arrived: a second copy
# came within 10 ms of the first when texts were pushed twice.
SETTLE = 3.0


def round_of(n, aport, pb, ws, s, r, seen):
    """Sends round n's texts and counts in seen how often each text sent so
    far reached the websocket, until this round's have all come and a
    while has passed."""
    texts = ["round %d text %03d" % (n, i) for i in range(TEXTS)]
    seen.update({t: 0 for t in texts})

    def send(text):
        start = time.time()
        status, sent = demo.post(aport, "/SendMsg", dict(demo.sender_keys(s), msg=text, toId=r["nodeid"],
                                                         toPuk=r["curpub"]))
        # The time taken only tells a refusal at once from a wait run out.
        assert status == 200 and sent["code"] == 200, (text, status, sent, "after %.1f s" % (time.time() - start))

    with concurrent.futures.ThreadPoolExecutor(max_workers=AT_ONCE) as pool:
        for f in [pool.submit(send, t) for t in texts]:
            f.result()
    end = time.time() + 120
    last = None
    while True:
        now = time.time()
        if last is None and now > end:
            break
        if last is not None and now > last + SETTLE:
            break
        frame = ws.next(0.2)
        if frame is None:
            continue
        for t in demo.texts_of(pb, frame, s["nodeID"]):
            if t in seen:
                seen[t] += 1
        if last is None and all(seen[t] for t in texts):
            last = time.time()


def warnings_of(procs, last=30):
    """The last warning and error lines of each process, but the call
    timings: a send refused under load says why only in these logs, which
    the run folder takes with it."""
    for p in procs:
        try:
            with open(p.out) as f:
                lines = [l.rstrip("\n") for l in f if ("[E]" in l or "[W]" in l) and "ttl.h" not in l]
        except OSError:
            continue
        print("--- %s: last %d of %d warnings and errors" % (p.name, min(last, len(lines)), len(lines)),
              file=sys.stderr)
        for l in lines[-last:]:
            print(l[:400], file=sys.stderr)


def run(root):
    host_bin, node_bin = (os.path.abspath(p) for p in sys.argv[1:3])
    procs = []
    ws = None
    try:
        h, hport = demo.start_host(host_bin, root, procs)
        _, _, (ida, aport), (idb, bport) = demo.start_nodes(node_bin, root, procs, hport, hport)
        h.wait_for(lambda l: l.startswith("peers ") and ida["nodeid"] in l and idb["nodeid"] in l, 60)

        s = demo.new_sender(aport)
        r = idb
        ws = demo.WsClient(bport)
        pb = demo.proto_modules(root)

        seen = {}
        for n in range(1, ROUNDS + 1):
            round_of(n, aport, pb, ws, s, r, seen)
            missing = sorted(t for t, c in seen.items() if c == 0)
            twice = sorted("%s (%d)" % (t, c) for t, c in seen.items() if c > 1)
            assert not missing and not twice, "round %d: %d missing %s, %d more than once %s" % (
                n, len(missing), missing[:5], len(twice), twice[:5])
            print("round %d: %d texts, each once" % (n, TEXTS), flush=True)
    except BaseException:
        warnings_of(procs)
        raise
    finally:
        demo.stop_all(procs, ws)
    print("ok")


def main():
    with temp_root("node_texts_", "ZELB_TEXTS_KEEP") as root:
        run(root)


if __name__ == "__main__":
    main()
