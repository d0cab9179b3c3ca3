#!/usr/bin/env python3
"""Scale: gantrel with node lists of hundreds of thousands to a million nodes, against the
firehose as a plant's server (bench/firehose.cpp --period: every variable changes once every
PERIOD seconds, spread evenly), beside the Go exporter of as many gauges (bench/go_gauges).

For each size N it writes a node list of N entries (`- nodeName: ns=2;s=Line.Tag.0000001` /
`metricName: bulk_1`, some 59 bytes an entry, as YAML or with --json as JSON), starts a fresh
firehose and gantrel at its default options, and reports:

- the node list's size;
- start-up: from exec to the first scrape that holds every gauge (scraped one after another once the
  firehose has written every first value), and gantrel's CPU time until then; when gantrel exits
  instead, its last log lines say how it failed;
- resident memory (VmRSS) idle (5 s after every gauge, no scrape meanwhile), its peak so far
  (VmHWM, start-up's), and the most sampled every 5 ms during the scrapes;
- one scrape in text, delimited protobuf and gzip text: the median wall time of SCRAPES scrapes
  from a client on loopback, one after another, the body's size as sent, and the most resident
  memory meanwhile; a scrape answered 503 is asked again and counted;
- exactness: after WINDOW seconds the firehose stops answering, 2 s later the values it wrote are
  compared with gantrel_message_count, the changes that reached the gauges;
- the Go program with N gauges: resident memory idle (2 s after it is ready) and during the same
  scrapes, and their times and sizes.

Usage: bench/million.py [--sizes 100000,1000000] [--period 20] [--scrapes 3] [--window 40]
       [--json] [--no-go] [--gantrel PATH] [--firehose PATH]
gantrel is $GANTREL_BIN, else build/bench/src/gantrel; the firehose build/bench/bench/firehose.
The Go program is built as bench/memory.py builds it (Debian's golang-go and
golang-github-prometheus-client-golang-dev); without them its side is skipped. Every process
started is stopped at the end.
"""

import argparse
import json
import os
import re
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from ceiling import Firehose  # noqa: E402
from memory import FORMATS, build_go, cpu_seconds, start_go, status_kib  # noqa: E402

START_LIMIT = 900  # seconds for start-up before the run counts as failed


def write_node_list(path, n, as_json):
    with open(path, "w") as f:
        if as_json:
            f.write("[\n")
            for i in range(n):
                f.write('%s{"nodeName": "ns=2;s=Line.Tag.%07d", "metricName": "bulk_%d"}\n'
                        % ("," if i else "", i, i))
            f.write("]\n")
        else:
            for i in range(n):
                f.write("- nodeName: ns=2;s=Line.Tag.%07d\n  metricName: bulk_%d\n" % (i, i))
    return os.path.getsize(path)


class PeakSampler:
    """The largest VmRSS of pid seen while in the with-block, sampled every 5 ms."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, 0, threading.Event()

    def _run(self):
        while not self._stop.is_set():
            try:
                self.peak = max(self.peak, status_kib(self.pid, "VmRSS"))
            except (OSError, RuntimeError):
                return
            self._stop.wait(0.005)

    def __enter__(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def measure_scrapes(pid, port, scrapes):
    """{format: (median seconds, bytes, KiB resident at most while scraping it)}, the most
    resident memory during all of them, and how many scrapes were answered 503 (each is asked
    again 0.2 s later, up to 10 times; a scrape follows the end of the previous answer)."""
    out, refused = {}, 0
    for name, headers in FORMATS:
        times, size = [], 0
        with PeakSampler(pid) as peak:
            for _ in range(scrapes):
                for _ in range(10):
                    t = time.monotonic()
                    r = harness.scrape(port, headers=headers, timeout=120)
                    if r.status != 503:
                        break
                    refused += 1
                    time.sleep(0.2)
                times.append(time.monotonic() - t)
                if r.status != 200:
                    raise RuntimeError("%s scrape answered %d" % (name, r.status))
                size = len(r.body)
        out[name] = (statistics.median(times), size, peak.peak)
    return out, max(peak for _, _, peak in out.values()), refused


def gauge_count(body):
    return body.count(b"\nbulk_") + body.startswith(b"bulk_")


def measure_gantrel(a, n, tmp):
    node_list = os.path.join(tmp, "nodes-%d.%s" % (n, "json" if a.json else "yaml"))
    res = {"list_bytes": write_node_list(node_list, n, a.json)}
    fh = Firehose(a.firehose, 10000, 0, ["--period", str(a.period)])
    g = None
    try:
        port = harness.free_port()
        t0 = time.monotonic()
        g = harness.Gantrel(["-config", node_list, "-endpoint", fh.endpoint, "-port", port],
                            binary=a.gantrel).start()
        while True:
            if not g.running():
                res["failed"] = "exit status %s after %.1f s: %s" % (
                    g.stop(), time.monotonic() - t0, " / ".join(g.lines()[-3:]))
                return res
            if time.monotonic() - t0 > START_LIMIT:
                res["failed"] = "no gauge for every node after %d s" % START_LIMIT
                return res
            time.sleep(0.2)
            if fh.command("count") < n:
                continue
            try:
                body = harness.scrape(port, timeout=120).body
            except OSError:
                continue
            if gauge_count(body) >= n:
                res["all_gauges"] = time.monotonic() - t0
                res["startup_cpu"] = cpu_seconds(g.pid)
                break
        time.sleep(5)
        res["idle"] = status_kib(g.pid, "VmRSS")
        res["peak"] = status_kib(g.pid, "VmHWM")
        res["scrapes"], res["scraping"], res["503"] = measure_scrapes(g.pid, port, a.scrapes)
        time.sleep(a.window)
        sent = fh.command("freeze")
        time.sleep(2)
        text = harness.scrape(port, timeout=120).text
        m = re.search(r"^gantrel_message_count ([0-9.e+]+)$", text, re.M)
        res["sent"], res["counted"] = sent, int(float(m.group(1))) if m else -1
    finally:
        if g is not None:
            g.stop(10)
        fh.stop()
    return res


def measure_go(binary, n, scrapes):
    p, port = start_go(binary, n)
    try:
        time.sleep(2)
        res = {"idle": status_kib(p.pid, "VmRSS")}
        res["scrapes"], res["scraping"], res["503"] = measure_scrapes(p.pid, port, scrapes)
        return res
    finally:
        harness._terminate(p, 10)


def mb(kib):
    return "%.0f MB" % (kib * 1024 / 1e6)


def scrape_cells(res):
    return ["%.0f ms, %.1f MB (%s)" % (t * 1000, size / 1e6, mb(peak))
            for t, size, peak in (res["scrapes"][name] for name, _ in FORMATS)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default="100000,1000000")
    ap.add_argument("--period", type=float, default=20, help="seconds between a node's changes")
    ap.add_argument("--scrapes", type=int, default=3, help="scrapes of each format")
    ap.add_argument("--window", type=float, default=40, help="seconds of changes before counting")
    ap.add_argument("--json", action="store_true", help="write the node list as JSON")
    ap.add_argument("--no-go", action="store_true", help="leave out the Go program")
    ap.add_argument("--gantrel", default=os.environ.get("GANTREL_BIN") or os.path.join(
        HERE, "..", "build", "bench", "src", "gantrel"))
    ap.add_argument("--firehose", default=os.path.join(HERE, "..", "build", "bench", "bench",
                                                       "firehose"))
    a = ap.parse_args()

    rows = []
    with tempfile.TemporaryDirectory(prefix="gantrel-million-") as tmp:
        go = None if a.no_go else build_go(tmp)
        for n in (int(s) for s in a.sizes.split(",")):
            g = measure_gantrel(a, n, tmp)
            r = measure_go(go, n, a.scrapes) if go and "failed" not in g else None
            rows.append((n, g, r))
            print(json.dumps({"nodes": n, "gantrel": g, "go": r}), flush=True)

    names = [name for name, _ in FORMATS]
    print()
    print("| nodes | node list | every gauge (CPU) | idle | peak | during scrapes | B a gauge "
          "| %s | 503 | exact | Go idle | Go during scrapes | idle / Go |" % " | ".join(names))
    print("|---|---|---|---|---|---|---|%s---|---|---|---|---|" % ("---|" * len(names)))
    for n, g, r in rows:
        size = "%.1f MB" % (g["list_bytes"] / 1e6)
        if "failed" in g:
            print("| %d | %s | failed: %s |" % (n, size, g["failed"]))
            continue
        print("| %d | %s | %.1f s (%.1f s) | %s | %s | %s | %.0f | %s | %d | %d of %d | %s | %s "
              "| %s |"
              % (n, size, g["all_gauges"], g["startup_cpu"], mb(g["idle"]), mb(g["peak"]),
                 mb(g["scraping"]), g["idle"] * 1024 / n, " | ".join(scrape_cells(g)), g["503"],
                 g["counted"], g["sent"], mb(r["idle"]) if r else "-",
                 mb(r["scraping"]) if r else "-", "%.2f" % (g["idle"] / r["idle"]) if r else "-"))
    if any(r for _, _, r in rows):
        print()
        print("Go, one scrape: | nodes | %s |" % " | ".join(names))
        for n, _, r in rows:
            if r:
                print("| %d | %s |" % (n, " | ".join(scrape_cells(r))))


if __name__ == "__main__":
    main()
