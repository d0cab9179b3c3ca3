"""End to end: servers with a PLC's publish limits. Ten subscriptions before a server that queues
two Publish requests, and four that each need several Publish responses per publishing interval:
every change the server makes reaches its gauge exactly once. A server whose fastest publishing
interval is 10 s: one session lasts through two quiet minutes and still delivers."""

import re
import tempfile
import time
import unittest

import harness


class ExactCount:
    """gantrel subscribes to the still Bulk nodes of the peer, the peer ticks a dozen times, and
    gantrel_message_count must be the first values plus every change made, no more, no less."""

    TICKS = 12

    def count_every_change(self, peer, nodes, subscriptions):
        with tempfile.TemporaryDirectory() as tmp:
            tick0 = peer.bulk(False)["tick"]
            port = harness.free_port()
            g = harness.Gantrel(["-config", harness.bulk_node_list(tmp, nodes),
                                 "-endpoint", peer.endpoint,
                                 "-port", port, "-summary-interval", "0"]).start()
            self.addCleanup(g.stop)
            g.wait_for_line(r"Serving metrics on :%d$" % port, timeout=60)
            stats = peer.wait_for_stats(lambda s: s["monitoredItems"] == nodes, timeout=30)
            self.assertEqual(stats["subscriptions"], subscriptions)
            harness.wait_for_metrics(port, lambda m: m["gantrel_message_count"] == nodes,
                                     timeout=60, proc=g)
            peer.bulk(True)
            peer.wait_for_tick(tick0 + self.TICKS)
            tick1 = peer.bulk(False)["tick"]

            made = nodes * (1 + tick1 - tick0)
            want = [float(tick1 + i) for i in range(nodes)]
            harness.wait_for_metrics(
                port, lambda m: m["gantrel_message_count"] >= made
                and [m.get("bulk_%d" % i) for i in range(nodes)] == want, timeout=60, proc=g)
            time.sleep(1)  # nothing more is on its way
            m = harness.parse_metrics(harness.scrape(port).text)
            self.assertEqual(m["gantrel_message_count"], made)

            self.assertEqual(g.stop(), -15, g.stderr())
            self.assertIsNone(g.line_index(r"Dropped|No answer"), g.stderr())
            delivered = [int(x) for x in re.findall(r"stats: sub=\d+ delivered=(\d+) dropped=0$",
                                                    g.stderr(), re.M)]
            self.assertEqual((len(delivered), sum(delivered)), (subscriptions, made), g.stderr())
            self.assertEqual(peer.wait_for_stats(lambda s: s["sessions"] == 0)["subscriptions"], 0)


class QueueOfTwoTest(ExactCount, unittest.TestCase):
    def test_ten_subscriptions_before_a_queue_of_two(self):
        with harness.Peer(bulk=1000, bulk_interval=1000, max_items_per_subscription=100,
                          max_publish_requests=2) as peer:
            self.count_every_change(peer, 1000, 10)


class ResponsesPerCycleTest(ExactCount, unittest.TestCase):
    def test_several_responses_per_subscription_and_cycle(self):
        # 2 500 changes of a subscription a second, at most 1 000 to a response.
        with harness.Peer(bulk=10000, bulk_interval=1000, max_items_per_subscription=2500,
                          max_notifications_per_publish=1000, start_timeout=60) as peer:
            self.count_every_change(peer, 10000, 4)


class SlowPublishingTest(unittest.TestCase):
    def test_a_ten_second_interval_keeps_one_session(self):
        # The keep-alive count for 1 s intervals would make a keep-alive every 50 s, past the
        # session time-out of 30 s. node-opcua takes no count under 2, so not even a count of
        # 1 can do it: gantrel reads the server state in between.
        with tempfile.TemporaryDirectory() as tmp, \
                harness.Peer(min_publishing_interval=10000) as peer:
            port = harness.free_port()
            nodes = harness.write_node_list(tmp, [("ns=1;s=Double", "dbl")])
            g = harness.Gantrel(["-config", nodes, "-endpoint", peer.endpoint, "-port", port,
                                 "-debug"]).start()
            self.addCleanup(g.stop)
            harness.wait_for_metrics(port, lambda m: m.get("dbl") == 3.25, timeout=30, proc=g)
            session = peer.stats()["sessionList"][0]["name"]
            sub = peer.stats()["subscriptionList"][0]
            self.assertEqual((sub["publishingInterval"], sub["maxKeepAliveCount"]), (10000, 2))
            g.wait_for_line(r"^debug: sub \d+: modified, publishing interval 10000ms, "
                            r"lifetime count \d+, keep-alive count 2$")

            time.sleep(120)
            self.assertTrue(g.running(), g.stderr())
            self.assertIsNotNone(
                g.line_index(r"^debug: session: no request for 10s, reading the server state"),
                g.stderr())
            stats = peer.stats()
            self.assertEqual((stats["sessions"], stats["subscriptions"]), (1, 1))
            self.assertEqual(stats["sessionList"][0]["name"], session)
            peer.set("ns=1;s=Double", "Double", 7.5)
            harness.wait_for_metrics(port, lambda m: m["dbl"] == 7.5, timeout=30, proc=g)
            self.assertIsNone(g.line_index(r"Subscription lost|No answer"), g.stderr())


if __name__ == "__main__":
    unittest.main()
