"""End to end: /metrics stays reachable under clients that hold connections: idle connections past
the descriptor limit, unfinished request heads past the memory budget, answers nobody reads past
theirs (a scraper that reads is served beside them), malformed request lines. (The time-outs of unfinished requests and of answers that do not
move are 30 s in the binary; tests/lib/http checks them shorter.)"""

import http.client
import os
import resource
import socket
import tempfile
import time
import unittest

import harness

HEADER = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: "


class HttpLimitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # This process holds the client side of every connection.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 4096:
            raise unittest.SkipTest("the hard limit on open files (%d) is too low" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        cls.addClassCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        cls.hard = hard
        cls.peer = harness.Peer().start()
        cls.addClassCleanup(cls.peer.stop)
        cls.tmp = tempfile.TemporaryDirectory(prefix="gantrel-limits-")
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.config = os.path.join(cls.tmp.name, "nodes.yaml")
        with open(cls.config, "w") as f:
            f.write("- nodeName: ns=1;s=Double\n  metricName: dbl\n")

    def start(self, ulimit, config=None, endpoint=None):
        """gantrel started under `ulimit <ulimit>`; returns (process, port)."""
        port = harness.free_port()
        g = harness.Gantrel(["-c", 'ulimit %s && exec "$0" "$@"' % ulimit, harness.gantrel_bin(),
                             "-config", config or self.config,
                             "-endpoint", endpoint or self.peer.endpoint,
                             "-port", port], binary="/bin/sh").start()
        self.addCleanup(g.stop)
        harness.wait_for_http(port, proc=g, timeout=30)
        return g, port

    def hold(self, port, count, receive_buffer=None):
        """count connections that send nothing, closed at the end of the test. receive_buffer
        fixes their receive buffers, which loopback otherwise grows to megabytes."""
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if receive_buffer:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            s.settimeout(10)
            s.connect(("127.0.0.1", port))
            socks.append(s)
        return socks

    def test_idle_connections_past_the_descriptor_limit(self):
        with self.subTest("a soft limit of 1024 is raised to the hard limit at start"):
            g, port = self.start("-Sn 1024")
            metrics = harness.parse_metrics(harness.scrape(port).text)
            self.assertEqual(metrics["process_max_fds"], self.hard)
            self.hold(port, 1100)
            r = harness.scrape(port, timeout=10)
            self.assertEqual(r.status, 200)

        with self.subTest("at a hard limit of 1024 idle connections make room for a scrape"):
            g, port = self.start("-n 1024")
            socks = self.hold(port, 1100)  # the last ones wait in the listen queue
            for _ in range(3):
                r = harness.scrape(port, timeout=10)
                self.assertEqual(r.status, 200)
                self.assertEqual(harness.parse_metrics(r.text)["process_max_fds"], 1024)
            g.wait_for_line(r"http: Accept error: Too many open files; retrying in 5ms$")
            # The longest idle went first.
            self.assertTrue(harness.closed_by_peer(socks[0]))
            self.assertFalse(harness.closed_by_peer(socks[-1]))
            self.assertTrue(g.running())

    def test_unfinished_heads_past_the_budget_close_the_oldest(self):
        g, port = self.start("-Sn 1024")
        head = HEADER + b"a" * (1000000 - len(HEADER))
        socks = self.hold(port, 100)  # 100 MB of heads, past the 64 MiB budget
        for s in socks:
            try:
                s.sendall(head)
            except OSError:
                pass  # closed already, while the rest of its head was sent
        r = harness.scrape(port, timeout=10)
        self.assertEqual(r.status, 200)
        metrics = harness.parse_metrics(r.text)
        self.assertLess(metrics["process_resident_memory_bytes"], 100e6)
        deadline = time.monotonic() + 10
        while not harness.closed_by_peer(socks[0]) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(harness.closed_by_peer(socks[0]))
        # The newest is still there, and its request is answered once it is whole.
        socks[-1].sendall(b"\r\n\r\n")
        c = socks[-1].makefile("rb")
        self.assertEqual(c.readline(), b"HTTP/1.1 200 OK\r\n")

    def test_a_reading_scraper_is_served_beside_answers_nobody_reads(self):
        # 200 connections each ask for 12 scrapes of 10 000 gauges (some 0.6 MB each) and read
        # none: far past the 32 MiB of unsent answers. A scraper that reads is served every time:
        # the answers that have stalled longest make room, their connections closed.
        nodes = 10000
        config = os.path.join(self.tmp.name, "bulk.yaml")
        with open(config, "w") as f:
            for i in range(nodes):
                f.write("- nodeName: ns=1;s=Bulk.%d\n  metricName: bulk_%d\n" % (i, i))
        peer = harness.Peer(bulk=nodes, bulk_interval=0).start()
        self.addCleanup(peer.stop)
        g, port = self.start("-Sn 4096", config, peer.endpoint)
        # Every gauge has its value, so that each answer is a full one.
        harness.wait_for_metrics(port, lambda m: all("bulk_%d" % i in m for i in range(nodes)),
                                 timeout=60, proc=g)
        # Small receive buffers, as a client that reads nothing would not grow them: the kernel
        # must not take in every answer, or nothing is left unsent for the budget to count.
        socks = self.hold(port, 200, receive_buffer=16384)
        for s in socks:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 12)
        reader = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        self.addCleanup(reader.close)
        for i in range(8):
            reader.request("GET", "/metrics")
            r = reader.getresponse()
            body = r.read()
            self.assertEqual(r.status, 200, "scrape %d" % i)
            time.sleep(0.5)
        metrics = harness.parse_metrics(body.decode())
        self.assertEqual(metrics['promhttp_metric_handler_requests_total{code="503"}'], 0)
        self.assertLess(metrics["process_open_fds"], len(socks))
        with open("/proc/%d/status" % g.pid) as f:
            peak = [int(l.split()[1]) for l in f if l.startswith("VmHWM:")][0] * 1024
        self.assertLess(peak, 100e6)

    def test_malformed_request_lines(self):
        g, port = self.start("-Sn 1024")
        cases = [
            (b"GET /metrics HTTP/1.1\nHost: 127.0.0.1\n\n", b"HTTP/1.1 400 Bad Request\r\n"),
            (b"GET /metrics HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n",
             b"HTTP/1.1 505 HTTP Version Not Supported\r\n"),
        ]
        for request, status in cases:
            with self.subTest(request=request):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                try:
                    s.sendall(request)
                    self.assertEqual(s.makefile("rb").readline(), status)
                finally:
                    s.close()
        self.assertEqual(harness.scrape(port).status, 200)


if __name__ == "__main__":
    unittest.main()
