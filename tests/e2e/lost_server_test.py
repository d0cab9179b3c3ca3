"""End to end: a server that stops answering has its values withdrawn within two keep-alive
periods and ends gantrel a little later; one that answers again serves each value again from its
next change. What gantrel leaves on the server when it dies cannot outlive it by much more than
the session time-out it asks for."""

import os
import re
import signal
import tempfile
import time
import unittest

import harness


class LostServerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.peer = harness.Peer().start()
        self.addCleanup(self.peer.stop)

    def start(self):
        self.port = port = harness.free_port()
        nodes = harness.write_node_list(self.tmp.name, [("ns=1;s=Double", "dbl"),
                                                        ("ns=1;s=Temperature", "temp")])
        g = harness.Gantrel(["-config", nodes, "-endpoint", self.peer.endpoint,
                             "-port", port]).start()
        self.addCleanup(g.stop)
        harness.wait_for_metrics(port, lambda m: m.get("dbl") == 3.25 and m.get("temp") == 21.5,
                                 timeout=30, proc=g)
        return g

    def freeze(self):
        """Stops the peer's process; returns when."""
        pid = self.peer.info["pid"]
        os.kill(pid, signal.SIGSTOP)
        # Resumed before the peer is stopped (cleanups run last in, first out).
        self.addCleanup(os.kill, pid, signal.SIGCONT)
        return time.monotonic()

    def wait_for_withdrawal(self, g, frozen):
        """Waits until both gauges have no sample; returns how long after the freeze."""
        harness.wait_for_metrics(self.port, lambda m: "dbl" not in m and "temp" not in m,
                                 timeout=30, proc=g)
        took = time.monotonic() - frozen
        g.wait_for_line(r"No answer from the server for 1\ds: withdrawing the value of every "
                        r"node until it changes again$")
        return took

    def test_a_frozen_server_ends_gantrel(self):
        g = self.start()
        frozen = self.freeze()
        # Two keep-alive periods of 5 s (10.25 s), long before the silence limit.
        self.assertLess(self.wait_for_withdrawal(g, frozen), 20, g.stderr())
        status = g.wait(timeout=60)
        took = time.monotonic() - frozen
        self.assertEqual(status, 1, g.stderr())
        self.assertLess(took, 45, g.stderr())
        self.assertRegex(g.lines()[-1], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Subscription lost: the "
                                        r"server has answered no Publish request for \d+s\. "
                                        r"Quitting\.$")
        silence = int(re.search(r"for (\d+)s\.", g.lines()[-1]).group(1))
        self.assertGreaterEqual(silence, 25)  # three keep-alive periods of 5 s and 10 s

    def test_values_come_back_with_their_next_change(self):
        g = self.start()
        frozen = self.freeze()
        self.wait_for_withdrawal(g, frozen)
        os.kill(self.peer.info["pid"], signal.SIGCONT)
        self.peer.set("ns=1;s=Double", "Double", 4.5)
        m = harness.wait_for_metrics(self.port, lambda m: m.get("dbl") == 4.5, timeout=30, proc=g)
        # A value that has not changed since is not served as current.
        self.assertNotIn("temp", m)
        self.assertTrue(g.running())

    def test_the_server_drops_what_a_killed_gantrel_left(self):
        g = self.start()
        stats = self.peer.wait_for_stats(lambda s: s["subscriptions"] == 1)
        self.assertEqual(stats["subscriptionList"][0]["maxKeepAliveCount"], 5)
        self.assertEqual(stats["subscriptionList"][0]["lifeTimeCount"], 15)
        os.kill(g.pid, signal.SIGKILL)
        self.assertEqual(g.wait(timeout=10), -signal.SIGKILL)
        killed = time.monotonic()
        # The subscription lasts its lifetime (15 s) once the peer holds no Publish request of
        # gantrel's any more, the session its time-out (30 s); a server may also keep the
        # subscriptions of a timed-out session for their lifetime. All gone within a minute.
        self.assertEqual(self.peer.stats()["sessions"], 1)
        left = self.peer.wait_for_stats(
            lambda s: s["sessions"] == 0 and s["subscriptions"] == 0
            and not s["orphanSubscriptions"], timeout=60)
        self.assertEqual(left["monitoredItems"], 0)
        self.assertGreater(time.monotonic() - killed, 20)


if __name__ == "__main__":
    unittest.main()
