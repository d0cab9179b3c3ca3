"""Shared helpers for gantrel's end-to-end tests (Python standard library only).

- free_port(): a TCP port on 127.0.0.1 that is free right now.
- Peer: the OPC UA test server (tests/peer/server.js) in a temporary PKI folder, with its
  control calls set()/stats()/opened()/drop()/reset()/close_sessions()/config().
- Gantrel: the binary under test ($GANTREL_BIN) with its standard error collected line by
  line; wait_for_line(), wait(), stop().
- run_gantrel(): a short run to completion, returning (status, stderr).
- write_node_list(): a node list file.
- scrape(), wait_for_metrics(), parse_metrics(), parse_metadata(): reading /metrics.
- make_cert(): a self-signed RSA certificate and key made with openssl, for -cert and -key.
- Prometheus: Debian's Prometheus server scraping given targets, with its HTTP API.

Every wait has a deadline, and every process started here is stopped when its context ends, when
stop() is called, or at interpreter exit at the latest (SIGTERM, then SIGKILL).
"""

import atexit
import gzip
import http.client
import json
import math
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

SOURCE_DIR = os.environ.get("GANTREL_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PEER_DIR = os.path.join(SOURCE_DIR, "tests", "peer")

# Every process started by this module that may still run; stopped at exit whatever happened.
_live = set()
_live_lock = threading.Lock()


def _track(proc):
    with _live_lock:
        _live.add(proc)


def _untrack(proc):
    with _live_lock:
        _live.discard(proc)


def _terminate(proc, timeout):
    """SIGTERM, wait up to timeout, then SIGKILL. Returns the exit status."""
    if proc.poll() is None:
        try:
            proc.send_signal(signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)
    _untrack(proc)
    return proc.returncode


@atexit.register
def _stop_all():
    with _live_lock:
        procs = list(_live)
    for p in procs:
        _terminate(p, 2.0)


class LineReader:
    """Collects the lines of one pipe in a background thread."""

    def __init__(self, pipe):
        self._lines = []
        self._cond = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._run, args=(pipe,), daemon=True)
        self._thread.start()

    def _run(self, pipe):
        for raw in iter(pipe.readline, b""):
            with self._cond:
                self._lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self._cond.notify_all()
        pipe.close()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def lines(self):
        with self._cond:
            return list(self._lines)

    def wait_for(self, pred, timeout, start=0, alive=lambda: True):
        """Index of the first line at or after start for which pred holds, or None once the pipe
        closed or the deadline passed."""
        deadline = time.monotonic() + timeout
        i = start
        with self._cond:
            while True:
                while i < len(self._lines):
                    if pred(self._lines[i]):
                        return i
                    i += 1
                left = deadline - time.monotonic()
                if self._closed or left <= 0:
                    return None
                self._cond.wait(min(left, 0.1))

    def join(self, timeout):
        self._thread.join(timeout)


def free_port(host="127.0.0.1"):
    """A TCP port free on host at the time of the call (bind to port 0 and read it back)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def closed_by_peer(sock):
    """True when the other end has closed (or reset) the connection; reads nothing."""
    timeout = sock.gettimeout()
    sock.settimeout(0)  # with a time-out, recv would wait for input first
    try:
        return sock.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        sock.settimeout(timeout)


# ------------------------------------------------------------------------------------------------
# The OPC UA test peer.


class PeerError(Exception):
    pass


class Peer:
    """The OPC UA test peer, started in a temporary folder that holds its PKI.

    with Peer() as peer:
        peer.endpoint          # "opc.tcp://127.0.0.1:PORT"
        peer.server_cert       # DER file of the server certificate (for -servcert)
        peer.server_cert_pem   # the same certificate as PEM
        peer.ns                # namespace index of the test nodes (1)
        peer.set("ns=1;s=Double", "Double", 3.5)
        peer.stats()["monitoredItems"]
        peer.opened()["sessions"]
        peer.drop()
        peer.reset()

    Options: demo, bulk (number of Bulk.i nodes), bulk_interval (ms), explicit_null,
    security_revert (node flag that Basic128Rsa15 needs; on by default), port (0: the peer picks
    a free one and reports it), max_session_timeout and idle_timeout (ms; None: node-opcua's
    own), max_items_per_call (the server's MaxMonitoredItemsPerCall; None: node-opcua's default),
    max_items_per_subscription (its MaxMonitoredItemsPerSubscription; None: the peer's default),
    max_subscriptions (per session; None: node-opcua's default), no_anonymous (endpoints
    "POLICY:MODE" that offer no anonymous login), users ({name: password} of the users that may
    log in), start_timeout (s).
    For gantrel-browse: plant (units below Objects/Plant), max_references_per_node (per Browse
    answer), max_nodes_per_browse and max_nodes_per_read (the operation limits; None:
    node-opcua's).
    A PLC's publish limits (None: node-opcua's own): max_publish_requests (Publish requests
    queued per session), min_publishing_interval (ms), max_notifications_per_publish.
    """

    def __init__(self, *, demo=False, bulk=0, bulk_interval=100, explicit_null=False,
                 security_revert=True, port=0, max_session_timeout=None, idle_timeout=None,
                 max_items_per_call=None, max_items_per_subscription=None,
                 max_subscriptions=None, no_anonymous=(), users=None, start_timeout=30.0,
                 plant=0, max_references_per_node=0, max_nodes_per_browse=None,
                 max_nodes_per_read=None, max_publish_requests=None,
                 min_publishing_interval=None, max_notifications_per_publish=None):
        self._opts = dict(demo=demo, bulk=bulk, bulk_interval=bulk_interval,
                          explicit_null=explicit_null, security_revert=security_revert,
                          port=port, max_session_timeout=max_session_timeout,
                          idle_timeout=idle_timeout, max_items_per_call=max_items_per_call,
                          max_items_per_subscription=max_items_per_subscription,
                          max_subscriptions=max_subscriptions,
                          no_anonymous=list(no_anonymous), users=dict(users or {}))
        self._browse_opts = dict(plant=plant, max_references_per_node=max_references_per_node,
                                 max_nodes_per_browse=max_nodes_per_browse,
                                 max_nodes_per_read=max_nodes_per_read)
        self._publish_limits = {"--max-publish-requests": max_publish_requests,
                                "--min-publishing-interval": min_publishing_interval,
                                "--max-notifications-per-publish": max_notifications_per_publish}
        self._start_timeout = start_timeout
        self._proc = None
        self._tmp = None
        self.info = None

    def start(self):
        node = shutil.which("node")
        if not node:
            raise PeerError("node is not installed (run scripts/install-deps test)")
        if not os.path.isdir(os.path.join(PEER_DIR, "node_modules", "node-opcua")):
            raise PeerError("tests/peer/node_modules is missing (run scripts/install-deps test)")
        self._tmp = tempfile.TemporaryDirectory(prefix="gantrel-peer-")
        self.dir = self._tmp.name
        self.pki_dir = os.path.join(self.dir, "pki")
        o = self._opts
        cmd = [node]
        if o["security_revert"]:
            cmd.append("--security-revert=CVE-2023-46809")
        cmd += [os.path.join(PEER_DIR, "server.js"), "--port", str(o["port"]),
                "--control-port", "0", "--pki", self.pki_dir]
        if o["demo"]:
            cmd.append("--demo")
        if o["bulk"]:
            cmd += ["--bulk", str(o["bulk"]), "--bulk-interval", str(o["bulk_interval"])]
        if o["explicit_null"]:
            cmd.append("--explicit-null")
        if o["max_session_timeout"] is not None:
            cmd += ["--max-session-timeout", str(o["max_session_timeout"])]
        if o["idle_timeout"] is not None:
            cmd += ["--idle-timeout", str(o["idle_timeout"])]
        if o["max_items_per_call"] is not None:
            cmd += ["--max-items-per-call", str(o["max_items_per_call"])]
        if o["max_items_per_subscription"] is not None:
            cmd += ["--max-items-per-subscription", str(o["max_items_per_subscription"])]
        if o["max_subscriptions"] is not None:
            cmd += ["--max-subscriptions", str(o["max_subscriptions"])]
        for endpoint in o["no_anonymous"]:
            cmd += ["--no-anonymous", endpoint]
        for name, password in o["users"].items():
            cmd += ["--user", "%s:%s" % (name, password)]
        for key, value in self._browse_opts.items():
            if value is not None and (value or key.startswith("max_nodes")):
                cmd += ["--" + key.replace("_", "-"), str(value)]
        for flag, value in self._publish_limits.items():
            if value is not None:
                cmd += [flag, str(value)]
        self._proc = subprocess.Popen(cmd, cwd=self.dir, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        _track(self._proc)
        self._out = LineReader(self._proc.stdout)
        i = self._out.wait_for(lambda l: l.startswith("ready {"), self._start_timeout)
        if i is None:
            self.stop()
            raise PeerError("test peer did not become ready within %.0fs; output:\n%s"
                            % (self._start_timeout, self.output()))
        self.info = json.loads(self._out.lines()[i][len("ready "):])
        self.endpoint = self.info["endpoint"]
        self.port = self.info["port"]
        self.control_port = self.info["controlPort"]
        self.server_cert = self.info["serverCertDer"]
        self.server_cert_pem = self.info["serverCertPem"]
        self.ns = self.info["namespace"]
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def output(self):
        """Everything the peer printed so far (stdout and stderr), for failure messages."""
        return "\n".join(self._out.lines()) if self._proc else ""

    def alive(self):
        return self._proc is not None and self._proc.poll() is None

    def stop(self, timeout=5.0):
        """SIGTERM, SIGKILL after timeout; removes the temporary folder. Returns the status."""
        status = None
        if self._proc is not None:
            status = _terminate(self._proc, timeout)
            self._out.join(2)
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None
        return status

    def _call(self, method, path, body=None, timeout=10.0):
        conn = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=timeout)
        try:
            data = None if body is None else json.dumps(body)
            conn.request(method, path, body=data,
                         headers={"Content-Type": "application/json"} if data else {})
            resp = conn.getresponse()
            payload = json.loads(resp.read() or b"{}")
        finally:
            conn.close()
        if resp.status != 200:
            raise PeerError("%s %s: %s" % (method, path, payload.get("error", resp.status)))
        return payload

    @staticmethod
    def _describe(node, type, value=None, *, dimensions=None, status=None, source_timestamp=...):
        item = {"node": node, "type": type, "value": value}
        if dimensions is not None:
            item["dimensions"] = list(dimensions)
        if status is not None:
            item["status"] = status
        if source_timestamp is not ...:
            item["sourceTimestamp"] = source_timestamp  # None: no source timestamp
        return item

    def set(self, node, type, value=None, *, dimensions=None, status=None,
            source_timestamp=...):
        """Sets a node's value (see tests/peer/README.md for the JSON forms of each type).

        type is a built-in type name or "Null"; a list value makes an array, dimensions a matrix
        of the flat list; status is the DataValue's status code (name or number);
        source_timestamp an RFC 3339 text, or None for a DataValue without one."""
        return self._call("POST", "/set", self._describe(node, type, value, dimensions=dimensions,
                                                     status=status,
                                                     source_timestamp=source_timestamp))

    def set_many(self, items):
        """Several values in one call: items are dicts {"node", "type", "value", ...}."""
        return self._call("POST", "/set", list(items))

    def stats(self):
        """{"sessions", "subscriptions", "monitoredItems", "channels", "sessionList",
        "subscriptionList", "monitoredItemList", "orphanSubscriptions"} (see the README)."""
        return self._call("GET", "/stats")

    def opened(self):
        """{"connections", "channels", "sessions"}: how many of each clients opened since the
        peer started, closed since or not."""
        return self._call("GET", "/opened")

    def requests(self):
        """{request type name: how many the server received}, e.g. {"BrowseRequest": 3}."""
        return self._call("GET", "/requests")

    def monitored_nodes(self):
        """Node ids of the current monitored items, in the server's order."""
        return [m["node"] for m in self.stats()["monitoredItemList"]]

    def drop(self):
        """Cuts every client TCP connection; returns how many there were."""
        return self._call("POST", "/drop", {})["dropped"]

    def close_sessions(self):
        """Closes every session on the server (connections stay open); returns how many."""
        return self._call("POST", "/close-sessions", {})["closed"]

    def reset(self):
        """Resets every client TCP connection (RST); returns how many there were."""
        return self._call("POST", "/reset", {})["reset"]

    def bulk(self, running=None):
        """Pauses (False) or resumes (True) the Bulk ticks; returns {"running", "tick"}."""
        return self._call("POST", "/bulk", {} if running is None else {"running": running})

    def wait_for_tick(self, tick, timeout=60.0):
        """Waits until the Bulk nodes have made tick; returns the tick then. Raises
        AssertionError at the deadline."""
        deadline = time.monotonic() + timeout
        while (now := self.bulk()["tick"]) < tick:
            if time.monotonic() > deadline:
                raise AssertionError("the peer did not reach tick %d in %.0f s" % (tick, timeout))
            time.sleep(0.05)
        return now

    def config(self, **kw):
        """Run-time switches, e.g. config(explicitNull=True)."""
        return self._call("POST", "/config", kw)

    def wait_for_stats(self, pred, timeout=10.0):
        """Polls stats() until pred(stats) holds; returns the stats or raises AssertionError."""
        deadline = time.monotonic() + timeout
        while True:
            s = self.stats()
            if pred(s):
                return s
            if time.monotonic() >= deadline:
                raise AssertionError("peer stats did not reach the expected state within "
                                     "%.1fs; last: %s" % (timeout, json.dumps(s)))
            time.sleep(0.05)


# ------------------------------------------------------------------------------------------------
# gantrel itself.


def gantrel_bin():
    path = os.environ.get("GANTREL_BIN")
    if not path:
        raise RuntimeError("GANTREL_BIN is not set (run the e2e tests through ctest)")
    return path


class Gantrel:
    """gantrel started with args; standard error collected line by line.

    with Gantrel(["-endpoint", peer.endpoint, "-port", str(port), ...]) as g:
        g.wait_for_line(r"Created prom metric", timeout=10)
        ...
    On leaving the block gantrel gets SIGTERM, then SIGKILL.
    """

    def __init__(self, args, *, env=None, binary=None, cwd=None):
        self.args = [str(a) for a in args]
        self._env = env
        self._binary = binary or gantrel_bin()
        self._cwd = cwd
        self._proc = None

    def start(self):
        self._proc = subprocess.Popen([self._binary] + self.args, cwd=self._cwd, env=self._env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
        _track(self._proc)
        self._err = LineReader(self._proc.stderr)
        self._out = LineReader(self._proc.stdout)
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    @property
    def pid(self):
        return self._proc.pid

    def lines(self):
        """The standard error lines so far."""
        return self._err.lines()

    def stderr(self):
        return "\n".join(self._err.lines())

    def stdout_lines(self):
        return self._out.lines()

    def wait_for_line(self, regex, timeout=10.0, start=0):
        """re.Match of the first stderr line (from index start on) that regex finds (re.search).
        Raises AssertionError with the whole stderr if gantrel exits or the deadline passes
        first."""
        rx = re.compile(regex)
        i = self._err.wait_for(lambda l: rx.search(l) is not None, timeout, start)
        if i is None:
            status = self._proc.poll()
            raise AssertionError("no stderr line matching %r within %.1fs (%s); stderr:\n%s"
                                 % (regex, timeout,
                                    "running" if status is None else "exit status %d" % status,
                                    self.stderr()))
        return rx.search(self._err.lines()[i])

    def line_index(self, regex, start=0):
        """Index of the first stderr line so far that regex finds, or None (no waiting)."""
        rx = re.compile(regex)
        for i, l in enumerate(self._err.lines()[start:], start):
            if rx.search(l):
                return i
        return None

    def wait(self, timeout=10.0):
        """Waits for gantrel to exit; returns its status. Raises AssertionError (after killing
        it) if it still runs at the deadline."""
        try:
            status = self._proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            _terminate(self._proc, 2.0)
            raise AssertionError("gantrel still running after %.1fs; stderr:\n%s"
                                 % (timeout, self.stderr()))
        self._err.join(2)
        self._out.join(2)
        _untrack(self._proc)
        return status

    def running(self):
        return self._proc is not None and self._proc.poll() is None

    def send_signal(self, sig):
        self._proc.send_signal(sig)

    def stop(self, timeout=5.0):
        """SIGTERM, then SIGKILL after timeout. Returns the exit status (negative: signal)."""
        if self._proc is None:
            return None
        status = _terminate(self._proc, timeout)
        self._err.join(2)
        self._out.join(2)
        return status


def run_gantrel(args, timeout=10.0, *, env=None, stdout=False, binary=None):
    """Runs gantrel to completion. Returns (status, stderr text), or (status, stderr, stdout)
    with stdout=True. Raises AssertionError if it runs past timeout (it is killed then)."""
    g = Gantrel(args, env=env, binary=binary).start()
    try:
        status = g.wait(timeout)
    finally:
        g.stop()
    err = "".join(l + "\n" for l in g.lines())
    if stdout:
        return status, err, "".join(l + "\n" for l in g.stdout_lines())
    return status, err


def bulk_node_list(directory, nodes):
    """A node list of the peer's first `nodes` Bulk nodes as bulk_0, bulk_1, ...; its path."""
    return write_node_list(directory, [("ns=1;s=Bulk.%d" % i, "bulk_%d" % i)
                                       for i in range(nodes)])


def write_node_list(directory, entries):
    """Writes a node list of (node, metric[, bit]) entries to a new file in directory; returns
    its path."""
    fd, path = tempfile.mkstemp(suffix=".yaml", dir=directory)
    with os.fdopen(fd, "w") as f:
        f.write("[]\n" if not entries else "")
        for e in entries:
            f.write("- nodeName: %s\n  metricName: %s\n" % (e[0], e[1]))
            if len(e) > 2:
                f.write("  extractBit: %d\n" % e[2])
    return path


# ------------------------------------------------------------------------------------------------
# HTTP and the exposition format.


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # {lower-case name: value}
        self.body = body  # bytes as received

    @property
    def text(self):
        """The body as text, gunzipped if the response says gzip."""
        body = self.body
        if self.headers.get("content-encoding", "").lower() == "gzip":
            body = gzip.decompress(body)
        return body.decode("utf-8")

    def __repr__(self):
        return "Response(%d, %r, %d bytes)" % (self.status, self.headers, len(self.body))


def scrape(port, headers=None, path="/metrics", host="127.0.0.1", timeout=5.0, method="GET"):
    """One HTTP request; returns a Response (status, headers, raw body). Raises OSError when
    nothing listens."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path, headers=headers or {})
        r = conn.getresponse()
        body = r.read()
        return Response(r.status, {k.lower(): v for k, v in r.getheaders()}, body)
    finally:
        conn.close()


def wait_for_http(port, timeout=10.0, path="/metrics", proc=None):
    """Polls until the port answers an HTTP request; returns that Response. With proc (a
    Gantrel), fails at once if the process has exited."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return scrape(port, path=path, timeout=2.0)
        except OSError as e:
            last = e
        if proc is not None and not proc.running():
            raise AssertionError("gantrel exited before serving HTTP; stderr:\n%s"
                                 % proc.stderr())
        if time.monotonic() >= deadline:
            raise AssertionError("nothing answered HTTP on port %d within %.1fs: %s"
                                 % (port, timeout, last))
        time.sleep(0.05)


def wait_for_metrics(port, pred, timeout=10.0, headers=None, proc=None):
    """Scrapes until pred(parse_metrics(text)) holds; returns those metrics. A KeyError in pred
    (a gauge without a sample yet) counts as not holding. Raises AssertionError with the last
    body at the deadline."""
    deadline = time.monotonic() + timeout
    text = None
    while True:
        try:
            r = scrape(port, headers=headers, timeout=2.0)
            text = r.text
            if r.status == 200:
                m = parse_metrics(text)
                if pred(m):
                    return m
        except (OSError, KeyError):
            pass
        if proc is not None and not proc.running():
            raise AssertionError("gantrel exited; stderr:\n%s" % proc.stderr())
        if time.monotonic() >= deadline:
            raise AssertionError("metrics did not reach the expected state within %.1fs; "
                                 "last scrape:\n%s" % (timeout, text))
        time.sleep(0.05)


_SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*(?:\{.*\})?)\s+(\S+)(?:\s+(-?\d+))?$')


def parse_value(s):
    if s in ("+Inf", "Inf"):
        return math.inf
    if s == "-Inf":
        return -math.inf
    if s == "NaN":
        return math.nan
    return float(s)


def parse_metrics(text):
    """{series: value} of the text exposition format. The series is the name with its label
    set exactly as written ('name' or 'name{a="b"}'); values are floats (NaN, +Inf, -Inf
    included). Comment lines are skipped; a malformed line raises ValueError."""
    out = {}
    for line in text.splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        m = _SAMPLE.match(line)
        if not m:
            raise ValueError("malformed exposition line: %r" % line)
        out[m.group(1)] = parse_value(m.group(2))
    return out


def parse_metadata(text):
    """{metric family name: {"help": text or None, "type": text or None}} from the # HELP and
    # TYPE lines (help text unescaped)."""
    out = {}
    for line in text.splitlines():
        m = re.match(r"^# (HELP|TYPE) (\S+)(?: (.*))?$", line)
        if not m:
            continue
        entry = out.setdefault(m.group(2), {"help": None, "type": None})
        val = m.group(3) or ""
        if m.group(1) == "HELP":
            entry["help"] = val.replace("\\n", "\n").replace("\\\\", "\\")
        else:
            entry["type"] = val
    return out


# ------------------------------------------------------------------------------------------------
# Certificates.


def make_cert(directory, name="client", bits=2048, uri="urn:gantrel:test-client",
              days=365, der=False, pkcs8=False):
    """A self-signed RSA certificate and its key, made with openssl. Returns (cert, key) paths:
    cert as name.pem (or name.der with der=True), key as name-key.pem in PKCS#1 form (PKCS#8
    with pkcs8=True). The certificate carries the URI as subject alternative name and the key
    usages an OPC UA application certificate has."""
    os.makedirs(directory, exist_ok=True)
    key = os.path.join(directory, name + "-key.pem")
    pem = os.path.join(directory, name + ".pem")
    subprocess.run(["openssl", "genrsa", "-out", key + ".tmp", str(bits)], check=True,
                   capture_output=True, timeout=60)
    if pkcs8:
        subprocess.run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", key + ".tmp",
                        "-out", key], check=True, capture_output=True, timeout=30)
    else:
        subprocess.run(["openssl", "rsa", "-in", key + ".tmp", "-out", key, "-traditional"],
                       check=True, capture_output=True, timeout=30)
    os.remove(key + ".tmp")
    subprocess.run([
        "openssl", "req", "-x509", "-new", "-key", key, "-out", pem, "-days", str(days),
        "-subj", "/CN=gantrel test %s" % name, "-sha256",
        "-addext", "subjectAltName=URI:%s,DNS:localhost,IP:127.0.0.1" % uri,
        "-addext", "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,"
                   "dataEncipherment",
        "-addext", "extendedKeyUsage=clientAuth,serverAuth",
        "-addext", "basicConstraints=critical,CA:FALSE",
    ], check=True, capture_output=True, timeout=30)
    if not der:
        return pem, key
    out = os.path.join(directory, name + ".der")
    subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER", "-out", out], check=True,
                   capture_output=True, timeout=30)
    os.remove(pem)
    return out, key


# ------------------------------------------------------------------------------------------------
# A Prometheus server.


class PrometheusError(Exception):
    pass


class Prometheus:
    """Debian's Prometheus in a temporary folder, on a free loopback port, scraping static
    targets every second, with the given --enable-feature values.

    with Prometheus({"gantrel": ["127.0.0.1:9686", ...]}) as prom:
        prom.query('up{job="gantrel"}')        # the result list of an instant query
        prom.api("/api/v1/label/job/values")   # the "data" of any API call
    """

    def __init__(self, jobs, *, features=(), start_timeout=30.0):
        self._jobs = jobs
        self._features = features
        self._start_timeout = start_timeout
        self._proc = None
        self._tmp = None

    def start(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="gantrel-prometheus-")
        d = self._tmp.name
        config = os.path.join(d, "prometheus.yml")
        with open(config, "w") as f:
            # JSON is YAML.
            json.dump({"global": {"scrape_interval": "1s", "scrape_timeout": "1s"},
                       "scrape_configs": [{"job_name": job,
                                           "static_configs": [{"targets": targets}]}
                                          for job, targets in self._jobs.items()]}, f)
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self._log = os.path.join(d, "prometheus.log")
        with open(self._log, "wb") as log:
            self._proc = subprocess.Popen(
                ["prometheus", "--config.file=" + config,
                 "--storage.tsdb.path=" + os.path.join(d, "data"),
                 "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"]
                + ["--enable-feature=" + f for f in self._features],
                cwd=d, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        _track(self._proc)
        deadline = time.monotonic() + self._start_timeout
        while True:
            try:
                if scrape(self.port, path="/-/ready", timeout=2.0).status == 200:
                    return self
            except OSError:
                pass
            if self._proc.poll() is not None or time.monotonic() >= deadline:
                log = self.log()
                self.stop()
                raise PrometheusError("Prometheus did not become ready; log:\n" + log)
            time.sleep(0.1)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def stop(self):
        if self._proc is not None:
            _terminate(self._proc, 10.0)
            self._proc = None
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None

    def running(self):
        return self._proc is not None and self._proc.poll() is None

    def log(self):
        with open(self._log, errors="replace") as f:
            return f.read()[-3000:]

    def api(self, path, params=()):
        """The "data" of a GET of the HTTP API; params is a list of (name, value). Raises
        PrometheusError with Prometheus' error text when it refuses (a query that does not
        parse, say)."""
        query = urllib.parse.urlencode(list(params))
        try:
            with urllib.request.urlopen("%s%s?%s" % (self.url, path, query), timeout=10) as r:
                answer = json.load(r)
        except urllib.error.HTTPError as e:
            answer = json.loads(e.read() or b"{}")
        if answer.get("status") != "success":
            raise PrometheusError("%s: %s" % (path, answer.get("error", answer)))
        return answer["data"]

    def query(self, promql):
        """The result list of an instant query ([{"metric": {...}, "value": [t, "v"]}, ...])."""
        return self.api("/api/v1/query", [("query", promql)])["result"]
