"""End to end: a node list larger than the server lets one subscription hold goes into several
subscriptions, and a server that refuses a further one ends start-up with a line that says how far
it got."""

import re
import tempfile
import unittest

import harness

CAP = 1000  # monitored items per subscription
NODES = 2500


class SeveralSubscriptionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.peer = harness.Peer(bulk=NODES + CAP, bulk_interval=500,
                                max_items_per_subscription=CAP, max_subscriptions=3).start()

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        cls.tmp.cleanup()

    def node_list(self, n):
        return harness.write_node_list(self.tmp.name,
                                       [("ns=1;s=Bulk.%d" % i, "b%d" % i) for i in range(n)])

    def test_items_beyond_the_cap_go_into_further_subscriptions(self):
        self.peer.bulk(True)
        port = harness.free_port()
        g = harness.Gantrel(["-config", self.node_list(NODES), "-endpoint", self.peer.endpoint,
                             "-port", port]).start()
        self.addCleanup(g.stop)
        g.wait_for_line(r"Serving metrics on :%d$" % port, timeout=60)
        stats = self.peer.wait_for_stats(lambda s: s["monitoredItems"] == NODES, timeout=30)
        self.assertEqual(sorted(s["monitoredItems"] for s in stats["subscriptionList"]),
                         [NODES - 2 * CAP, CAP, CAP])
        self.assertEqual(len({i["clientHandle"] for i in stats["monitoredItemList"]}), NODES)

        # Every Bulk.i holds tick + i once the ticks pause: each gauge must show exactly that.
        tick = self.peer.bulk(False)["tick"]
        self.assertGreaterEqual(tick, 1)
        harness.wait_for_metrics(
            port, lambda m: all(m.get("b%d" % i) == tick + i for i in range(NODES)),
            timeout=30, proc=g)

        self.assertEqual(g.stop(), -15, g.stderr())
        ids = sorted(int(x) for x in re.findall(r"stats: sub=(\d+) delivered=\d+ dropped=0$",
                                                g.stderr(), re.M))
        self.assertEqual(ids, sorted(s["id"] for s in stats["subscriptionList"]), g.stderr())
        left = self.peer.wait_for_stats(lambda s: s["sessions"] == 0, timeout=10)
        self.assertEqual((left["subscriptions"], left["orphanSubscriptions"]), (0, []))

    def test_without_a_stated_cap_the_refusals_lead_to_further_subscriptions(self):
        self.peer.config(stateItemCap=False)
        self.addCleanup(self.peer.config, stateItemCap=True)
        port = harness.free_port()
        g = harness.Gantrel(["-config", self.node_list(NODES), "-endpoint", self.peer.endpoint,
                             "-port", port, "-debug"]).start()
        self.addCleanup(g.stop)
        g.wait_for_line(r"Serving metrics on :%d$" % port, timeout=60)
        g.wait_for_line(r"^debug: sub \d+: the server allows \d+ monitored items per call and "
                        r"0 per subscription", timeout=30)
        g.wait_for_line(r"^debug: sub \d+: full with 1000 monitored items, going on in a further "
                        r"subscription$", timeout=30)
        stats = self.peer.wait_for_stats(lambda s: s["monitoredItems"] == NODES, timeout=30)
        self.assertEqual(sorted(s["monitoredItems"] for s in stats["subscriptionList"]),
                         [NODES - 2 * CAP, CAP, CAP])
        self.assertEqual(len({i["clientHandle"] for i in stats["monitoredItemList"]}), NODES)
        self.assertIsNone(g.line_index(r"refused"), g.stderr())  # the full ones are not refused
        tick = self.peer.bulk(False)["tick"]
        self.addCleanup(self.peer.bulk, True)
        harness.wait_for_metrics(
            port, lambda m: all(m.get("b%d" % i) == tick + i for i in range(NODES)),
            timeout=30, proc=g)

    def test_a_refused_further_subscription_ends_start_up(self):
        nodes = 3 * CAP + 500
        status, err = harness.run_gantrel(
            ["-config", self.node_list(nodes), "-endpoint", self.peer.endpoint,
             "-port", harness.free_port()], timeout=60)
        self.assertEqual(status, 1, err)
        messages = [l[20:] for l in err.splitlines()]
        self.assertEqual(messages[-2:], [
            "Monitored 3000 of %d nodes in 3 subscriptions when the server refused a further "
            "subscription" % nodes,
            "The server has reached its maximum number of subscriptions. "
            "StatusBadTooManySubscriptions (0x80770000)"], err)
        # Closing the session took every subscription with it.
        left = self.peer.wait_for_stats(lambda s: s["sessions"] == 0, timeout=10)
        self.assertEqual((left["subscriptions"], left["orphanSubscriptions"]), (0, []))


if __name__ == "__main__":
    unittest.main()
