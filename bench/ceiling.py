#!/usr/bin/env python3
"""gantrel's ceiling: the firehose (bench/firehose.cpp) answers every Publish at once with N
data changes, so the client takes as many as it can. Measured over a window after a warm-up,
for gantrel at its default options and then, in the same run on the same firehose settings, for
a plain node-opcua client (bench/firehose_client.js) subscribing to the same nodes:

- data changes per second reaching the client (gantrel: gantrel_message_count; node-opcua: its
  'changed' events),
- CPU per data change (utime + stime from /proc over the window, all threads), and the share of
  one core,
- dropped: after the window the firehose stops answering, the client gets 2 s to drain, and
  dropped = changes the firehose wrote - changes the client counted,
- gantrel's resident memory.

With --rate R the firehose answers no faster than R data changes a second: the rate gantrel is
offered, to show that it takes that much with nothing dropped.

Usage: bench/ceiling.py [--nodes 10000] [--changes 10000] [--rate 0] [--warmup 5] [--window 10]
       [--gantrel PATH] [--firehose PATH] [--no-client]
gantrel is $GANTREL_BIN, else build/bench/src/gantrel; the firehose build/bench/bench/firehose.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Firehose:
    def __init__(self, path, changes, rate, extra=()):
        self.proc = subprocess.Popen([path, "--changes", str(changes), "--rate", str(rate),
                                      *extra], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        harness._track(self.proc)
        self.port = int(self.proc.stdout.readline().split()[1])
        self.endpoint = "opc.tcp://127.0.0.1:%d" % self.port

    def command(self, what):
        self.proc.stdin.write(what + "\n")
        self.proc.stdin.flush()
        return int(self.proc.stdout.readline().split()[1])

    def stop(self):
        harness._terminate(self.proc, 2.0)


def measure(name, pid, counted, firehose, warmup, window):
    """Rate, CPU and drops of one client; counted() gives its count of data changes."""
    time.sleep(warmup)
    t0, c0, cpu0 = time.monotonic(), counted(), cpu_seconds(pid)
    time.sleep(window)
    t1, c1, cpu1 = time.monotonic(), counted(), cpu_seconds(pid)
    sent = firehose.command("freeze")
    time.sleep(2.0)
    dt, n, cpu = t1 - t0, c1 - c0, cpu1 - cpu0
    return dict(name=name, rate=n / dt, ns=cpu / n * 1e9 if n else float("nan"),
                core=100.0 * cpu / dt, dropped=sent - counted(), sent=sent)


def run_gantrel(a, tmp):
    node_list = os.path.join(tmp, "nodes.yaml")
    with open(node_list, "w") as f:
        for i in range(a.nodes):
            f.write("- nodeName: ns=1;s=F.%d\n  metricName: f_%d\n" % (i, i))
    fh = Firehose(a.firehose, a.changes, a.rate)
    g = None
    try:
        port = harness.free_port()
        g = harness.Gantrel(["-config", node_list, "-endpoint", fh.endpoint, "-port", port],
                            binary=a.gantrel).start()
        g.wait_for_line(r"Serving metrics on :%d$" % port, timeout=120)

        def counted():
            m = harness.parse_metrics(harness.scrape(port, timeout=30).text)
            counted.rss = m["process_resident_memory_bytes"]
            return m["gantrel_message_count"]

        harness.wait_for_metrics(port, lambda m: m.get("gantrel_message_count", 0) > 0,
                                 timeout=60, proc=g)
        r = measure("gantrel", g.pid, counted, fh, a.warmup, a.window)
        r["rss"] = counted.rss
        if not g.running():
            raise RuntimeError("gantrel exited:\n" + g.stderr())
        return r
    finally:
        if g is not None:
            g.stop()
        fh.stop()


def run_client(a, tmp):
    fh = Firehose(a.firehose, a.changes, a.rate)
    client = subprocess.Popen(["node", os.path.join(HERE, "firehose_client.js"), fh.endpoint,
                               str(a.nodes), os.path.join(tmp, "pki")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    harness._track(client)
    try:
        while True:
            line = client.stdout.readline()
            if not line:
                raise RuntimeError("the node-opcua client ended before monitoring")
            if line.strip() == "monitoring":
                break

        def counted():
            client.stdin.write("count\n")
            client.stdin.flush()
            while True:
                line = client.stdout.readline()
                if line.startswith("count "):
                    return int(line.split()[1])
                if not line:
                    raise RuntimeError("the node-opcua client ended")

        return measure("node-opcua client", client.pid, counted, fh, a.warmup, a.window)
    finally:
        harness._terminate(client, 2.0)
        fh.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nodes", type=int, default=10000)
    ap.add_argument("--changes", type=int, default=10000, help="data changes per response")
    ap.add_argument("--rate", type=float, default=0, help="changes/s offered (0: no limit)")
    ap.add_argument("--warmup", type=float, default=5.0)
    ap.add_argument("--window", type=float, default=10.0)
    ap.add_argument("--gantrel", default=os.environ.get("GANTREL_BIN") or os.path.join(
        HERE, "..", "build", "bench", "src", "gantrel"))
    ap.add_argument("--firehose", default=os.path.join(HERE, "..", "build", "bench", "bench",
                                                       "firehose"))
    ap.add_argument("--no-client", action="store_true", help="measure gantrel only")
    a = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="gantrel-ceiling-") as tmp:
        results = [run_gantrel(a, tmp)]
        if not a.no_client:
            results.append(run_client(a, tmp))
    print("%d nodes, %d data changes per Publish response, %s, window %.0f s after %.0f s "
          "warm-up" % (a.nodes, a.changes, "at most %.0f changes/s offered" % a.rate if a.rate
                       else "answered at once", a.window, a.warmup))
    for r in results:
        print("%-18s %10.0f changes/s  %7.0f ns CPU per change  %5.0f%% of one core  "
              "dropped %d of %d" % (r["name"], r["rate"], r["ns"], r["core"], r["dropped"],
                                    r["sent"]))
    print("gantrel resident   %10.1f MiB" % (results[0]["rss"] / 2**20))
    if len(results) == 2:
        g, c = results
        print("node-opcua / gantrel: %.1f x the CPU per change, %.2f x the rate"
              % (c["ns"] / g["ns"], c["rate"] / g["rate"]))


if __name__ == "__main__":
    main()
