"""End to end: every data change of many nodes reaches its gauge, at any -buffer-size, and any
number of nodes is subscribed within the server's limit of monitored items per call."""

import itertools
import re
import tempfile
import unittest

import harness

NODES = 2000
INTERVAL_MS = 500


def bulk_gauges(metrics, nodes):
    return [metrics.get("bulk_%d" % i) for i in range(nodes)]


class DeliveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.peer = harness.Peer(bulk=NODES, bulk_interval=INTERVAL_MS).start()
        # Each run starts from a still address space in which Bulk.i holds tick + i.
        cls.peer.wait_for_tick(1)
        cls.peer.bulk(False)
        # The Bulk nodes and a marker node set at the end: what came before it has arrived once
        # the marker's value has.
        cls.markers = itertools.count(1001)  # a new value each time
        cls.node_list = harness.bulk_node_list(cls.tmp.name, NODES)
        with open(cls.node_list, "a") as f:
            f.write("- nodeName: ns=1;s=Double\n  metricName: marker\n")

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        cls.tmp.cleanup()

    def wait_for_all(self, g, port, count, tick, timeout):
        """Waits until gantrel_message_count is count and every gauge holds tick + i."""
        want = [float(tick + i) for i in range(NODES)]
        return harness.wait_for_metrics(
            port, lambda m: m.get("gantrel_message_count") == count
            and bulk_gauges(m, NODES) == want, timeout=timeout, proc=g)

    def set_marker(self, g, port):
        """Sets the marker and waits until its gauge shows the value."""
        value = float(next(self.markers))
        self.peer.set("ns=1;s=Double", "Double", value)
        harness.wait_for_metrics(port, lambda m: m["marker"] == value, timeout=30, proc=g)

    def test_every_change_reaches_its_gauge_at_any_buffer_size(self):
        # Two data changes per node and publishing interval, 2 000 nodes: a Publish response
        # carries 4 000 changes, far more than the default -buffer-size of 64. A full buffer holds
        # the next Publish requests back, so even 0 (a message gets in only while the loop waits)
        # and 1 lose nothing.
        for extra in [[], ["-buffer-size", "0"], ["-buffer-size", "1"]]:
            with self.subTest(options=extra):
                tick0 = self.peer.bulk()["tick"]
                port = harness.free_port()
                g = harness.Gantrel(["-config", self.node_list, "-endpoint", self.peer.endpoint,
                                     "-port", port, "-summary-interval", "0"] + extra).start()
                self.addCleanup(g.stop)
                g.wait_for_line(r"Serving metrics on :%d$" % port, timeout=60)
                # The value of every node when it was subscribed: one change each.
                self.wait_for_all(g, port, NODES + 1, tick0, timeout=30)

                self.peer.bulk(True)
                # While the peer ticks, every gauge catches up with a tick it made meanwhile.
                tick = self.peer.wait_for_tick(tick0 + 4)
                harness.wait_for_metrics(
                    port, lambda m: all(v >= tick + i for i, v in enumerate(bulk_gauges(m, NODES))),
                    timeout=30, proc=g)
                self.peer.wait_for_tick(tick0 + 12)
                tick1 = self.peer.bulk(False)["tick"]

                # Every change the peer made reaches its gauge and is counted once.
                made = NODES * (1 + tick1 - tick0) + 1
                self.wait_for_all(g, port, made, tick1, timeout=30)
                # Nothing is counted twice: whatever was still on its way came before the marker.
                self.set_marker(g, port)
                m = harness.parse_metrics(harness.scrape(port).text)
                self.assertEqual(m["gantrel_message_count"], made + 1)
                g.stop()


class ItemsPerCallTest(unittest.TestCase):
    def test_more_nodes_than_the_server_takes_in_one_call(self):
        nodes = 1200
        with tempfile.TemporaryDirectory() as tmp, \
                harness.Peer(bulk=nodes, bulk_interval=0, max_items_per_call=500) as peer:
            port = harness.free_port()
            g = harness.Gantrel(["-config", harness.bulk_node_list(tmp, nodes), "-endpoint",
                                 peer.endpoint, "-port", port, "-debug"]).start()
            self.addCleanup(g.stop)
            g.wait_for_line(r"Connected successfully$", timeout=60)
            g.wait_for_line(r"debug: sub \d+: the server allows 500 monitored items per call",
                            timeout=5)
            harness.wait_for_metrics(
                port, lambda m: m["gantrel_message_count"] == nodes, timeout=30, proc=g)
            items = peer.wait_for_stats(lambda s: s["monitoredItems"] == nodes)[
                "monitoredItemList"]
            self.assertEqual(sorted(i["clientHandle"] for i in items),
                             list(range(101, 101 + nodes)))
            self.assertEqual(sorted(int(re.sub(r".*Bulk\.", "", i["node"])) for i in items),
                             list(range(nodes)))
            self.assertIsNone(g.line_index(r"BadTooManyOperations"))


if __name__ == "__main__":
    unittest.main()
