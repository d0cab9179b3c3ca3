#!/usr/bin/env python3
"""Footprint: gantrel's resident memory with N bulk nodes of the test peer, beside a Go exporter
of N gauges (client_golang, bench/go_gauges) measured in the same run.

For each N (default 0, 1 000, 10 000, 100 000) it starts the test peer with N Bulk nodes that
never change (--bulk-interval 0) and gantrel with a node list of them, and reports:

- start-up: from exec to the first scrape that holds every gauge, and to the moment the peer
  holds every monitored item (the subscription is complete), with the CPU time gantrel and the
  peer spent meanwhile;
- resident memory (VmRSS) idle, once the message count has stopped moving after start-up, and after SCRAPES scrapes each of text,
  gzip text and delimited protobuf; the peak (VmHWM), which is start-up's;
- the same for the Go program with N gauges (idle 2 s after it is ready), and the ratio.

With --family-size K above 1 the N gauges are families of K labelled samples on both sides
(bulk_<f>{line="<f>",unit="<j>"}, K entries of the node list sharing a metric name).

With --wrk SECONDS it then runs wrk (--connections, 8 by default) against both for each format
and reports scrapes per second and the server's CPU time per scrape, with their ratios, and the
requests answered other than 200 or not in wrk's 60 s. Both serve on as
many threads as there are cores; the rate ratio depends on how many cores are free, the CPU ratio
much less.

Usage: bench/memory.py [--sizes 0,1000,10000,100000] [--scrapes 20] [--wrk 0] [--connections 8]
                       [--family-size 1] [--gantrel PATH]
gantrel is $GANTREL_BIN, else build/bench/src/gantrel. The Go program is built offline from
Debian's golang-go and golang-github-prometheus-client-golang-dev; without them its side is
skipped with a line saying so. Every process is stopped at the end.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402

GOPATH = "/usr/share/gocode"
PROTOBUF = ("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited")
FORMATS = [("text", {}), ("gzip", {"Accept-Encoding": "gzip"}), ("protobuf", {"Accept": PROTOBUF})]


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for pid %d" % (field, pid))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def build_go(tmp):
    """Path of the built Go reference, or None with the reason printed."""
    go = shutil.which("go")
    client = os.path.join(GOPATH, "src", "github.com", "prometheus", "client_golang")
    if go is None or not os.path.isdir(client):
        print("Go reference skipped: needs golang-go and "
              "golang-github-prometheus-client-golang-dev (Debian packages)")
        return None
    out = os.path.join(tmp, "go_gauges")
    env = dict(os.environ, GO111MODULE="off", GOPATH=GOPATH, GOCACHE=os.path.join(tmp, "gocache"),
               GOFLAGS="", CGO_ENABLED="0")
    r = subprocess.run([go, "build", "-o", out, os.path.join(HERE, "go_gauges", "main.go")],
                       env=env, capture_output=True, text=True)
    if r.returncode != 0:
        print("Go reference skipped: build failed:\n" + r.stderr)
        return None
    return out


def count_series(text, prefix="bulk_"):
    return sum(1 for line in text.splitlines() if line.startswith(prefix))


def scrape_all(port, n):
    for _ in range(n):
        for _, headers in FORMATS:
            r = harness.scrape(port, headers=headers, timeout=60)
            if r.status != 200:
                raise RuntimeError("scrape answered %d" % r.status)


def wrk(pid, port, headers, seconds, connections):
    """Scrapes per second answered with 200 (an answer 503 for lack of room for unsent answers
    does not count), the server's CPU milliseconds per such scrape meanwhile, and how many
    requests got another answer or none (wrk's time-out is 60 s)."""
    cmd = ["wrk", "-t%d" % min(4, connections), "-c%d" % connections, "-d%ds" % seconds,
           "--timeout", "60s"]
    for k, v in headers.items():
        cmd += ["-H", "%s: %s" % (k, v)]
    cpu = cpu_seconds(pid)
    out = subprocess.run(cmd + ["http://127.0.0.1:%d/metrics" % port], capture_output=True,
                         text=True, check=True).stdout
    cpu = cpu_seconds(pid) - cpu
    m = re.search(r"Requests/sec:\s*([0-9.]+)", out)
    rate = float(m.group(1)) if m else float("nan")
    m = re.search(r"Non-2xx or 3xx responses:\s*(\d+)", out)
    other = int(m.group(1)) if m else 0
    rate -= other / seconds
    m = re.search(r"Socket errors:.*timeout (\d+)", out)
    other += int(m.group(1)) if m else 0
    return rate, cpu * 1000 / (rate * seconds) if rate > 0 else float("nan"), other


def measure_idle(pid, port, a):
    """Resident memory now (idle), after the scrapes, the peak; wrk rates if asked for."""
    res = {"idle": status_kib(pid, "VmRSS")}
    scrape_all(port, a.scrapes)
    time.sleep(1)
    res["scraped"] = status_kib(pid, "VmRSS")
    res["peak"] = status_kib(pid, "VmHWM")
    if a.wrk:
        res["wrk"] = {name: wrk(pid, port, h, a.wrk, a.connections) for name, h in FORMATS}
    return res


def measure_gantrel(binary, n, tmp, a):
    node_list = os.path.join(tmp, "nodes-%d.yaml" % n)
    k = a.family_size
    with open(node_list, "w") as f:
        for i in range(n):
            if k > 1:
                f.write("- nodeName: ns=1;s=Bulk.%d\n  metricName: bulk_%d\n"
                        "  labels: {line: \"%d\", unit: \"%d\"}\n" % (i, i // k, i // k, i % k))
            else:
                f.write("- nodeName: ns=1;s=Bulk.%d\n  metricName: bulk_%d\n" % (i, i))
    peer = g = None
    res = {}
    try:
        peer = harness.Peer(bulk=n, bulk_interval=0, start_timeout=600).start()
        port = harness.free_port()
        peer_cpu = cpu_seconds(peer._proc.pid)
        t0 = time.monotonic()
        g = harness.Gantrel(["-config", node_list, "-endpoint", peer.endpoint, "-port", port,
                             "-read-timeout", "1h"], binary=binary).start()
        deadline = t0 + 600
        while True:
            if not g.running():
                raise RuntimeError("gantrel exited:\n" + g.stderr()[-2000:])
            if time.monotonic() > deadline:
                raise RuntimeError("gantrel did not finish start-up in 600 s")
            try:
                text = harness.scrape(port, timeout=60).text
            except OSError:
                time.sleep(0.02)
                continue
            t = time.monotonic() - t0
            if "all_gauges" not in res and count_series(text) == n:
                res["all_gauges"] = t
            if "all_gauges" in res and peer.stats()["monitoredItems"] == n:
                res["all_items"] = time.monotonic() - t0
                res["cpu"] = cpu_seconds(g.pid)
                res["peer_cpu"] = cpu_seconds(peer._proc.pid) - peer_cpu
                break
            time.sleep(0.05)
        # Idle: the first values have been handled once the message count stops moving.
        last = -1
        while True:
            time.sleep(1)
            count = harness.parse_metrics(harness.scrape(port, timeout=60).text).get(
                "gantrel_message_count", 0)
            if count == last:
                break
            last = count
        time.sleep(1)
        res.update(measure_idle(g.pid, port, a))
    finally:
        if g is not None:
            g.stop()
        if peer is not None:
            peer.stop()
    return res


def start_go(binary, n, family_size=1):
    """The Go reference with n gauges (families of family_size labelled samples), started and
    answering scrapes: (process, port). The caller ends it with harness._terminate."""
    port = harness.free_port()
    p = subprocess.Popen([binary, "-n", str(n), "-family-size", str(family_size), "-port",
                          str(port)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    harness._track(p)
    try:
        if p.stdout.readline().strip() != "ready":
            raise RuntimeError("the Go reference did not start")
        deadline = time.monotonic() + 60
        while True:  # a scrape of a million gauges takes it seconds
            try:
                harness.scrape(port, timeout=120)
                return p, port
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
    except BaseException:
        harness._terminate(p, 10)
        raise


def measure_go(binary, n, a):
    p, port = start_go(binary, n, a.family_size)
    res = {}
    try:
        time.sleep(2)
        res.update(measure_idle(p.pid, port, a))
    finally:
        harness._terminate(p, 10)
    return res


def mb(kib):
    return "%.1f MB" % (kib * 1024 / 1e6)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default="0,1000,10000,100000")
    ap.add_argument("--scrapes", type=int, default=20, help="scrapes of each format")
    ap.add_argument("--wrk", type=int, default=0, help="seconds of wrk per format (0: none)")
    ap.add_argument("--connections", type=int, default=8, help="wrk's connections")
    ap.add_argument("--family-size", type=int, default=1,
                    help="gauges per family (above 1: families of labelled samples)")
    ap.add_argument("--gantrel", default=os.environ.get("GANTREL_BIN") or os.path.join(
        HERE, "..", "build", "bench", "src", "gantrel"))
    a = ap.parse_args()
    sizes = [int(s) for s in a.sizes.split(",")]
    if a.wrk and shutil.which("wrk") is None:
        sys.exit("wrk is missing: apt-get install wrk")

    with tempfile.TemporaryDirectory(prefix="gantrel-memory-") as tmp:
        go = build_go(tmp)
        rows = []
        for n in sizes:
            g = measure_gantrel(a.gantrel, n, tmp, a)
            r = measure_go(go, n, a) if go else None
            rows.append((n, g, r))
            print("%7d gauges: gantrel idle %s, after scrapes %s, peak %s; start-up %.2f s to "
                  "every gauge, %.2f s to every item (CPU meanwhile: gantrel %.2f s, peer %.2f s)%s"
                  % (n, mb(g["idle"]), mb(g["scraped"]), mb(g["peak"]), g["all_gauges"],
                     g["all_items"], g["cpu"], g["peer_cpu"],
                     "; Go idle %s, after scrapes %s, peak %s" %
                     (mb(r["idle"]), mb(r["scraped"]), mb(r["peak"])) if r else ""),
                  flush=True)

    print()
    print("| gauges | gantrel idle | after scrapes | peak (start-up) | Go idle | Go after scrapes "
          "| idle ratio | start-up: every gauge / every item |")
    print("|---|---|---|---|---|---|---|---|")
    for n, g, r in rows:
        print("| %d | %s | %s | %s | %s | %s | %s | %.2f s / %.2f s |"
              % (n, mb(g["idle"]), mb(g["scraped"]), mb(g["peak"]),
                 mb(r["idle"]) if r else "-", mb(r["scraped"]) if r else "-",
                 "%.2f" % (g["idle"] / r["idle"]) if r else "-", g["all_gauges"],
                 g["all_items"]))
    for (n0, g0, _), (n1, g1, _) in zip(rows, rows[1:]):
        if n1 > n0:
            print("marginal resident memory per gauge from %d to %d: %.0f bytes"
                  % (n0, n1, (g1["idle"] - g0["idle"]) * 1024 / (n1 - n0)))
    if a.wrk:
        print()
        print("| gauges | format | gantrel scrapes/s | Go scrapes/s | ratio | gantrel CPU ms "
              "per scrape | Go CPU ms per scrape | ratio | not 200 (gantrel, Go) |")
        print("|---|---|---|---|---|---|---|---|---|")
        for n, g, r in rows:
            for name, _ in FORMATS:
                (gw, gc, gbad), (rw, rc, rbad) = g["wrk"][name], r["wrk"][name] if r else (None,) * 3
                print("| %d | %s | %.0f | %s | %s | %.3f | %s | %s | %d, %s |"
                      % (n, name, gw, "%.0f" % rw if r else "-", "%.1f" % (gw / rw) if r else "-",
                         gc, "%.3f" % rc if r else "-", "%.1f" % (rc / gc) if r else "-", gbad,
                         rbad if r else "-"))


if __name__ == "__main__":
    main()
