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
  (VmHWM, start-up's), the most during the scrapes (VmHWM reset before them through
  /proc/PID/clear_refs, else VmRSS sampled every 5 ms), and idle again 5 s after them;
- scrapes in text, gzip text and delimited protobuf, each on a kept-alive connection as
  Prometheus keeps one, one after the end of the previous answer: SCRAPES by one scraper (the median wall
  time, the body's size as sent, the most resident memory meanwhile), then SCRAPES by each of two
  scrapers at once (two Prometheus servers); every answer other than 200 is counted;
- exactness: WINDOW seconds after the scrapes the firehose stops answering, 2 s later the values
  it wrote are compared with gantrel_message_count, the changes that reached the gauges;
- the Go program with N gauges: resident memory idle (2 s after it is ready) and during the same
  scrapes, and their times and sizes.

Usage: bench/million.py [--sizes 100000,1000000] [--period 20] [--scrapes 3] [--window 40]
       [--json] [--no-go] [--gantrel PATH] [--firehose PATH]
gantrel is $GANTREL_BIN, else build/bench/src/gantrel; the firehose build/bench/bench/firehose.
The Go program is built as bench/memory.py builds it (Debian's golang-go and
golang-github-prometheus-client-golang-dev); without them its side is skipped. Every process
started is stopped at the end. For a small or busy machine, run it under taskset (`taskset -c 0,1
bench/million.py ...`): gantrel, the firehose and the Go program then share those cores.
"""

import argparse
import http.client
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


class Peak:
    """The most resident memory of pid while in the with-block: its peak (VmHWM) reset on entry
    where the kernel allows (/proc/PID/clear_refs), else VmRSS sampled every 5 ms."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, 0, threading.Event()
        self._thread = None

    def _run(self):
        while not self._stop.is_set():
            try:
                self.peak = max(self.peak, status_kib(self.pid, "VmRSS"))
            except (OSError, RuntimeError):
                return
            self._stop.wait(0.005)

    def __enter__(self):
        try:
            with open("/proc/%d/clear_refs" % self.pid, "w") as f:
                f.write("5")
        except OSError:
            self._thread = threading.Thread(target=self._run, daemon=True)
            self._thread.start()
        return self

    def __exit__(self, *exc):
        if self._thread is None:
            self.peak = status_kib(self.pid, "VmHWM")
            return
        self._stop.set()
        self._thread.join()


class Scraper:
    """Scrapes on one kept-alive connection, as Prometheus does; each scrape follows the end of
    the previous answer."""

    def __init__(self, port, headers):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        self.headers = headers

    def scrape(self):
        """(seconds, status, body)"""
        t = time.monotonic()
        self.conn.request("GET", "/metrics", headers=self.headers)
        r = self.conn.getresponse()
        body = r.read()
        return time.monotonic() - t, r.status, body

    def close(self):
        self.conn.close()


def measure_scrapes(pid, port, scrapes):
    """Per format: one scraper, then two at once (two Prometheus servers), each scraping SCRAPES
    times back to back on its own connection. Returns {format: (median seconds alone, bytes, KiB
    resident at most alone, median seconds of two at once, KiB resident at most with two)}, the
    most resident memory of all, and the answers other than 200."""
    out, other = {}, 0

    def run(scraper, times, statuses):
        for _ in range(scrapes):
            t, status, body = scraper.scrape()
            times.append(t)
            statuses.append(status)
            if status == 200:
                sizes.append(len(body))

    for name, headers in FORMATS:
        res = []
        for clients in (1, 2):
            scrapers = [Scraper(port, headers) for _ in range(clients)]
            times, statuses, sizes = [], [], []
            with Peak(pid) as peak:
                threads = [threading.Thread(target=run, args=(sc, times, statuses))
                           for sc in scrapers]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
            for sc in scrapers:
                sc.close()
            other += sum(1 for st in statuses if st != 200)
            res += [statistics.median(times), max(sizes, default=0), peak.peak]
        out[name] = (res[0], res[1], res[2], res[3], res[5])
    return out, max(max(r[2], r[4]) for r in out.values()), other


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
        res["scrapes"], res["scraping"], res["other"] = measure_scrapes(g.pid, port, a.scrapes)
        time.sleep(5)
        res["after"] = status_kib(g.pid, "VmRSS")
        time.sleep(max(a.window - 5, 0))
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
        res["scrapes"], res["scraping"], res["other"] = measure_scrapes(p.pid, port, scrapes)
        return res
    finally:
        harness._terminate(p, 10)


def mb(kib):
    return "%.0f MB" % (kib * 1024 / 1e6)


def scrape_cells(res):
    return ["%.0f ms, %.1f MB (%s); two: %.0f ms (%s)" % (t * 1000, size / 1e6, mb(peak),
                                                        t2 * 1000, mb(peak2))
            for t, size, peak, t2, peak2 in (res["scrapes"][name] for name, _ in FORMATS)]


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
    print("| nodes | node list | every gauge (CPU) | idle | peak | idle after scrapes | B a gauge "
          "| exact | Go idle | idle / Go |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for n, g, r in rows:
        size = "%.1f MB" % (g["list_bytes"] / 1e6)
        if "failed" in g:
            print("| %d | %s | failed: %s |" % (n, size, g["failed"]))
            continue
        print("| %d | %s | %.1f s (%.1f s) | %s | %s | %s | %.0f | %d of %d | %s | %s |"
              % (n, size, g["all_gauges"], g["startup_cpu"], mb(g["idle"]), mb(g["peak"]),
                 mb(g["after"]), max(g["idle"], g["after"]) * 1024 / n, g["counted"], g["sent"],
                 mb(r["idle"]) if r else "-",
                 "%.2f" % (max(g["idle"], g["after"]) / r["idle"]) if r else "-"))
    print()
    print("One scrape, one scraper (most resident meanwhile); two scrapers at once:")
    print("| nodes | program | %s | answers other than 200 |" % " | ".join(names))
    print("|---|---|%s---|" % ("---|" * len(names)))
    for n, g, r in rows:
        for program, res in (("gantrel", g), ("Go", r)):
            if res and "scrapes" in res:
                print("| %d | %s | %s | %d |" % (n, program, " | ".join(scrape_cells(res)),
                                                res["other"]))


if __name__ == "__main__":
    main()
