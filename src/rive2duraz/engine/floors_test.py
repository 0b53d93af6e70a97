#!/usr/bin/env python3
"""The engine's floors, checked on its includes.

From the bottom: the connections (net/), the engine's core records, the
engine, the sessions, the transports, the proxy dial. A file includes only
engine headers of its own floor or below; net/ includes nothing of the
engine outside net/, and only net/ includes the socket, QUIC and TLS
libraries. Tests and test helpers above net/ may include any floor.

Usage: floors_test.py <the engine's source folder>
"""

import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "scripts"))
import floors  # noqa: E402

FLOORS = [
    ("core", {"packet", "log", "log_queue", "frame", "guard", "result_slot", "link", "send_queue", "session",
              "session_store", "router", "auth", "listen_ports", "protos/packet.pb"}),
    ("engine", {"engine"}),
    ("sessions", {"overlay_session", "tcp_client", "tcp_server_conn", "quic_session", "ws_session"}),
    ("transports", {"transport_steps", "tcp_transport", "quic_transport", "ws_transport"}),
    ("proxy dial", {"dial_proxy"}),
]
# Header-only test helpers of the engine that include nothing of it, so
# the connections' own tests may use them.
NET_TEST_HELPERS = {"rive2duraz/engine/testing/eventually.h"}
NET_ONLY = re.compile(r"(boost/asio|boost/beast|ngtcp2/|gnutls/|openssl/)")
ENGINE = "rive2duraz/engine/"


def floor_of(rel):
    """The floor index of an engine file (path under the engine folder)."""
    if rel.startswith("net/"):
        return 0
    for i, (_, names) in enumerate(FLOORS, start=1):
        if floors.stem(rel) in names:
            return i
    return None


def is_test(rel):
    return rel.endswith("_test.cpp") or rel.startswith(("testing/", "fuzz/", "net/testing/"))


def check(root):
    faults = []
    src = pathlib.Path(root).resolve().parents[1]
    files = [(rel[len(ENGINE):], incs) for rel, incs in floors.walk(src, ENGINE)]
    if not files:
        return [f"no sources under {root}"]
    for rel, includes in files:
        in_net = rel.startswith("net/")
        test = is_test(rel)
        own = floor_of(rel)
        if own is None and not test:
            faults.append(f"{rel}: on no floor; add it to FLOORS")
            continue
        for inc, name in includes:
            if (NET_ONLY.match(inc[1:-1]) or NET_ONLY.match(name)) and not in_net:
                faults.append(f"{rel}: includes {inc}; only net/ uses that library")
            if not floors.in_project(src, name):
                continue
            inc = floors.named(inc, name)
            if in_net:
                if name.startswith(ENGINE + "net/") or name.startswith("utils/"):
                    continue
                if test and name in NET_TEST_HELPERS:
                    continue
                faults.append(f"{rel}: includes {inc}; net/ includes nothing above it")
                continue
            if test or not name.startswith(ENGINE):
                continue
            target = floor_of(name[len(ENGINE):])
            if target is None:
                faults.append(f"{rel}: includes {inc}, which is on no floor")
            elif target > own:
                faults.append(f"{rel}: includes {inc} from a higher floor")
    return faults


if __name__ == "__main__":
    sys.exit(floors.main(check, __doc__, "engine floors hold"))
