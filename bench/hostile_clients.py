"""Hostile clients against a running gantrel, for bench/load_metrics.sh.

    hostile_clients.py PORT PID MODE [ARGS]

    bigheads N SIZE       N connections each send an unfinished request head of SIZE bytes;
                          scrapes on new connections every 100 ms meanwhile
    slowloris N SECS DUR  N connections send one header byte every SECS s, watched DUR s
    idle N                N connections that send nothing, then 5 scrapes on new connections
    unread N K            N connections each send K scrapes at once and never read the answers,
                          held for 10 s once gantrel is idle, beside a scraper that reads its
                          answers as Prometheus does (every second, one kept-alive connection)
    barelf                a request whose lines end in a bare LF

Prints one line of figures (resident memory of PID, scrape times, connections gantrel closed)
and exits 1 when the case misses its bound: a peak under 100 MiB and every scrape answered
within 100 ms while the heads are held (bigheads), every slowloris connection closed and every scrape answered
(slowloris), every scrape answered (idle), a 400 (barelf), a peak under 100 MiB and every scrape
of the reading scraper answered with 200 (unread).
"""

import os, re, resource, socket, statistics, sys, threading, time, http.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

port, pid, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
args = [int(a) for a in sys.argv[4:]]
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def rss_mib():
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def scrape(timeout=10):
    """(status, milliseconds, body) of one scrape on a new connection; (None, ms, None) when it
    fails or times out."""
    t = time.perf_counter()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        c.request("GET", "/metrics")
        r = c.getresponse()
        body = r.read()
        c.close()
    except OSError:
        return None, (time.perf_counter() - t) * 1000, None
    return r.status, (time.perf_counter() - t) * 1000, body


def scrape_ms(timeout=10):
    """Milliseconds of one scrape on a new connection; None unless it is answered with 200."""
    status, ms, _ = scrape(timeout)
    return ms if status == 200 else None


class Background:
    """Scrapes every `every` s (not at all for None) and samples resident memory every 50 ms
    until stopped."""

    def __init__(self, every):
        self.times, self.failed, self.peak = [], 0, 0.0
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._sample, daemon=True)]
        if every is not None:
            self._threads.append(threading.Thread(target=self._scrape, args=(every,), daemon=True))
        for t in self._threads:
            t.start()

    def _scrape(self, every):
        while not self._stop.is_set():
            ms = scrape_ms()
            if ms is None:
                self.failed += 1
            else:
                self.times.append(ms)
            self._stop.wait(every)

    def _sample(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss_mib())
            self._stop.wait(0.05)

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join()
        return self

    def scrapes(self):
        if not self.times:
            return "no scrape answered, %d failed" % self.failed
        return ("%d scrapes answered (median %.1f ms, max %.1f ms), %d failed"
                % (len(self.times), statistics.median(self.times), max(self.times), self.failed))


# What Prometheus sends.
PROMETHEUS_HEADERS = {
    "Accept": "application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
              "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
    "Accept-Encoding": "gzip",
}


class Reader:
    """Scrapes every `every` s as Prometheus does: one kept-alive connection (a new one after a
    failure), its headers, a 10 s time-out, every answer read whole. Records each scrape's
    status (None: no answer) and milliseconds until stopped."""

    def __init__(self, every):
        self.results = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(every,), daemon=True)
        self._thread.start()

    def _run(self, every):
        conn = None
        while not self._stop.is_set():
            t = time.perf_counter()
            status = None
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                conn.request("GET", "/metrics", headers=PROMETHEUS_HEADERS)
                r = conn.getresponse()
                r.read()
                status = r.status
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = None
            self.results.append((status, (time.perf_counter() - t) * 1000))
            self._stop.wait(every)
        if conn is not None:
            conn.close()

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self

    def served(self):
        """Whether every scrape was answered with 200."""
        return bool(self.results) and all(s == 200 for s, _ in self.results)

    def summary(self):
        counts = {}
        for s, _ in self.results:
            counts[s] = counts.get(s, 0) + 1
        ms = [m for _, m in self.results]
        return "%d scrapes: %s (median %.1f ms, max %.1f ms)" % (
            len(ms), ", ".join("%d %s" % (c, "no answer" if s is None else s)
                               for s, c in sorted(counts.items(), key=lambda i: str(i[0]))),
            statistics.median(ms), max(ms))


def open_fds():
    return len(os.listdir("/proc/%d/fd" % pid))


def cpu_ticks():
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def settle():
    """Waits (up to 30 s) until gantrel is idle, having read what its sockets still hold;
    returns the seconds waited."""
    start = time.monotonic()
    last = cpu_ticks()
    while time.monotonic() - start < 30:
        time.sleep(0.5)
        now = cpu_ticks()
        if now - last <= 5:  # at most 10 % of one core
            break
        last = now
    return time.monotonic() - start


def connect(receive_buffer=None):
    """A connection to gantrel. receive_buffer fixes its receive buffer, which loopback otherwise
    grows to megabytes: a client that reads nothing would not grow it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    return s


HEAD = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: "

if mode == "bigheads":
    # N connections, each sending an unfinished request head of SIZE bytes; scrapes while they
    # are sent and while they are held.
    n, size = args
    head = HEAD + b"a" * (size - len(HEAD))
    base = rss_mib()
    sending = Background(0.1)
    socks, send_failed = [], 0
    for _ in range(n):
        s = connect()
        socks.append(s)
        try:
            s.sendall(head)
        except OSError:
            send_failed += 1
    sending.stop()
    settled = settle()
    holding = Background(0.1)
    time.sleep(3)
    holding.stop()
    held = rss_mib()
    gone = sum(harness.closed_by_peer(s) for s in socks)
    for s in socks:
        s.close()
    time.sleep(2)
    peak = max(sending.peak, holding.peak)
    print("%d connections x %d-byte unfinished head: resident %.0f MiB before, %.0f MiB while "
          "held, peak %.0f MiB, %.0f MiB 2 s after closing them; %d closed by gantrel; "
          "while sending: %s; gantrel busy for %.1f s more; while held: %s"
          % (n, size, base, held, peak, rss_mib(), gone, sending.scrapes(), settled,
             holding.scrapes()))
    ok = peak < 100 and not holding.failed and holding.times and max(holding.times) < 100

elif mode == "slowloris":
    # N connections sending one header byte every INTERVAL s, watched for DURATION s.
    n, interval, duration = args
    bg = Background(0.5)
    socks, first = [], []
    for _ in range(n):
        s = connect()
        s.sendall(b"GET /metrics HTTP/1.1\r\n")
        socks.append(s)
        first.append(time.monotonic())
    closed_after = [None] * n
    start = time.monotonic()
    while time.monotonic() - start < duration and None in closed_after:
        for i, s in enumerate(socks):
            if closed_after[i] is not None:
                continue
            try:
                s.send(b"x")
            except OSError:
                closed_after[i] = time.monotonic() - first[i]
                continue
            if harness.closed_by_peer(s):
                closed_after[i] = time.monotonic() - first[i]
        time.sleep(interval)
    bg.stop()
    for s in socks:
        s.close()
    done = [c for c in closed_after if c is not None]
    print("%d slowloris connections (a byte every %d s): %d closed by gantrel within %d s%s; %s"
          % (n, interval, len(done), duration,
             " (after %.0f to %.0f s)" % (min(done), max(done)) if done else "", bg.scrapes()))
    ok = len(done) == n and not bg.failed

elif mode == "idle":
    # N idle connections, then scrapes on new connections.
    (n,) = args
    socks = []
    for _ in range(n):
        socks.append(connect())
    time.sleep(1)
    times = [scrape_ms(timeout=5) for _ in range(5)]
    ok = [t for t in times if t is not None]
    gone = sum(harness.closed_by_peer(s) for s in socks)
    for s in socks:
        s.close()
    print("%d idle connections: %d of 5 scrapes answered%s; %d idle connections closed by gantrel"
          % (n, len(ok), " (max %.1f ms)" % max(ok) if ok else " (5 s time-out each)", gone))
    ok = len(ok) == 5

elif mode == "unread":
    # N connections, each sending K scrapes at once and reading nothing, held for 10 s once
    # gantrel is idle, beside a scraper that reads.
    n, k = args
    base = rss_mib()
    sampling = Background(None)
    reader = Reader(1.0)
    time.sleep(2)
    request = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * k
    socks = []
    for _ in range(n):
        s = connect(receive_buffer=16384)
        s.sendall(request)
        socks.append(s)
    settled = settle()
    held = rss_mib()
    time.sleep(10)
    fds = open_fds()
    for s in socks:
        s.close()
    time.sleep(3)
    reader.stop()
    sampling.stop()
    _, _, body = scrape()
    refused = re.search(rb'^promhttp_metric_handler_requests_total\{code="503"\} (\S+)$', body or b"",
                        re.M)
    print("%d connections x %d unread scrapes: resident %.0f MiB before, %.0f MiB once gantrel "
          "was idle (after %.1f s), peak %.0f MiB; gantrel's open descriptors 10 s later: %d; "
          "the reading scraper (every 1 s, kept alive, gzip): %s; scrapes answered 503: %s"
          % (n, k, base, held, settled, sampling.peak, fds, reader.summary(),
             refused.group(1).decode() if refused else "?"))
    ok = sampling.peak < 100 and reader.served()

elif mode == "barelf":
    s = connect()
    s.sendall(b"GET /metrics HTTP/1.1\nHost: 127.0.0.1\n\n")
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    status = data.split(b"\r\n")[0].decode()
    print("request line ending in a bare LF: %s" % (status or "closed"))
    ok = status.startswith("HTTP/1.1 400 ")

sys.exit(0 if ok else 1)
