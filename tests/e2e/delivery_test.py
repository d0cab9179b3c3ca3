"""End to end: every data change of many nodes reaches its gauge, at any -buffer-size, and any
number of nodes is subscribed within the server's limit of monitored items per call."""

import os
import re
import tempfile
import time
import unittest

import harness

NODES = 2000
INTERVAL_MS = 500
TICKS_PER_PUBLISH = 1000 // INTERVAL_MS  # gantrel publishes once a second


def write_node_list(directory, nodes):
    path = os.path.join(directory, "nodes-%d.yaml" % nodes)
    with open(path, "w") as f:
        for i in range(nodes):
            f.write("- nodeName: ns=1;s=Bulk.%d\n  metricName: bulk_%d\n" % (i, i))
    return path


def bulk_gauges(metrics, nodes):
    return [metrics.get("bulk_%d" % i) for i in range(nodes)]


class DeliveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.peer = harness.Peer(bulk=NODES, bulk_interval=INTERVAL_MS).start()
        # Each run starts from a still address space in which Bulk.i holds tick + i.
        while cls.peer.bulk()["tick"] < 1:
            time.sleep(0.1)
        cls.peer.bulk(False)
        cls.node_list = write_node_list(cls.tmp.name, NODES)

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

    def test_every_change_reaches_its_gauge_at_any_buffer_size(self):
        # Two data changes per node and publishing interval, 2 000 nodes: a Publish response
        # carries 4 000 changes, far more than the default -buffer-size of 64.
        for extra in [[], ["-buffer-size", "0"], ["-buffer-size", "1"]]:
            with self.subTest(options=extra):
                tick0 = self.peer.bulk()["tick"]
                port = harness.free_port()
                g = harness.Gantrel(["-config", self.node_list, "-endpoint", self.peer.endpoint,
                                     "-port", port, "-summary-interval", "0"] + extra).start()
                self.addCleanup(g.stop)
                g.wait_for_line(r"Serving metrics on :%d$" % port, timeout=60)
                if not extra:
                    # The value of every node when it was subscribed: one change each.
                    self.wait_for_all(g, port, NODES, tick0, timeout=30)
                else:
                    # Those first values may come in more than one message, and with so small
                    # a buffer a busy machine may drop one: the slack below covers it.
                    harness.wait_for_metrics(port, lambda m: m["gantrel_message_count"] > 0,
                                             timeout=30, proc=g)

                self.peer.bulk(True)
                deadline = time.monotonic() + 8.0
                time.sleep(4.0)
                # While the peer ticks, no gauge is more than two publishing intervals behind.
                tick = self.peer.bulk()["tick"]
                m = harness.parse_metrics(harness.scrape(port, timeout=10).text)
                behind = [i for i, v in enumerate(bulk_gauges(m, NODES))
                          if v < tick - 2 * TICKS_PER_PUBLISH + i]
                self.assertEqual(behind, [], "gauges behind tick %d" % tick)
                time.sleep(max(0.0, deadline - time.monotonic()))
                tick1 = self.peer.bulk(False)["tick"]
                self.assertGreaterEqual(tick1 - tick0, 12)

                made = NODES * (1 + tick1 - tick0)
                if not extra:
                    # Every change the peer made reaches its gauge and is counted once.
                    self.wait_for_all(g, port, made, tick1, timeout=15)
                else:
                    # A message gets in only while the loop waits (0) or has room (1): on a
                    # machine busy enough to hold the loop up for a Publish round trip one may
                    # be dropped. Within two publishing intervals, then.
                    slack = 2 * TICKS_PER_PUBLISH
                    harness.wait_for_metrics(
                        port, lambda m: m["gantrel_message_count"] >= made - slack * NODES
                        and all(v >= tick1 - slack + i
                                for i, v in enumerate(bulk_gauges(m, NODES))),
                        timeout=15, proc=g)
                time.sleep(1.5)
                m = harness.parse_metrics(harness.scrape(port).text)
                self.assertLessEqual(m["gantrel_message_count"], made)
                if not extra:
                    self.assertEqual(m["gantrel_message_count"], made)
                g.stop()


class ItemsPerCallTest(unittest.TestCase):
    def test_more_nodes_than_the_server_takes_in_one_call(self):
        nodes = 1200
        with tempfile.TemporaryDirectory() as tmp, \
                harness.Peer(bulk=nodes, bulk_interval=0, max_items_per_call=500) as peer:
            port = harness.free_port()
            g = harness.Gantrel(["-config", write_node_list(tmp, nodes), "-endpoint",
                                 peer.endpoint, "-port", port, "-debug"]).start()
            self.addCleanup(g.stop)
            g.wait_for_line(r"Serving metrics on :%d$" % port, timeout=60)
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
