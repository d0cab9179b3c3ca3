"""End to end: connecting gantrel to the test peer, its diagnostic trace, and connect failures."""

import os
import re
import socket
import tempfile
import unittest

import harness

DATE = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


class ConnectTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = harness.Peer().start()
        cls.tmp = tempfile.TemporaryDirectory()
        cls.nodes = os.path.join(cls.tmp.name, "nodes.yaml")
        with open(cls.nodes, "w") as f:
            f.write("- nodeName: ns=1;s=Temperature\n  metricName: temperature\n")

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        cls.tmp.cleanup()

    def start(self, *extra):
        port = harness.free_port()
        g = harness.Gantrel(["-config", self.nodes, "-endpoint", self.peer.endpoint,
                             "-port", port] + list(extra)).start()
        self.addCleanup(g.stop)
        g.wait_for_line(r"Connected successfully$", timeout=30)
        return g

    def test_plain_connect_opens_one_anonymous_session(self):
        before = self.peer.stats()["sessions"]
        g = self.start()
        connecting = g.line_index(DATE + re.escape("Connecting to OPCUA server at %s"
                                                   % self.peer.endpoint) + "$")
        connected = g.line_index(DATE + "Connected successfully$")
        self.assertIsNotNone(connecting)
        self.assertIsNotNone(connected)
        self.assertLess(connecting, connected)
        stats = self.peer.wait_for_stats(lambda s: s["sessions"] == before + 1)
        names = [s["name"] for s in stats["sessionList"]]
        self.assertTrue(any(re.fullmatch(r"gantrel-\d+", n) for n in names), names)
        self.assertEqual([l for l in g.lines() if l.startswith("debug: ")], [])
        # A terminated process closes its session first.
        g.stop()
        self.assertEqual(self.peer.stats()["sessions"], before)

    def test_debug_traces_the_connection_without_dates(self):
        g = self.start("-debug")
        g.wait_for_line(r"debug: uasc \d+/\d+: (send|recv) MSG", timeout=10)
        debug = [l for l in g.lines() if l.startswith("debug: ")]
        want = [
            r"debug: uacp: connecting to " + re.escape(self.peer.endpoint),
            r"debug: uacp: start HEL/ACK handshake",
            r"debug: uacp: recv ACK: .*",
            r"debug: uasc 0/\d+: send OPN with \d+ bytes",
            r"debug: uasc \d+/\d+: recv OPNF with \d+ bytes",
            r"debug: uasc \d+: received security token\. channelID=\d+ tokenID=\d+ "
            r"createdAt=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ lifetime=\d+ms",
        ]
        i = 0
        for line in debug:
            if i < len(want) and re.fullmatch(want[i], line):
                i += 1
        self.assertEqual(i, len(want), "trace lines missing or out of order:\n" + "\n".join(debug))

    def test_serves_before_it_connects(self):
        # A server that takes the connection and never answers the Hello: gantrel waits for it
        # (up to its request time-out) with its port bound, serving every node gauge without a
        # sample.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(1)
            endpoint = "opc.tcp://127.0.0.1:%d" % silent.getsockname()[1]
            nodes = os.path.join(self.tmp.name, "two.yaml")
            with open(nodes, "w") as f:
                f.write("- {nodeName: ns=1;s=A, metricName: a}\n"
                        "- {nodeName: ns=1;s=B, metricName: b, labels: {n: '1'}}\n")
            port = harness.free_port()
            with harness.Gantrel(["-config", nodes, "-endpoint", endpoint, "-port", port]) as g:
                g.wait_for_line(DATE + re.escape("Connecting to OPCUA server at " + endpoint),
                                timeout=10)
                m = harness.wait_for_metrics(
                    port, lambda m: m["gantrel_gauges_without_sample"] == 2, timeout=8, proc=g)
                self.assertEqual([k for k in m if k.startswith(("a", "b"))], [])
                self.assertLess(g.line_index(DATE + r"Serving metrics on :%d$" % port),
                                g.line_index(DATE + "Connecting to OPCUA server at "))
                self.assertIsNone(g.line_index("Connected successfully"))

    def test_connect_failures_are_fatal(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            refused = s.getsockname()[1]  # closed again before gantrel dials it
        cases = [
            ("opc.tcp:/127.0.0.1:4840", "opcua: invalid endpoint opc.tcp:/127.0.0.1:4840"),
            ("127.0.0.1:4840", "opcua: invalid endpoint 127.0.0.1:4840"),
            ("opc.tcp://127.0.0.1:no-such-port",
             "opcua: could not resolve address 127.0.0.1:no-such-port"),
            ("opc.tcp://127.0.0.1:%d" % refused,
             "opcua: dial tcp 127.0.0.1:%d: Connection refused" % refused),
        ]
        for endpoint, error in cases:
            with self.subTest(endpoint=endpoint):
                status, err = harness.run_gantrel(["-config", self.nodes, "-endpoint", endpoint,
                                                   "-port", harness.free_port()], timeout=20)
                self.assertEqual(status, 1, err)
                lines = err.splitlines()
                fatal = DATE + re.escape("Error connecting to OPC UA client: " + error)
                self.assertTrue(any(re.fullmatch(fatal, l) for l in lines), err)
                self.assertTrue(any(re.fullmatch(DATE + re.escape(
                    "Connecting to OPCUA server at " + endpoint), l) for l in lines), err)


if __name__ == "__main__":
    unittest.main()
