"""End to end: a dead connection ends gantrel with its cause, a quiet one stays current, and every
way out closes the session and its subscription on the server first."""

import os
import signal
import tempfile
import time
import unittest

import harness

DATE = r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


class ConnectionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = harness.Peer().start()
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        cls.tmp.cleanup()

    def node_list(self, nodes):
        """A node list with the gauge m<i> for the i-th node."""
        return harness.write_node_list(self.tmp.name,
                                       [(n, "m%d" % i) for i, n in enumerate(nodes)])

    def start(self, peer, nodes, *extra):
        port = harness.free_port()
        g = harness.Gantrel(["-config", self.node_list(nodes), "-endpoint", peer.endpoint,
                             "-port", port] + list(extra)).start()
        self.addCleanup(g.stop)
        g.wait_for_line(r"Serving metrics on :%d$" % port, timeout=30)
        return g, port

    def assert_nothing_left(self, peer):
        peer.wait_for_stats(lambda s: s["sessions"] == 0 and s["subscriptions"] == 0, timeout=5)

    def test_a_lost_connection_or_session_ends_with_one_line_naming_the_cause(self):
        # The sessions of the cut connections stay on the server until their time-out; gantrel
        # can no longer close them.
        self.addCleanup(self.peer.close_sessions)
        cases = [
            ("reset", self.peer.reset, r"opcua: read: Connection reset by peer"),
            ("closed", self.peer.drop, r"opcua: connection closed: EOF"),
            ("session closed", self.peer.close_sessions, r".*StatusBadSession\w+ \(0x8\w+\)"),
        ]
        for name, cut, cause in cases:
            with self.subTest(name):
                g, port = self.start(self.peer, ["ns=1;s=Counter"], "-read-timeout", "1h")
                harness.wait_for_metrics(port, lambda m: m["gantrel_message_count"] >= 3,
                                         timeout=15, proc=g)
                cut()
                # At once, not after read time-outs (an hour each here).
                self.assertEqual(g.wait(10), 1, g.stderr())
                last = g.lines()[-1]
                self.assertRegex(last, DATE + "Subscription lost: " + cause + r"\. Quitting\.$")
                self.assertEqual(len([l for l in g.lines() if "Subscription lost" in l]), 1)
                self.assertIsNone(g.line_index("Timeout"))

    def test_a_quiet_connection_stays_current(self):
        # A server that closes idle connections after 3 s and sessions without a request after
        # 8 s, as plants' servers and firewalls do (with longer times).
        with harness.Peer(idle_timeout=3000, max_session_timeout=8000) as peer:
            g, port = self.start(peer, ["ns=1;s=Double"], "-read-timeout", "2s")
            harness.wait_for_metrics(port, lambda m: m["m0"] == 3.25, timeout=15, proc=g)
            # Nothing changes for longer than either time-out: several keep-alive periods.
            time.sleep(9)
            self.assertTrue(g.running(), g.stderr())
            s = peer.stats()
            self.assertEqual((s["sessions"], s["subscriptions"], s["channels"]), (1, 1, 1))
            # The time-outs still count as before; keep-alives are no data.
            self.assertIsNotNone(g.line_index(r"Timeout 3 wating for subscription messages$"))
            peer.set("ns=1;s=Double", "Double", 6.5)
            harness.wait_for_metrics(port, lambda m: m["m0"] == 6.5, timeout=10, proc=g)
            self.assertIsNone(g.line_index("Subscription lost"))
            # A keep-alive well within the session time-out; the lifetime OPC UA asks for.
            sub, = peer.stats()["subscriptionList"]
            keep_alive_ms = sub["maxKeepAliveCount"] * sub["publishingInterval"]
            self.assertLessEqual(keep_alive_ms, 8000 / 4)
            self.assertGreaterEqual(sub["lifeTimeCount"], 3 * sub["maxKeepAliveCount"])

    def test_stops_and_fatal_exits_close_the_session_first(self):
        nodes = ["ns=1;s=Double", "ns=1;s=Counter"]
        # Ten start/stop cycles, half by SIGTERM and half by SIGINT.
        for i in range(10):
            sig = (signal.SIGTERM, signal.SIGINT)[i % 2]
            g, port = self.start(self.peer, nodes)
            harness.wait_for_metrics(port, lambda m: m["m0"] == 3.25, timeout=15, proc=g)
            if i == 0:
                sub, = self.peer.stats()["subscriptionList"]
                self.assertLessEqual(sub["maxKeepAliveCount"] * sub["publishingInterval"], 10000)
                self.assertGreaterEqual(sub["lifeTimeCount"], 3 * sub["maxKeepAliveCount"])
            g.send_signal(sig)
            # The status of the signal, as without any handling of it.
            self.assertEqual(g.wait(5), -sig, g.stderr())
            stats = g.line_index(DATE + r"stats: sub=\d+ delivered=\d+ dropped=0$")
            self.assertIsNotNone(stats, g.stderr())
        self.assert_nothing_left(self.peer)

        busy = harness.free_port()
        with harness.Gantrel(["-config", self.node_list(nodes), "-endpoint",
                              self.peer.endpoint, "-port", busy]) as holder:
            holder.wait_for_line(r"Connected successfully$", timeout=30)
            fatal = [
                ("max timeouts", [], ["-read-timeout", "200ms", "-max-timeouts", "2"],
                 r"Max timeouts \(2\) exceeded\. Quitting\."),
                ("unknown node", ["ns=1;s=Double", "ns=1;s=NoSuchNode"], [],
                 r".*StatusBadNodeIDUnknown \(0x80340000\)"),
                ("port taken", nodes, ["-port", str(busy)], r"listen tcp :%d: .*" % busy),
            ]
            for name, node_list, extra, line in fatal:
                with self.subTest(name):
                    status, err = harness.run_gantrel(
                        ["-config", self.node_list(node_list), "-endpoint", self.peer.endpoint,
                         "-port", harness.free_port()] + extra, timeout=30)
                    self.assertEqual(status, 1, err)
                    self.assertRegex(err.splitlines()[-1], DATE + line + "$")
                    self.assertEqual(self.peer.stats()["sessions"], 1)  # the holder's own
            holder.stop()
        self.assert_nothing_left(self.peer)

    def test_closing_is_bounded_when_the_server_does_not_answer(self):
        with harness.Peer() as peer:
            g, port = self.start(peer, ["ns=1;s=Double"])
            harness.wait_for_metrics(port, lambda m: m["m0"] == 3.25, timeout=15, proc=g)
            os.kill(peer.info["pid"], signal.SIGSTOP)
            try:
                g.send_signal(signal.SIGTERM)
                # A request waits 10 s for its answer; closing gives up after about 2 s.
                self.assertEqual(g.wait(6), -signal.SIGTERM, g.stderr())
            finally:
                os.kill(peer.info["pid"], signal.SIGCONT)


if __name__ == "__main__":
    unittest.main()
