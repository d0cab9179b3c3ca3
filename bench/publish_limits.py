#!/usr/bin/env python3
"""The publish cycle against a server with a PLC's publish limits, measured from outside with the
test peer. Three runs, each printing what reached the gauges of what the peer made:

  queue   10 subscriptions of 100 nodes (the peer holds 100 items per subscription) against a
          peer that queues at most 2 Publish requests per session; every node changes every 2 s.
  slow    one node against a peer whose fastest publishing interval is 10 s: quiet for two
          minutes, then one change. gantrel runs under a supervisor that starts it again 1 s
          after it exits, as systemd's Restart= would; the sessions created are its starts.
  cap     10 000 nodes, 2 500 per subscription, at most 1 000 notifications per Publish
          response; every node changes every second.

"First values" is gantrel_message_count once every node's first value is in (or after 30 s);
"counted" what it grew by from there, once the peer has paused and the gauges show its last
tick (or after 30 s more); "made" is nodes times the ticks the peer made meanwhile.

Usage: bench/publish_limits.py [queue|slow|cap]... [--runs N] [--ticks N] [--gantrel PATH]
gantrel is $GANTREL_BIN, else build/dev/src/gantrel. Every process is stopped at the end.
"""

import argparse
import os
import re
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402


def count_ticks(a, peer, nodes):
    """One run: gantrel subscribes to the still Bulk nodes, the peer ticks a.ticks times. Returns
    (first values counted, changes counted, changes made, what gantrel said)."""
    with tempfile.TemporaryDirectory() as tmp:
        port = harness.free_port()
        tick0 = peer.bulk(False)["tick"]
        g = harness.Gantrel(["-config", harness.bulk_node_list(tmp, nodes),
                             "-endpoint", peer.endpoint,
                             "-port", port, "-summary-interval", "0"], binary=a.gantrel).start()
        try:
            g.wait_for_line(r"Serving metrics on :%d$" % port, timeout=120)

            def count():
                return int(harness.parse_metrics(
                    harness.scrape(port, timeout=30).text)["gantrel_message_count"])

            # The first values: one change each, unless some are lost.
            try:
                harness.wait_for_metrics(port, lambda m: m["gantrel_message_count"] >= nodes,
                                         timeout=30, proc=g)
            except AssertionError:
                pass
            first = count()
            peer.bulk(True)
            peer.wait_for_tick(tick0 + a.ticks, timeout=120)
            tick1 = peer.bulk(False)["tick"]
            want = [float(tick1 + i) for i in range(nodes)]
            try:
                harness.wait_for_metrics(
                    port, lambda m: [m.get("bulk_%d" % i) for i in range(nodes)] == want,
                    timeout=30, proc=g)
            except AssertionError:
                pass  # counted below all the same: something was lost
            time.sleep(2)  # anything still on its way
            counted = count() - first if g.running() else None
            made = nodes * (tick1 - tick0)
        finally:
            g.stop()
        return first, counted, made, summary(g.lines())


def summary(lines):
    """What gantrel said of its delivery: the stats lines summed, and any line of a loss."""
    stats = [re.search(r"stats: sub=\d+ delivered=(\d+) dropped=(\d+)", l) for l in lines]
    stats = [m for m in stats if m]
    said = ["%d stats lines: delivered=%d dropped=%d" % (
        len(stats), sum(int(m.group(1)) for m in stats), sum(int(m.group(2)) for m in stats))]
    return said + [l[20:] for l in lines if re.search(r"Quitting|Dropped|No answer", l)]


# The runs that count every change: the peer's options and the nodes.
COUNTED = {
    "queue": (dict(bulk=1000, bulk_interval=2000, max_items_per_subscription=100,
                   max_publish_requests=2), 1000),
    "cap": (dict(bulk=10000, bulk_interval=1000, max_items_per_subscription=2500,
                 max_notifications_per_publish=1000), 10000),
}


def counted_runs(name, a):
    options, nodes = COUNTED[name]
    with harness.Peer(start_timeout=120, **options) as peer:
        for run in range(a.runs):
            first, counted, made, lines = count_ticks(a, peer, nodes)
            print("%s run %d: first values %d of %d; counted %s of %d changes; %s" % (
                name, run + 1, first, nodes, counted, made, "; ".join(lines)))
            sys.stdout.flush()


def slow(a):
    quiet = 120.0
    with tempfile.TemporaryDirectory() as tmp, \
            harness.Peer(min_publishing_interval=10000) as peer:
        nodes = harness.write_node_list(tmp, [("ns=1;s=Double", "dbl")])
        port = harness.free_port()
        starts, exits = [], []
        stop = threading.Event()

        def supervise():
            while not stop.is_set():
                g = harness.Gantrel(["-config", nodes, "-endpoint", peer.endpoint, "-port", port],
                                    binary=a.gantrel).start()
                starts.append(time.monotonic())
                while g.running() and not stop.is_set():
                    time.sleep(0.1)
                if stop.is_set():
                    g.stop()
                    return
                exits.append((time.monotonic() - starts[-1], g.lines()[-1][20:]))
                time.sleep(1)

        t0 = time.monotonic()
        supervisor = threading.Thread(target=supervise, daemon=True)
        supervisor.start()
        try:
            time.sleep(quiet)
            peer.set("ns=1;s=Double", "Double", 7.5)
            delivered = False
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not delivered:
                try:
                    delivered = harness.parse_metrics(
                        harness.scrape(port, timeout=2).text).get("dbl") == 7.5
                except OSError:
                    pass
                time.sleep(0.2)
        finally:
            stop.set()
            supervisor.join(30)
        print("slow: %d sessions created in %.0f s; the change after %.0f quiet seconds %s" % (
            len(starts), time.monotonic() - t0, quiet,
            "reached its gauge" if delivered else "did NOT reach its gauge"))
        for took, line in exits:
            print("  gantrel ended after %.0f s: %s" % (took, line))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("runs_of", nargs="*", default=["queue", "slow", "cap"],
                    choices=["queue", "slow", "cap"])
    ap.add_argument("--runs", type=int, default=3, help="runs of queue and cap")
    ap.add_argument("--ticks", type=int, default=12, help="peer ticks per run")
    ap.add_argument("--gantrel", default=os.environ.get("GANTREL_BIN") or os.path.join(
        HERE, "..", "build", "dev", "src", "gantrel"))
    a = ap.parse_args()
    for name in a.runs_of:
        if name == "slow":
            slow(a)
        else:
            counted_runs(name, a)


if __name__ == "__main__":
    main()
