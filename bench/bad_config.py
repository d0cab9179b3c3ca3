#!/usr/bin/env python3
"""What a gantrel with a bad configuration does to the OPC UA server before it gives up: for each
case (a bad node list, a bad certificate or key, a busy -port) it runs gantrel once against the
test peer and reports its exit status and the TCP connections, secure channels and sessions it
opened on the peer (the peer's GET /opened, before and after). Under a restart policy every
start repeats them; a PLC has few session slots.

Each binary given runs every case against the same peer, one after the other, so that a build
before a change and one after it compare in one run.

Usage: bench/bad_config.py [--timeout S] [GANTREL ...]
GANTREL defaults to $GANTREL_BIN, else build/bench/src/gantrel. A gantrel still running after
--timeout seconds (default 20) is stopped and reported as "running". Every process is stopped at
the end.
"""

import argparse
import os
import socket
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402

GOOD = "- nodeName: ns=1;s=Double\n  metricName: dbl\n"

# (name, node list text) of the node list cases; each is a mistake an operator makes.
NODE_LISTS = [
    ("invalid metricName", "- nodeName: ns=1;s=Double\n  metricName: bad-name\n"),
    ("duplicate metricName", GOOD + "- nodeName: ns=1;s=Int32\n  metricName: dbl\n"),
    ("missing metricName", GOOD + "- nodeName: ns=1;s=Int32\n"),
    ('extractBit: "3"', GOOD + '- nodeName: ns=1;s=UInt16\n  metricName: w\n  extractBit: "3"\n'),
    ("node id ns=1,s=...", "- nodeName: ns=1,s=Double\n  metricName: dbl\n"),
    ("misspelled key nodename", GOOD + "- nodename: ns=1;s=Int32\n  metricName: i32\n"),
]


def cases(tmp, peer):
    """(name, gantrel options without -endpoint) of every case."""
    out = []
    for i, (name, text) in enumerate(NODE_LISTS):
        path = os.path.join(tmp, "nodes%d.yaml" % i)
        with open(path, "w") as f:
            f.write(text)
        out.append(("node list: " + name, ["-config", path]))

    good = os.path.join(tmp, "good.yaml")
    with open(good, "w") as f:
        f.write(GOOD)
    cert, key = harness.make_cert(os.path.join(tmp, "pki"), der=True)
    _, other_key = harness.make_cert(os.path.join(tmp, "pki"), name="other", der=True)
    not_cert = os.path.join(tmp, "not-a-cert.der")
    with open(not_cert, "wb") as f:
        f.write(b"not a certificate\n")
    secure = ["-config", good, "-security-policy", "Basic256Sha256",
              "-security-mode", "SignAndEncrypt"]
    out += [
        ("certificate: no -servcert", secure + ["-cert", cert, "-key", key]),
        ("certificate: -servcert missing file",
         secure + ["-cert", cert, "-key", key, "-servcert", os.path.join(tmp, "nothing.der")]),
        ("certificate: -cert not a certificate",
         secure + ["-cert", not_cert, "-key", key, "-servcert", peer.server_cert]),
        ("certificate: -key of another certificate",
         secure + ["-cert", cert, "-key", other_key, "-servcert", peer.server_cert]),
    ]
    out.append(("busy -port", ["-config", good]))
    return out


def busy_port():
    """A socket listening on all interfaces (IPv6 and IPv4 where it can), and its port."""
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
    except OSError:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("", 0))
    s.listen(1)
    return s, s.getsockname()[1]


def run_case(binary, peer, args, port, timeout):
    """(exit status or "running", {kind: opened}, last log line) of one gantrel run."""
    before = peer.opened()
    g = harness.Gantrel(["-endpoint", peer.endpoint, "-port", str(port)] + args,
                        binary=binary).start()
    try:
        status = g.wait(timeout)
    except AssertionError:  # still running at the deadline; wait() has stopped it
        status = "running"
    finally:
        g.stop()
    after = peer.opened()
    lines = g.lines()
    return status, {k: after[k] - before[k] for k in after}, lines[-1][20:] if lines else ""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--timeout", type=float, default=20.0)
    ap.add_argument("gantrel", nargs="*", default=[os.environ.get("GANTREL_BIN") or os.path.join(
        HERE, "..", "build", "bench", "src", "gantrel")])
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="gantrel-bad-config-") as tmp, \
            harness.Peer() as peer:
        listener, taken = busy_port()
        with listener:
            for binary in a.gantrel:
                print("gantrel: %s" % binary)
                print("%-42s %7s %5s %8s %8s  %s" % ("case", "status", "conns", "channels",
                                                    "sessions", "last log line"))
                for name, args in cases(tmp, peer):
                    port = taken if name == "busy -port" else harness.free_port()
                    status, opened, last = run_case(binary, peer, args, port, a.timeout)
                    print("%-42s %7s %5d %8d %8d  %s" % (name, status, opened["connections"],
                                                        opened["channels"], opened["sessions"],
                                                        last[:100]))
                print()


if __name__ == "__main__":
    main()
