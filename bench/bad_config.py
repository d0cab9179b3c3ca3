#!/usr/bin/env python3
"""What a gantrel with a bad configuration does to the OPC UA server before it gives up: for each
case (a bad node list, a bad certificate or key, a busy -port; those of
tests/e2e/bad_config_test.py) it runs gantrel once against the test peer and reports its exit
status and the TCP connections, secure channels and sessions it opened on the peer (the peer's
GET /opened, before and after). Under a restart policy every start repeats them; a PLC has few
session slots.

Each binary given runs every case against the same peer, one after the other, so that a build
before a change and one after it compare in one run.

Usage: bench/bad_config.py [--timeout S] [GANTREL ...]
GANTREL defaults to $GANTREL_BIN, else build/bench/src/gantrel. A gantrel still running after
--timeout seconds (default 20) is stopped and reported as "running". Every process is stopped at
the end.
"""

import argparse
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
from bad_config_test import busy_port, cases  # noqa: E402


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
                for name, args, _ in cases(tmp, peer):
                    port = taken if name == "busy -port" else harness.free_port()
                    status, opened, last = run_case(binary, peer, args, port, a.timeout)
                    print("%-42s %7s %5d %8d %8d  %s" % (name, status, opened["connections"],
                                                        opened["channels"], opened["sessions"],
                                                        last[:100]))
                print()


if __name__ == "__main__":
    main()
