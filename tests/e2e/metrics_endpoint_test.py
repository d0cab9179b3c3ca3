"""End to end: the /metrics endpoint of the real binary, read by real clients: plain HTTP by hand
and through http.client, promtool, and a Prometheus server."""

import gzip
import json
import os
import re
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import harness

TEXT = "text/plain; version=0.0.4; charset=utf-8"
PLAIN = "text/plain; charset=utf-8"
PROTO_MEDIA = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily"
PROTO = ("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
         "encoding=delimited")
PROTO_TEXT = ("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
              "encoding=text")
HEADER_LIMIT = 1024 * 1024 + 4096  # request line and headers
NOT_FOUND = b"404 page not found\n"

# Metric types of the protobuf exposition.
COUNTER, GAUGE = 0, 1


# ------------------------------------------------------------------------------------------------
# The delimited protobuf exposition, decoded just far enough to compare it with the text.


def _varint(buf, i):
    value = shift = 0
    while True:
        if i >= len(buf):
            raise ValueError("truncated varint")
        b = buf[i]
        i += 1
        value |= (b & 0x7F) << shift
        if b < 0x80:
            return value, i
        shift += 7


def _fields(msg):
    """[(field number, value)] of one message: int for a varint, float for a 64-bit field (all
    64-bit fields here are doubles), bytes for a length-delimited field."""
    out, i = [], 0
    while i < len(msg):
        key, i = _varint(msg, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = _varint(msg, i)
        elif wire == 1:
            if i + 8 > len(msg):
                raise ValueError("truncated double")
            value = struct.unpack_from("<d", msg, i)[0]
            i += 8
        elif wire == 2:
            n, i = _varint(msg, i)
            if i + n > len(msg):
                raise ValueError("truncated field %d" % number)
            value = msg[i:i + n]
            i += n
        else:
            raise ValueError("unexpected wire type %d" % wire)
        out.append((number, value))
    return out


def _one(fields, number, default=None):
    values = [v for n, v in fields if n == number]
    if len(values) > 1:
        raise ValueError("field %d repeated" % number)
    return values[0] if values else default


def parse_delimited(body):
    """[(name, type, {series: value})] of a length-delimited stream of MetricFamily messages.
    The series is written as in the text format: name or name{label="value",...}."""
    families, i = [], 0
    while i < len(body):
        n, i = _varint(body, i)
        if i + n > len(body):
            raise ValueError("truncated message")
        family = _fields(body[i:i + n])
        i += n
        name = _one(family, 1).decode()
        kind = _one(family, 3, COUNTER)
        series = {}
        for number, raw in family:
            if number != 4:
                continue
            metric = _fields(raw)
            labels = ",".join('%s="%s"' % (_one(_fields(p), 1).decode(),
                                           escape_label_value(_one(_fields(p), 2).decode()))
                              for n2, p in metric if n2 == 1)
            holder = _one(metric, 2) or _one(metric, 3) or _one(metric, 5)
            value = _one(_fields(holder), 1, 0.0) if holder is not None else None
            series[name + ("{%s}" % labels if labels else "")] = value
        families.append((name, kind, series))
    return families


def escape_label_value(v):
    """A label value as the text format writes it."""
    return v.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def family_names(text):
    """Names of the # TYPE lines of a text exposition, in order."""
    return re.findall(r"^# TYPE (\S+) ", text, re.M)


# ------------------------------------------------------------------------------------------------
# HTTP by hand.


class RawConnection:
    """One TCP connection on which the test writes requests byte by byte and reads responses."""

    def __init__(self, port, host="127.0.0.1", timeout=15.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed with %d bytes unread: %r"
                           % (len(self.buf), self.buf[:200]))
        self.buf += data

    def response(self, head=False):
        """(status line, {lower-case header: value}, body) of the next response. The body is
        Content-Length bytes, none for HEAD, or everything up to the close without a length."""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        top, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = top.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
        if head:
            return lines[0], headers, b""
        if "content-length" in headers:
            n = int(headers["content-length"])
            while len(self.buf) < n:
                self._fill()
            body, self.buf = self.buf[:n], self.buf[n:]
        else:
            while True:
                try:
                    self._fill()
                except EOFError:
                    break
            body, self.buf = self.buf, b""
        return lines[0], headers, body

    def at_eof(self):
        """True if the peer closed the connection with nothing more to read."""
        if self.buf:
            return False
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


def request(method, path, headers=(), version="HTTP/1.1"):
    lines = ["%s %s %s" % (method, path, version)] + ["%s: %s" % h for h in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


# ------------------------------------------------------------------------------------------------
# A byte-for-byte TCP relay in front of gantrel that notes which formats were asked and served.


class Relay:
    _ACCEPT = re.compile(rb"\r\nAccept: ([^\r\n]*)\r\n", re.I)
    _CONTENT_TYPE = re.compile(rb"\r\nContent-Type: ([^\r\n]*)\r\n", re.I)

    def __init__(self, target_port):
        self.target_port = target_port
        self.accepts, self.content_types = set(), set()
        self._lock = threading.Lock()
        self._socks = []
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def _accept_loop(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=10)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            with self._lock:
                self._socks += [client, upstream]
            threading.Thread(target=self._pump, args=(client, upstream, self._ACCEPT,
                                                      self.accepts), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, self._CONTENT_TYPE,
                                                      self.content_types), daemon=True).start()

    def _pump(self, src, dst, rx, seen):
        window = b""
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    dst.shutdown(socket.SHUT_WR)
                    return
                dst.sendall(data)
                window = window[-4096:] + data
                with self._lock:
                    seen.update(m.decode("latin-1") for m in rx.findall(window))
        except OSError:
            return

    def close(self):
        self._listener.close()
        with self._lock:
            for s in self._socks:
                s.close()


# ------------------------------------------------------------------------------------------------


class MetricsEndpointTest(unittest.TestCase):
    # temp's value never changes; t_other is not written canonically and never gets a value.
    # The same two nodes also feed the two samples of one labelled family.
    NODES = [("ns=1;s=Double", "dbl", None), ("ns=1;s=Temperature", "temp", None),
             ("ns=1;Temperature", "t_other", None),
             ("ns=1;s=Double", "lab", {"k": 'a"b\\c\nd', "j": "1"}),
             ("ns=1;s=Temperature", "lab", {"k": "2", "j": "1"})]
    LAB_DBL = 'lab{j="1",k="a\\"b\\\\c\\nd"}'
    LAB_TEMP = 'lab{j="1",k="2"}'

    @classmethod
    def setUpClass(cls):
        cls.peer = harness.Peer().start()
        cls.addClassCleanup(cls.peer.stop)
        cls.tmp = tempfile.TemporaryDirectory(prefix="gantrel-endpoint-")
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.config = os.path.join(cls.tmp.name, "nodes.yaml")
        with open(cls.config, "w") as f:
            for node, metric, labels in cls.NODES:
                f.write("- nodeName: %s\n  metricName: %s\n" % (node, metric))
                if labels:
                    f.write("  labels: %s\n" % json.dumps(labels))
        cls.port = harness.free_port()
        cls.g = harness.Gantrel(["-config", cls.config, "-endpoint", cls.peer.endpoint,
                                 "-port", cls.port]).start()
        cls.addClassCleanup(cls.g.stop)
        cls.g.wait_for_line(r"Serving metrics on :%d$" % cls.port, timeout=30)
        # Wait on a path the metrics handler does not serve, so that the next two requests are
        # the handler's first and second scrapes.
        harness.wait_for_http(cls.port, path="/", proc=cls.g)
        cls.first = harness.scrape(cls.port)
        cls.second = harness.scrape(cls.port)
        harness.wait_for_metrics(cls.port, lambda m: "temp" in m and "dbl" in m, proc=cls.g)

    def setUp(self):
        self.assertTrue(self.g.running(), self.g.stderr())

    def get(self, headers=None, path="/metrics", method="GET", host="127.0.0.1"):
        return harness.scrape(self.port, headers=headers, path=path, method=method, host=host)

    def assert_serves(self):
        """A normal scrape on a new connection is answered in full."""
        r = self.get()
        self.assertEqual(r.status, 200)
        self.assertIn("temp", harness.parse_metrics(r.text))

    def wait_for_text_line(self, line, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            text = self.get().text
            if line in text.splitlines():
                return text
            if time.monotonic() >= deadline:
                self.fail("no line %r in the scrape within %.0fs:\n%s" % (line, timeout, text))
            time.sleep(0.05)

    # --- the text scrape and the handler's own metrics --------------------------------------------

    def test_first_scrapes_of_a_fresh_instance(self):
        for r in (self.first, self.second):
            self.assertEqual(r.status, 200)
            self.assertEqual(r.headers["content-type"], TEXT)
            self.assertNotIn("content-encoding", r.headers)
        text = self.first.text
        names = family_names(text)
        self.assertEqual(names, sorted(names, key=lambda n: n.encode()))
        for name in ["gantrel_message_count", "gantrel_uptime_seconds",
                     "process_cpu_seconds_total", "process_max_fds", "process_open_fds",
                     "process_resident_memory_bytes", "process_start_time_seconds",
                     "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                     "promhttp_metric_handler_requests_in_flight",
                     "promhttp_metric_handler_requests_total"]:
            self.assertIn(name, names)
        self.assertLess(names.index("gantrel_message_count"), names.index("gantrel_uptime_seconds"))
        self.assertLess(names.index("gantrel_uptime_seconds"),
                        names.index("process_cpu_seconds_total"))
        # Every sample stands under its own family's # TYPE line.
        family = None
        for line in text.splitlines():
            if line.startswith("# TYPE "):
                family = line.split()[2]
            elif line and not line.startswith("#"):
                self.assertEqual(re.match(r"[^{ ]+", line).group(0), family, line)

        total = 'promhttp_metric_handler_requests_total{code="%s"}'
        first, second = harness.parse_metrics(text), harness.parse_metrics(self.second.text)
        # A node gauge has no sample until its node's first value (never, for t_other): the first
        # scrape shows each either without a sample or with the peer's value, never a 0.
        self.assertNotIn("t_other", names)
        for name, value in [("dbl", 3.25), ("temp", 21.5), (self.LAB_DBL, 3.25),
                            (self.LAB_TEMP, 21.5)]:
            if name in first:
                self.assertEqual(first[name], value, name)
        self.assertEqual(first["promhttp_metric_handler_requests_in_flight"], 1)
        self.assertEqual([first[total % c] for c in ("200", "500", "503")], [0, 0, 0])
        self.assertEqual(second["promhttp_metric_handler_requests_in_flight"], 1)
        self.assertEqual([second[total % c] for c in ("200", "500", "503")], [1, 0, 0])

    def test_gauge_values_in_the_text(self):
        cases = [(1234567, "1.234567e+06"), (0.5, "0.5"), (123456, "123456"), (1e-05, "1e-05"),
                 (0.0001, "0.0001"), (-1, "-1"), (1, "1"), ("NaN", "NaN"),
                 ("-Infinity", "-Inf"), (0.1, "0.1")]
        for value, text in cases:
            with self.subTest(value=value):
                self.peer.set("ns=1;s=Double", "Double", value)
                self.wait_for_text_line("dbl " + text)

    # --- negotiation and compression --------------------------------------------------------------

    def test_format_and_encoding_follow_the_request_headers(self):
        reference = self.get().text
        ref_names = family_names(reference)
        ref_values = harness.parse_metrics(reference)
        labelled = {k: ref_values[k] for k in (self.LAB_DBL, self.LAB_TEMP)}

        def text_body(body):
            self.assertEqual(family_names(body.decode()), ref_names)
            values = harness.parse_metrics(body.decode())
            self.assertEqual({k: values.get(k) for k in labelled}, labelled)

        def proto_body(body):
            families = parse_delimited(body)
            self.assertEqual([f[0] for f in families], ref_names)
            kinds = {name: kind for name, kind, _ in families}
            self.assertEqual((kinds["temp"], kinds["gantrel_message_count"]), (GAUGE, COUNTER))
            self.assertNotIn("t_other", kinds)
            series = {k: v for _, _, s in families for k, v in s.items()}
            for key in ["temp", self.LAB_DBL, self.LAB_TEMP, "process_max_fds",
                        'promhttp_metric_handler_requests_total{code="500"}']:
                self.assertEqual(series[key], ref_values[key], key)

        def proto_text_body(body):
            text = body.decode()
            for name in ref_names:
                self.assertIn('name: "%s"' % name, text)
            self.assertIn('  label {\n    name: "j"\n    value: "1"\n  }\n'
                          '  label {\n    name: "k"\n    value: "a\\"b\\\\c\\nd"\n  }\n', text)

        cases = [
            # name, request headers, Content-Type, gzip, body check
            ("no headers", {}, TEXT, False, text_body),
            ("openmetrics", {"Accept": "application/openmetrics-text"}, TEXT, False, text_body),
            ("openmetrics versioned",
             {"Accept": "application/openmetrics-text; version=1.0.0; charset=utf-8"},
             TEXT, False, text_body),
            ("text/plain", {"Accept": "text/plain"}, TEXT, False, text_body),
            ("delimited", {"Accept": PROTO_MEDIA + ";encoding=delimited"}, PROTO, False,
             proto_body),
            ("higher q wins over earlier",
             {"Accept": "text/plain;version=0.0.4;q=0.3, " + PROTO_MEDIA +
                        ";encoding=delimited;q=0.7"}, PROTO, False, proto_body),
            ("protobuf text", {"Accept": PROTO_MEDIA + ";encoding=text"}, PROTO_TEXT, False,
             proto_text_body),
            ("deflate, gzip", {"Accept-Encoding": "deflate, gzip"}, TEXT, True, text_body),
            ("deflate only", {"Accept-Encoding": "deflate"}, TEXT, False, text_body),
            ("gzip;q=0", {"Accept-Encoding": "gzip;q=0"}, TEXT, True, text_body),
            ("delimited gzip", {"Accept": PROTO_MEDIA + ";encoding=delimited",
                                "Accept-Encoding": "gzip"}, PROTO, True, proto_body),
        ]
        for name, headers, content_type, gzipped, check in cases:
            with self.subTest(name):
                r = self.get(headers)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.headers["content-type"], content_type)
                body = r.body
                if gzipped:
                    self.assertEqual(r.headers.get("content-encoding"), "gzip")
                    self.assertEqual(body[:2], b"\x1f\x8b")
                    body = gzip.decompress(body)
                else:
                    self.assertNotIn("content-encoding", r.headers)
                check(body)

    # --- routing, methods, connections ------------------------------------------------------------

    def test_routing(self):
        cases = [
            # method, path, host, status, Location
            ("GET", "/", "127.0.0.1", 404, None),
            ("GET", "/metrics/", "127.0.0.1", 404, None),
            ("GET", "/metricsx", "127.0.0.1", 404, None),
            ("GET", "/Metrics", "127.0.0.1", 404, None),
            ("GET", "//metrics", "127.0.0.1", 301, "/metrics"),
            ("GET", "/x/../metrics?x=1", "127.0.0.1", 301, "/metrics?x=1"),
            ("GET", "/./metrics/", "127.0.0.1", 301, "/metrics/"),
            ("GET", "/metrics?x=1", "127.0.0.1", 200, None),
            ("POST", "/metrics", "127.0.0.1", 200, None),
            ("DELETE", "/metrics", "127.0.0.1", 200, None),
            ("GET", "/metrics", "::1", 200, None),
        ]
        for method, path, host, status, location in cases:
            with self.subTest(method=method, path=path, host=host):
                r = self.get(path=path, method=method, host=host)
                self.assertEqual(r.status, status)
                if status == 200:
                    self.assertEqual(r.headers["content-type"], TEXT)
                    self.assertIn("temp", harness.parse_metrics(r.text))
                elif status == 404:
                    self.assertEqual(r.body, NOT_FOUND)
                    self.assertEqual(r.headers["content-type"], PLAIN)
                    self.assertEqual(r.headers["x-content-type-options"], "nosniff")
                else:
                    self.assertEqual(r.headers["location"], location)

    def test_connections_by_hand(self):
        host = ("Host", "127.0.0.1")
        count = 'promhttp_metric_handler_requests_total{code="200"}'
        with self.subTest("HTTP/1.0 closes after the answer"):
            c = RawConnection(self.port)
            try:
                c.send(request("GET", "/metrics", version="HTTP/1.0"))
                status, headers, body = c.response()
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertEqual(headers["content-type"], TEXT)
                self.assertIn("temp", harness.parse_metrics(body.decode()))
                self.assertTrue(c.at_eof())
            finally:
                c.close()
        with self.subTest("HTTP/1.0 keep-alive: two requests on one connection"):
            c = RawConnection(self.port)
            try:
                for _ in range(2):
                    c.send(request("GET", "/metrics", [("Connection", "keep-alive")],
                                   version="HTTP/1.0"))
                    status, _, body = c.response()
                    self.assertEqual(status, "HTTP/1.0 200 OK")
                    self.assertIn("temp", harness.parse_metrics(body.decode()))
            finally:
                c.close()
        with self.subTest("HTTP/1.1: HEAD without body, then two GETs on one connection"):
            c = RawConnection(self.port)
            try:
                c.send(request("HEAD", "/metrics", [host]))
                status, headers, _ = c.response(head=True)
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertEqual(headers["content-type"], TEXT)
                # Had HEAD sent a body, its first bytes would stand where the next status line
                # is read.
                c.send(request("GET", "/metrics", [host]))
                status, _, body = c.response()
                self.assertEqual(status, "HTTP/1.1 200 OK")
                before = harness.parse_metrics(body.decode())[count]
                c.send(request("GET", "/metrics", [host, ("Connection", "close")]))
                status, _, body = c.response()
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertEqual(harness.parse_metrics(body.decode())[count], before + 1)
                self.assertTrue(c.at_eof())
            finally:
                c.close()

    # --- bad input --------------------------------------------------------------------------------

    def test_bad_input_is_answered_or_closed_and_serving_goes_on(self):
        host, close = ("Host", "127.0.0.1"), ("Connection", "close")
        base = len(request("GET", "/metrics", [host, close, ("X-Big", "")]))
        many = ",".join(["application/x-junk;q=0.5"] * 9999 + [PROTO_MEDIA + ";encoding=delimited"])
        cases = [
            # name, bytes sent, status (None: a 4xx answer or a close), Content-Type or Location
            ("headers past the limit",
             request("GET", "/metrics", [host, close, ("X-Big", "a" * (HEADER_LIMIT + 2048))]),
             431, None),
            ("headers just within the limit",
             request("GET", "/metrics", [host, close,
                                         ("X-Big", "a" * (HEADER_LIMIT - 2048 - base))]),
             200, TEXT),
            ("garbage bytes", bytes(range(256)) * 8 + b"\r\n\r\n", None, None),
            ("a request line without a version", b"GET /metrics\r\n\r\n", None, None),
            ("an Accept header of 10 000 parts",
             request("GET", "/metrics", [host, close, ("Accept", many)]), 200, PROTO),
            ("a path of 1 MB", request("GET", "/" + "a" * 1000000, [host, close]), 404, PLAIN),
            ("a path of 1 MB of slashes",
             request("GET", "/" * 1000000 + "metrics?x=1", [host, close]), 301, "/metrics?x=1"),
            ("a path past the limit", request("GET", "/" + "a" * HEADER_LIMIT, [host, close]),
             431, None),
        ]
        for name, data, status, extra in cases:
            with self.subTest(name):
                c = RawConnection(self.port)
                try:
                    try:
                        c.send(data)
                    except (BrokenPipeError, ConnectionResetError):
                        pass  # the server may answer and close before reading everything
                    try:
                        line, headers, body = c.response()
                    except EOFError:
                        line, headers, body = None, {}, b""
                    except ConnectionResetError:
                        line, headers, body = None, {}, b""
                finally:
                    c.close()
                if status is None:
                    if line is not None:
                        self.assertRegex(line, r"^HTTP/1\.[01] 4\d\d ")
                else:
                    self.assertIsNotNone(line, "closed without an answer")
                    self.assertEqual(line.split(" ", 2)[:2], ["HTTP/1.1", str(status)])
                    if status == 301:
                        self.assertEqual(headers["location"], extra)
                    elif extra is not None:
                        self.assertEqual(headers["content-type"], extra)
                    if status == 404:
                        self.assertEqual(body, NOT_FOUND)
                    if extra == PROTO:
                        self.assertIn("temp", [f[0] for f in parse_delimited(body)])
                self.assert_serves()

    def test_a_dribbled_request_completes_while_others_are_served(self):
        data = request("GET", "/metrics", [("Host", "127.0.0.1"), ("X-Pad", "p" * 40),
                                           ("Connection", "close")])
        c = RawConnection(self.port)
        errors = []

        def dribble():
            try:
                for i in range(0, len(data), 4):
                    c.send(data[i:i + 4])
                    time.sleep(0.05)
            except OSError as e:
                errors.append(e)

        sender = threading.Thread(target=dribble, daemon=True)
        started = time.monotonic()
        sender.start()
        try:
            while sender.is_alive():
                self.assert_serves()
                time.sleep(0.1)
            sender.join(10)
            self.assertEqual(errors, [])
            self.assertGreaterEqual(time.monotonic() - started, 1.0)
            status, headers, body = c.response()
        finally:
            c.close()
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertIn("temp", harness.parse_metrics(body.decode()))

    # --- real clients -----------------------------------------------------------------------------

    def test_promtool_accepts_a_scrape(self):
        text = self.get().text
        p = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                           capture_output=True, timeout=30)
        # Status 3 means lint findings only; the one name that draws them is the message
        # counter's, which is fixed as it is.
        findings = set(p.stderr.decode().splitlines())
        self.assertIn(p.returncode, (0, 3), p.stderr.decode())
        self.assertLessEqual(findings, {
            'gantrel_message_count counter metrics should have "_total" suffix',
            'gantrel_message_count non-histogram and non-summary metrics should not have '
            '"_count" suffix'})

    def prometheus(self, feature=None):
        """Starts Prometheus scraping gantrel (job "gantrel") and, through a Relay, again (job
        "relay"); returns (Prometheus, relay). Stopped by the test's cleanups."""
        relay = Relay(self.port)
        self.addCleanup(relay.close)
        prom = harness.Prometheus({"gantrel": ["127.0.0.1:%d" % self.port],
                                   "relay": ["127.0.0.1:%d" % relay.port]},
                                  features=[feature] if feature else [])
        self.addCleanup(prom.stop)
        return prom.start(), relay

    def wait_for_query(self, prom, promql, want, timeout=30.0,
                       key=lambda m: (m.get("__name__"), m.get("job"))):
        """Repeats the instant query until {key(labels): value} of its result is want; fails with
        Prometheus' log at the deadline."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            try:
                last = {key(s["metric"]): float(s["value"][1]) for s in prom.query(promql)}
                if last == want:
                    return
            except OSError as e:
                last = e
            running = prom.running()
            if not running or time.monotonic() >= deadline:
                self.fail("Prometheus query %s gave %r, not %r, within %.0fs (%s); log:\n%s"
                          % (promql, last, want, timeout, "running" if running else "exited",
                             prom.log()))
            time.sleep(0.2)

    def check_prometheus(self, feature, dbl, content_type, accept_start):
        """Prometheus scrapes gantrel, and the values it stored equal those of a text scrape."""
        self.peer.set("ns=1;s=Double", "Double", dbl)
        harness.wait_for_metrics(self.port, lambda m: m["dbl"] == dbl, proc=self.g)
        prom, relay = self.prometheus(feature)
        self.wait_for_query(prom, 'up{job=~"gantrel|relay"}',
                            {("up", "gantrel"): 1.0, ("up", "relay"): 1.0})
        names = ["dbl", "temp", "process_max_fds", "gantrel_message_count",
                 "process_virtual_memory_max_bytes"]
        text = harness.parse_metrics(self.get().text)
        want = {(n, "gantrel"): text[n] for n in names}
        self.assertEqual(text["dbl"], dbl)
        self.wait_for_query(prom, '{job="gantrel",__name__=~"%s"}' % "|".join(names), want)
        # The labelled family's samples, their labels as Prometheus read them.
        self.wait_for_query(prom, 'lab{job="gantrel",j="1"}',
                            {'a"b\\c\nd': text[self.LAB_DBL], "2": text[self.LAB_TEMP]},
                            key=lambda m: m["k"])
        self.assertTrue(relay.accepts, "the relay saw no request")
        for accept in relay.accepts:
            self.assertTrue(accept.startswith(accept_start), accept)
        self.assertEqual(relay.content_types, {content_type})

    def test_prometheus_scrapes_the_text_format(self):
        self.check_prometheus(None, 1234567.25, TEXT, "application/openmetrics-text")

    def test_prometheus_with_native_histograms_scrapes_protobuf(self):
        self.check_prometheus("native-histograms", -2.5e-07, PROTO,
                              "application/vnd.google.protobuf;")

    # --- listening failures -----------------------------------------------------------------------

    def test_listening_failures_end_the_process(self):
        cases = [
            # -port value, what the fatal line says
            (str(self.port), r"(?i)address already in use"),
            ("70000", r"(?i)port"),
            ("-1", r"(?i)port"),
        ]
        for port, reason in cases:
            with self.subTest(port=port):
                status, err = harness.run_gantrel(
                    ["-config", self.config, "-endpoint", self.peer.endpoint, "-port", port],
                    timeout=30)
                self.assertEqual(status, 1, err)
                lines = err.splitlines()
                serving = [i for i, l in enumerate(lines)
                           if l[20:] == "Serving metrics on :" + port]
                self.assertEqual(len(serving), 1, err)
                # The fatal line comes right after it and ends the log.
                self.assertEqual(serving[0], len(lines) - 2, err)
                self.assertRegex(lines[-1], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S")
                self.assertRegex(lines[-1][20:], reason)
        self.assert_serves()


if __name__ == "__main__":
    unittest.main()
