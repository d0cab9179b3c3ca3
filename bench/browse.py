#!/usr/bin/env python3
"""Browsing a large address space: gantrel-browse beside node-opcua's own address-space crawler
(node-opcua-client-crawler, bench/crawler) walking the same test peer in the same run.

The peer gets a plant of UNITS units (--plant; 10 variables each, and one more: 100 001
variables with the default 10 000) in node-opcua's default limits (10 000 nodes per Browse and
per Read, every reference in one answer). In each of ROUNDS rounds each tool in turn walks every
node below ns=1;s=Plant over forward hierarchical references: gantrel-browse writes its list
(-max-nodes above the plant's size, so that nothing is cut), the crawler builds its node cache.
Per tool it reports, as medians of the rounds: wall time from exec to exit (the crawler's own
count without starting node and connecting in brackets), the requests the peer received during
the run (by service), peak resident memory and the variables the tool saw; then the ratios
crawler / gantrel-browse.

Usage: bench/browse.py [--units 10000] [--rounds 3] [--browse PATH]
gantrel-browse is --browse, else $GANTREL_BROWSE_BIN, else build/bench/browse/gantrel-browse.
The crawler's npm packages are installed into bench/crawler with npm ci when they are missing or
older than its lock file. Every process is stopped at the end.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402

CRAWLER = os.path.join(HERE, "crawler")
ROOT = "ns=1;s=Plant"


def install_crawler():
    stamp = os.path.join(CRAWLER, "node_modules", ".install-stamp")
    lock = os.path.join(CRAWLER, "package-lock.json")
    if os.path.exists(stamp) and os.path.getmtime(stamp) >= os.path.getmtime(lock):
        return
    print("installing bench/crawler's npm packages (npm ci)", flush=True)
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=CRAWLER,
                   check=True, stdout=subprocess.DEVNULL, timeout=600)
    open(stamp, "w").close()


def run(cmd, tmp):
    """Runs cmd to its end: (wall seconds, peak RSS in KiB, stdout, stderr)."""
    out_path, err_path = os.path.join(tmp, "out"), os.path.join(tmp, "err")
    with open(out_path, "w") as out, open(err_path, "w") as err:
        start = time.monotonic()
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        harness._track(p)
        try:
            _, status, usage = os.wait4(p.pid, 0)
        finally:
            p.returncode = 0  # reaped above
            harness._untrack(p)
        wall = time.monotonic() - start
    with open(out_path) as out, open(err_path) as err:
        stdout, stderr = out.read(), err.read()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s failed (%d):\n%s" % (cmd[0], os.waitstatus_to_exitcode(status),
                                                   stderr[-4000:]))
    return wall, usage.ru_maxrss, stdout, stderr


def measure(peer, cmd, tmp):
    before = peer.requests()
    wall, rss, out, err = run(cmd, tmp)
    after = peer.requests()
    requests = {k.removesuffix("Request"): after.get(k, 0) - before.get(k, 0) for k in after}
    return {"wall": wall, "rss": rss, "requests": {k: v for k, v in requests.items() if v},
            "out": out, "err": err}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--units", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--browse", default=os.environ.get("GANTREL_BROWSE_BIN") or os.path.join(
        HERE, "..", "build", "bench", "browse", "gantrel-browse"))
    a = ap.parse_args()
    install_crawler()
    with tempfile.TemporaryDirectory(prefix="gantrel-bench-browse-") as tmp, \
            harness.Peer(plant=a.units, start_timeout=600) as peer:
        tools = {
            "gantrel-browse": [a.browse, "-endpoint", peer.endpoint, "-root", ROOT,
                               "-max-nodes", str(10 * a.units + 1000)],
            "node-opcua crawler": ["node", os.path.join(CRAWLER, "crawl.js"), peer.endpoint, ROOT,
                                   os.path.join(tmp, "pki")],
        }
        results = {name: [] for name in tools}
        for r in range(a.rounds):
            for name, cmd in tools.items():
                m = measure(peer, cmd, tmp)
                if name == "gantrel-browse":
                    seen = re.search(r"Listed \d+ of (\d+) variables", m["err"])
                    m["variables"] = int(seen.group(1))
                    m["inside"] = None
                else:
                    line = json.loads(m["out"].strip().splitlines()[-1])
                    m["variables"] = line["variables"]
                    m["inside"] = line["seconds"]
                results[name].append(m)
                print("round %d %-18s %6.2f s  %s" % (r + 1, name, m["wall"],
                                                       json.dumps(m["requests"])), flush=True)

    print("\n%d units, %d rounds on %s (medians)\n" % (a.units, a.rounds, ROOT))
    print("| tool | wall time | requests | of which Browse / BrowseNext / Read | peak RSS | "
          "variables |")
    print("|---|---|---|---|---|---|")
    med = {}
    for name, ms in results.items():
        wall = statistics.median(m["wall"] for m in ms)
        total = statistics.median(sum(m["requests"].values()) for m in ms)
        parts = " / ".join(str(int(statistics.median(m["requests"].get(k, 0) for m in ms)))
                           for k in ("Browse", "BrowseNext", "Read"))
        rss = statistics.median(m["rss"] for m in ms) / 1024
        inside = [m["inside"] for m in ms if m["inside"] is not None]
        shown = "%.2f s" % wall + (" (%.2f s)" % statistics.median(inside) if inside else "")
        print("| %s | %s | %d | %s | %.0f MiB | %d |" % (name, shown, total, parts, rss,
                                                          ms[0]["variables"]))
        med[name] = (wall, total)
    g, c = med["gantrel-browse"], med["node-opcua crawler"]
    print("\ncrawler / gantrel-browse: wall time %.1fx, requests %.1fx" % (c[0] / g[0],
                                                                          c[1] / g[1]))


if __name__ == "__main__":
    main()
