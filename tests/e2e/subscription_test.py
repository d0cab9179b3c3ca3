"""End to end: node values flow from the test peer through the subscription to the gauges."""

import re
import tempfile
import unittest

import harness

UINT64_MAX_AS_FLOAT = 18446744073709551616.0


class SubscriptionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = harness.Peer().start()
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        cls.tmp.cleanup()

    def node_list(self, entries):
        """Writes a node list of (node, metric[, bit]) entries; returns its path."""
        return harness.write_node_list(self.tmp.name, entries)

    def start(self, entries, *extra):
        port = harness.free_port()
        g = harness.Gantrel(["-config", self.node_list(entries), "-endpoint", self.peer.endpoint,
                             "-port", port] + list(extra)).start()
        self.addCleanup(g.stop)
        g.wait_for_line(r"Serving metrics on :%d$" % port, timeout=30)
        return g, port

    def test_values_reach_the_gauges_and_refused_values_leave_them(self):
        g, port = self.start([
            ("ns=1;s=Double", "dbl"), ("ns=1;s=Float", "flt"), ("ns=1;s=Int16", "i16"),
            ("ns=1;s=UInt32", "u32"), ("ns=1;s=Int64", "i64"), ("ns=1;s=UInt64", "u64"),
            ("ns=1;s=Boolean", "flag"), ("ns=1;s=StatusCode", "status"),
            ("ns=1;s=String", "text"), ("ns=1;s=Int32Array", "i32s"),
            ("ns=1;s=BooleanArray", "flags"), ("ns=1;s=Any", "any"),
        ])
        want = {"dbl": 3.25, "flt": 1.5, "i16": -1234, "u32": 4000000000,
                "i64": -9007199254740992.0, "u64": UINT64_MAX_AS_FLOAT, "flag": 1,
                "status": 0x800A0000}
        harness.wait_for_metrics(port, lambda m: all(m.get(k) == v for k, v in want.items()),
                                 timeout=15, proc=g)
        for line in ["Error handling opcua value: Unfloatable type: String (text)",
                     "Error handling opcua value: Unfloatable type: []Int32 (i32s)",
                     "Error handling opcua value: Expected a bool value, but got a []Boolean "
                     "(flags)"]:
            g.wait_for_line(re.escape(line) + "$", timeout=10)
        m = harness.parse_metrics(harness.scrape(port).text)
        self.assertEqual((m["text"], m["i32s"], m["flags"]), (0, 0, 0))

        self.peer.set("ns=1;s=Double", "Double", 7.5)
        self.peer.set("ns=1;s=Any", "Null")
        self.peer.set("ns=1;s=Boolean", "Boolean", False)
        harness.wait_for_metrics(port, lambda m: m["dbl"] == 7.5 and m["flag"] == 0,
                                 timeout=10, proc=g)
        g.wait_for_line(r"nil value received for node ns=1;s=Any$", timeout=10)
        self.peer.set("ns=1;s=Double", "String", "12.5")
        g.wait_for_line(r"Unfloatable type: String \(dbl\)", timeout=10)
        self.assertEqual(harness.parse_metrics(harness.scrape(port).text)["dbl"], 7.5)
        self.peer.set("ns=1;s=Double", "Double", 3.25)
        self.peer.set("ns=1;s=Boolean", "Boolean", True)

    def test_bits_of_the_byte_image(self):
        g, port = self.start([
            ("ns=1;s=UInt16", "w9", 9), ("ns=1;s=UInt16", "w8", 8),
            ("ns=1;s=Int32Array", "a33", 33), ("ns=1;s=Int32Array", "a64", 64),
            ("ns=1;s=StatusCode", "s31", 31), ("ns=1;s=ByteString", "b1", 1),
            ("ns=1;s=ByteString", "b2", 2), ("ns=1;s=Float", "f22", 22),
        ])
        want = {"w9": 1, "w8": 0, "a33": 1, "s31": 1, "b1": 0, "b2": 1, "f22": 1}
        harness.wait_for_metrics(port, lambda m: all(m.get(k) == v for k, v in want.items())
                                 and g.line_index("out of range") is not None,
                                 timeout=15, proc=g)
        g.wait_for_line(r"Error handling opcua value: Bit 64 out of range for 8-byte value "
                        r"\(a64\)", timeout=5)

    def test_each_text_is_monitored_once_and_only_canonical_texts_reach_gauges(self):
        g, port = self.start([
            ("ns=1;s=Temperature", "t1"), ("ns=1;s=Temperature", "t2"),
            ("ns=1;Temperature", "t_other"),
        ], "-summary-interval", "1s", "-debug")
        harness.wait_for_metrics(port, lambda m: m["t1"] == 21.5 and m["t2"] == 21.5
                                 and m["gantrel_message_count"] >= 2, timeout=15, proc=g)
        stats = self.peer.wait_for_stats(
            lambda s: len([i for i in s["monitoredItemList"]
                           if i["node"] == "ns=1;s=Temperature"]) == 2)
        ours = [i for i in stats["monitoredItemList"] if i["node"] == "ns=1;s=Temperature"]
        self.assertEqual(sorted(i["clientHandle"] for i in ours), [101, 102])
        self.assertTrue(all(i["attributeId"] == 13 and i["queueSize"] == 10 for i in ours))
        # Both items notify under the canonical text; the non-canonical entry never gets a value.
        g.wait_for_line(r"CHANNEL: ns=1;s=Temperature\tEVENTS: 2 \(2\.000 per second\)",
                        timeout=10)
        self.assertEqual(harness.parse_metrics(harness.scrape(port).text)["t_other"], 0)
        g.wait_for_line(r"\[message \] sub=\d+ ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ "
                        r"node=ns=1;s=Temperature value=21\.5$", timeout=5)
        g.wait_for_line(r"Handling ns=1;s=Temperature --> t1$", timeout=5)
        self.assertIsNone(g.line_index(r"--> t_other"))
        self.assertIsNotNone(g.line_index(r"^debug: "))

    def test_nodes_that_cannot_be_monitored_end_start_up(self):
        cases = [
            ("ns=1;s=NoSuchNode",
             r"The node id refers to a node that does not exist in the server address space\. "
             r"StatusBadNodeIDUnknown \(0x80340000\)$"),
            ("ns=x;s=a", r"opcua: invalid namespace id: ns=x;s=a$"),
        ]
        for node, line in cases:
            with self.subTest(node=node):
                status, err = harness.run_gantrel(
                    ["-config", self.node_list([("ns=1;s=Double", "ok"), (node, "bad")]),
                     "-endpoint", self.peer.endpoint, "-port", harness.free_port()], timeout=30)
                self.assertEqual(status, 1, err)
                self.assertRegex(err.splitlines()[-1], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + line)

    def test_start_up_names_the_nodes_the_server_refuses(self):
        # Twelve unknown nodes, one of them under two metrics; without -debug.
        entries = [("ns=1;s=Double", "ok")] + [("ns=1;s=Missing%d" % i, "m%d" % i)
                                               for i in range(12)]
        entries.insert(3, ("ns=1;s=Missing1", "m1_again"))
        status, err = harness.run_gantrel(
            ["-config", self.node_list(entries), "-endpoint", self.peer.endpoint,
             "-port", harness.free_port()], timeout=30)
        self.assertEqual(status, 1, err)
        messages = [l[20:] for l in err.splitlines()]
        unknown = ("The node id refers to a node that does not exist in the server address "
                   "space. StatusBadNodeIDUnknown (0x80340000)")
        named = [m for m in messages if m.startswith("The server refused node ")]
        self.assertEqual(len(named), 10, err)
        # The refused nodes in node list order, each with all its metrics.
        self.assertEqual(named[1], "The server refused node ns=1;s=Missing1 (metrics m1, "
                                   "m1_again): " + unknown)
        for line in named:
            node, metric = re.match(r"The server refused node ns=1;s=Missing(\d+) "
                                    r"\(metrics? (m\d+)", line).groups()
            self.assertEqual(metric, "m" + node)
        self.assertEqual(messages[-3:], [
            "The server refused 2 more nodes",
            "Monitored 1 of 13 nodes in 1 subscription when the server refused monitored items",
            unknown], err)

    def test_debug_names_every_node_the_server_refuses(self):
        status, err = harness.run_gantrel(
            ["-config", self.node_list([("ns=1;s=NoSuchNode", "a"), ("ns=1;s=Double", "ok"),
                                        ("ns=1;i=99999", "b")]),
             "-endpoint", self.peer.endpoint, "-port", harness.free_port(), "-debug"], timeout=30)
        self.assertEqual(status, 1, err)
        refused = re.findall(r"^debug: sub \d+: monitored item (\S+) refused: .* "
                             r"StatusBadNodeIDUnknown \(0x80340000\)$", err, re.M)
        self.assertEqual(sorted(refused), ["ns=1;i=99999", "ns=1;s=NoSuchNode"], err)

    def test_an_empty_node_list_times_out_until_max_timeouts(self):
        status, err = harness.run_gantrel(
            ["-config", self.node_list([]), "-endpoint", self.peer.endpoint,
             "-port", harness.free_port(), "-read-timeout", "300ms", "-max-timeouts", "2"],
            timeout=30)
        self.assertEqual(status, 1, err)
        messages = [l[20:] for l in err.splitlines()]
        self.assertEqual(messages[-3:], ["Timeout 1 wating for subscription messages",
                                         "Timeout 2 wating for subscription messages",
                                         "Max timeouts (2) exceeded. Quitting."])
        self.assertIn("Found 0 nodes in config file.", messages)


if __name__ == "__main__":
    unittest.main()
