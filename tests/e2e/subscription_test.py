"""End to end: node values flow from the test peer through the subscription to the gauges."""

import re
import tempfile
import unittest

import harness
import metrics_endpoint_test as endpoint  # the protobuf decoder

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
                "status": 0x800A0000, "any": 0}
        harness.wait_for_metrics(port, lambda m: all(m.get(k) == v for k, v in want.items()),
                                 timeout=15, proc=g)
        for line in ["Error handling opcua value: Unfloatable type: String (text)",
                     "Error handling opcua value: Unfloatable type: []Int32 (i32s)",
                     "Error handling opcua value: Expected a bool value, but got a []Boolean "
                     "(flags)"]:
            g.wait_for_line(re.escape(line) + "$", timeout=10)
        # Values that never convert never give a sample.
        m = harness.parse_metrics(harness.scrape(port).text)
        self.assertEqual({"text", "i32s", "flags"} & m.keys(), set())

        self.peer.set("ns=1;s=Double", "Double", 7.5)
        self.peer.set("ns=1;s=Any", "Null")
        self.peer.set("ns=1;s=Boolean", "Boolean", False)
        harness.wait_for_metrics(port, lambda m: m["dbl"] == 7.5 and m["flag"] == 0,
                                 timeout=10, proc=g)
        g.wait_for_line(r"nil value received for node ns=1;s=Any$", timeout=10)
        self.assertNotIn("any", harness.parse_metrics(harness.scrape(port).text))  # withdrawn
        self.peer.set("ns=1;s=Double", "String", "12.5")
        g.wait_for_line(r"Unfloatable type: String \(dbl\)", timeout=10)
        self.assertEqual(harness.parse_metrics(harness.scrape(port).text)["dbl"], 7.5)
        self.peer.set("ns=1;s=Double", "Double", 3.25)
        self.peer.set("ns=1;s=Boolean", "Boolean", True)
        self.peer.set("ns=1;s=Any", "Double", 0)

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
        g.wait_for_line(r"Node ns=1;Temperature of metric t_other is not in canonical form and "
                        r"will never update: write it as ns=1;s=Temperature$", timeout=5)
        harness.wait_for_metrics(port, lambda m: m.get("t1") == 21.5 and m.get("t2") == 21.5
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
        self.assertNotIn("t_other", harness.parse_metrics(harness.scrape(port).text))
        g.wait_for_line(r"\[message \] sub=\d+ ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ "
                        r"node=ns=1;s=Temperature value=21\.5$", timeout=5)
        g.wait_for_line(r"Handling ns=1;s=Temperature --> t1$", timeout=5)
        self.assertIsNone(g.line_index(r"--> t_other"))
        self.assertIsNotNone(g.line_index(r"^debug: "))

    def test_values_the_server_does_not_vouch_for_withdraw_every_gauge_of_the_node(self):
        node = "ns=1;s=UInt16"  # 515: bytes 03 02
        self.addCleanup(self.peer.set, node, "UInt16", 515)
        g, port = self.start([(node, "word"), (node, "word_b9", 9), (node, "word_b0", 0)],
                             "-debug")
        names = ("word", "word_b9", "word_b0")
        gauges = lambda m: tuple(m.get(n) for n in names)
        harness.wait_for_metrics(port, lambda m: gauges(m) == (515, 1, 1), timeout=15, proc=g)
        withdrawn = (None, None, None)
        # (type, value, status, the gauges after it): each step follows the one before.
        steps = [
            ("UInt16", 516, "BadSensorFailure", withdrawn),
            ("UInt16", 514, None, (514, 1, 0)),
            ("UInt16", 513, "UncertainLastUsableValue", withdrawn),
            ("UInt16", 512, "UncertainInitialValue", (512, 1, 0)),  # published as it is
            ("UInt16", 511, "UncertainNoCommunicationLastUsableValue", withdrawn),
            ("UInt16", 769, "Good", (769, 1, 1)),
            ("Null", None, "BadNoCommunication", withdrawn),
            ("UInt16", 515, None, (515, 1, 1)),
        ]
        for type_, value, status, want in steps:
            with self.subTest(value=value, status=status):
                count = harness.parse_metrics(harness.scrape(port).text)["gantrel_message_count"]
                self.peer.set(node, type_, value, status=status)
                m = harness.wait_for_metrics(
                    port, lambda m: m["gantrel_message_count"] > count or type_ == "Null",
                    timeout=10, proc=g)
                m = harness.wait_for_metrics(port, lambda m: gauges(m) == want, timeout=10,
                                             proc=g)
                # A change is counted when it carries a value, whatever its status.
                if type_ != "Null":
                    self.assertEqual(m["gantrel_message_count"], count + 1)
                if want == withdrawn:
                    # Left out of the protobuf answer too.
                    body = harness.scrape(port, headers={"Accept": endpoint.PROTO}).body
                    self.assertEqual([f[0] for f in endpoint.parse_delimited(body)
                                      if f[0] in names], [])
        g.wait_for_line(r"Withdrew the gauges of node ns=1;s=UInt16: status .* "
                        r"StatusBadSensorFailure \(0x808C0000\)$", timeout=5)
        g.wait_for_line(r"Withdrew the gauges of node ns=1;s=UInt16: status .* "
                        r"StatusUncertainLastUsableValue \(0x40900000\)$", timeout=5)
        g.wait_for_line(r"nil value received for node ns=1;s=UInt16$", timeout=5)
        self.assertEqual(len([l for l in g.lines() if "Withdrew the gauges of node " in l]), 4)

    def test_nodes_that_cannot_be_monitored_end_start_up(self):
        cases = [
            ("ns=1;s=NoSuchNode",
             r"The node id refers to a node that does not exist in the server address space\. "
             r"StatusBadNodeIDUnknown \(0x80340000\)$"),
            # Found in the node list, before connecting.
            ("ns=x;s=a", r"Node list entry 2 \(line 3, node ns=x;s=a\) has an invalid nodeName: "
                         r"opcua: invalid namespace id: ns=x;s=a$"),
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
