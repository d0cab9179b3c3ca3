"""gantrel-browse against the test peer's plant: the list it writes, with -labels too, runs in
gantrel unchanged and every numeric node of the plant reaches its gauge or labelled sample; the
same server gives the same list; the server's limits are kept; failures and usage errors exit 1
and 2 with nothing on stdout. (Its user login: user_login_test.py.)"""

import os
import re
import subprocess
import tempfile
import unittest

import harness

BROWSE = os.environ["GANTREL_BROWSE_BIN"]

# The plant's units and their numeric variables with their built-in types (tests/peer/README.md);
# Name and Profile are not numbers, Plant.Secret is not readable.
NUMERIC = {
    "Boiler": {"Temperature": "Double", "Pressure": "Double", "Running": "Boolean",
               "RunTime": "Double", "Power": "Double", "Alarm": "Boolean", "Hours": "UInt32",
               "Setpoint": "Float"},
    "Tank": {"Level": "Float", "Flow": "Double", "Count": "UInt32", "Mode": "Int16",
             "Volume": "Double", "Valve": "Boolean", "Hours": "UInt32", "Setpoint": "Float"},
}
# --plant 6: three areas of a boiler and a tank each.
UNITS = ["Plant.Area%d.%s1" % (a, kind) for a in (1, 2, 3) for kind in ("Boiler", "Tank")]
ENTRY = re.compile(r"^- nodeName: (.*)\n  metricName: (.*)\n((?:  labels: .*\n)?)", re.M)
LABEL = re.compile(r'(\w+): "([^"\\]*)"')
# {node id: built-in type} of the plant's numeric nodes.
PLANT = {"ns=1;s=%s.%s" % (unit, var): t
         for unit in UNITS for var, t in NUMERIC[unit.split(".")[-1][:-1]].items()}


def browse(*args, timeout=60):
    return subprocess.run([BROWSE, *args], capture_output=True, text=True, timeout=timeout)


def series(metric, labels):
    """The series of a sample as gantrel writes it: the labels of a `labels: {...}` line (the
    plant's values need no escapes) sorted by name."""
    pairs = sorted(LABEL.findall(labels))
    return metric + ("{%s}" % ",".join('%s="%s"' % p for p in pairs) if pairs else "")


def entries(text):
    """[(nodeName, metricName, labels line)] of a list (the plain scalars and quoted ones alike
    are plain here: the plant's ids need no quotes)."""
    return [(m.group(1), m.group(2), m.group(3).strip()) for m in ENTRY.finditer(text)]


class BrowseTest(unittest.TestCase):
    feeds = 0

    @classmethod
    def setUpClass(cls):
        # Few references per answer and small operation limits, so that the walk needs
        # BrowseNext and many requests.
        cls.peer = harness.Peer(plant=6, max_references_per_node=4, max_nodes_per_browse=3,
                                max_nodes_per_read=7).start()
        cls.tmp = tempfile.TemporaryDirectory(prefix="gantrel-browse-")

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        cls.tmp.cleanup()

    def test_the_list_runs_in_gantrel_and_every_plant_node_reaches_its_gauge(self):
        before = self.peer.requests()
        p = browse("-endpoint", self.peer.endpoint)
        self.assertEqual(p.returncode, 0, p.stderr)
        after = self.peer.requests()
        self.assertGreater(after.get("BrowseNextRequest", 0), before.get("BrowseNextRequest", 0))
        self.assertRegex(p.stderr, r"Listed \d+ of \d+ variables below i=85 \(\d+ nodes\) in "
                                   r"\d+ Browse, BrowseNext and Read requests\n$")
        # An unchanged server gives the same list.
        again = browse("-endpoint", self.peer.endpoint)
        self.assertEqual(again.stdout, p.stdout)

        listed = {node: metric for node, metric, _ in entries(p.stdout)}
        plant = {n for n in listed if n.startswith("ns=1;s=Plant")}
        self.assertEqual(plant, set(PLANT))
        self.assertEqual(len(set(listed.values())), len(listed), "metric names must be unique")
        self.assertEqual(listed["ns=1;s=Plant.Area1.Boiler1.Temperature"],
                         "plant_area1_boiler1_temperature")
        for left_out in ("# Plant/Area1/Boiler1/Name (String): not a number, "
                         "ns=1;s=Plant.Area1.Boiler1.Name\n",
                         "# Plant/Area1/Boiler1/Profile ([]Double): not a scalar, "
                         "ns=1;s=Plant.Area1.Boiler1.Profile\n",
                         "# Plant/Secret (Double): not readable, ns=1;s=Plant.Secret\n",
                         "# Plant/Area1/Boiler1/Temperature (Celsius)\n"):
            self.assertIn(left_out, p.stdout)

        self.feed(p.stdout, {node: listed[node] for node in PLANT})

    def feed(self, text, series_of):
        """Runs gantrel on the list as it is and waits until each plant node's value reaches its
        series (series_of: {node: series}). The values differ from node to node and from those
        of the feeds before."""
        BrowseTest.feeds += 1
        path = os.path.join(self.tmp.name, "nodes.yaml")
        with open(path, "w") as f:
            f.write(text)
        port = harness.free_port()
        with harness.Gantrel(["-endpoint", self.peer.endpoint, "-config", path,
                              "-port", port]) as g:
            g.wait_for_line(r"Serving metrics on", timeout=30)
            values = {}
            items = []
            for i, (node, t) in enumerate(sorted(PLANT.items())):
                value = (i + self.feeds) % 2 == 0 if t == "Boolean" else 1000 * self.feeds + i
                values[series_of[node]] = float(value)
                items.append({"node": node, "type": t, "value": value})
            self.peer.set_many(items)
            harness.wait_for_metrics(port, lambda m: all(m[k] == v for k, v in values.items()),
                                     timeout=30, proc=g)
            self.assertIsNone(g.line_index(r"will never update|refused"), g.stderr())

    def test_the_labelled_list_runs_in_gantrel_and_every_plant_node_reaches_its_sample(self):
        p = browse("-endpoint", self.peer.endpoint, "-labels")
        self.assertEqual(p.returncode, 0, p.stderr)
        got = {node: (metric, labels) for node, metric, labels in entries(p.stdout)}
        self.assertEqual(set(PLANT) - set(got), set())
        self.assertEqual(got["ns=1;s=Plant.Area2.Boiler1.Temperature"],
                         ("temperature",
                          'labels: {level1: "Plant", level2: "Area2", boiler: "Boiler1"}'))
        self.feed(p.stdout, {node: series(*got[node]) for node in PLANT})

    def test_labels_after_the_types_of_the_objects(self):
        p = browse("-endpoint", self.peer.endpoint, "-root", "ns=1;s=Plant", "-labels")
        self.assertEqual(p.returncode, 0, p.stderr)
        got = {node: (metric, labels) for node, metric, labels in entries(p.stdout)}
        self.assertEqual(got["ns=1;s=Plant.Area2.Boiler1.Temperature"],
                         ("temperature", 'labels: {level1: "Area2", boiler: "Boiler1"}'))
        self.assertEqual(got["ns=1;s=Plant.Area3.Tank1.Setpoint"],
                         ("setpoint", 'labels: {level1: "Area3", level2: "Tank1"}'))

    def test_message_security_gives_the_same_list(self):
        cert, key = harness.make_cert(self.tmp.name, name="browse", uri="urn:gantrel:browse")
        plain = browse("-endpoint", self.peer.endpoint, "-root", "ns=1;s=Plant")
        secured = browse("-endpoint", self.peer.endpoint, "-root", "ns=1;s=Plant",
                         "-security-policy", "Basic256Sha256", "-security-mode", "SignAndEncrypt",
                         "-cert", cert, "-key", key, "-servcert", self.peer.server_cert)
        self.assertEqual(secured.returncode, 0, secured.stderr)
        self.assertIn("Configuring security: Policy=Basic256Sha256, Mode=SignAndEncrypt",
                      secured.stderr)
        self.assertEqual(secured.stdout, plain.stdout)
        sessions = self.peer.stats()["sessionList"]
        self.assertEqual(sessions, [], "gantrel-browse closes its session")

    def test_max_nodes_and_depth(self):
        p = browse("-endpoint", self.peer.endpoint, "-root", "ns=1;s=Plant", "-max-nodes", "5")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("# Incomplete: the walk stopped at 5 variables (-max-nodes).\n", p.stdout)
        self.assertIn("The list is incomplete: the walk stopped at 5 variables (-max-nodes)\n",
                      p.stderr)
        shallow = browse("-endpoint", self.peer.endpoint, "-root", "ns=1;s=Plant", "-depth", "1")
        self.assertEqual(shallow.returncode, 0, shallow.stderr)
        self.assertEqual(entries(shallow.stdout), [])
        # Paths start below the root.
        self.assertIn("# Secret (Double): not readable, ns=1;s=Plant.Secret\n", shallow.stdout)

    def test_failures_exit_1_with_nothing_on_stdout(self):
        free = "opc.tcp://127.0.0.1:%d" % harness.free_port()
        for args, line in (
            (["-endpoint", self.peer.endpoint, "-root", "ns=1;s=Nope"],
             "Error browsing %s: the root ns=1;s=Nope cannot be browsed: The node id refers to "
             "a node that does not exist in the server address space. StatusBadNodeIDUnknown "
             "(0x80340000)" % self.peer.endpoint),
            (["-endpoint", free], "Error connecting to OPC UA client: "),
            (["-endpoint", self.peer.endpoint, "-security-policy", "Basic256Sha256",
              "-security-mode", "Sign", "-cert", "/nonexistent.pem", "-key", "/nonexistent",
              "-servcert", "/nonexistent.der"],
             "Error creating OPC UA client: failed to read private key: open /nonexistent"),
        ):
            with self.subTest(args=args):
                p = browse(*args)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertEqual(p.stdout, "")
                self.assertIn(line, p.stderr.splitlines()[-1])

    def test_usage(self):
        SECURITY_OPTIONS = ("if using security, all of -security-policy, -security-mode, -cert, "
                            "-key, and -servcert must be specified")
        h = browse("-h")
        self.assertEqual(h.returncode, 0)
        self.assertTrue(h.stderr.startswith("Usage of %s:\n  -cert string\n" % BROWSE), h.stderr)
        self.assertEqual(re.findall(r"^  (-[a-z-]+)", h.stderr, re.M),
                         ["-cert", "-depth", "-endpoint", "-key", "-labels", "-max-nodes",
                          "-password-file", "-root", "-security-mode", "-security-policy",
                          "-servcert", "-username"])
        # The options gantrel has too read exactly as gantrel's usage has them.
        status, gantrel_usage = harness.run_gantrel(["-h"])
        self.assertEqual(status, 0)
        for name in ("cert", "endpoint", "key", "password-file", "security-mode",
                     "security-policy", "servcert", "username"):
            with self.subTest(option=name):
                block = re.compile(r"^  -%s .*\n(?:    \t.*\n)+" % name, re.M)
                self.assertEqual(block.search(h.stderr).group(0),
                                 block.search(gantrel_usage).group(0))
        for args, line in (
            (["-foo"], "flag provided but not defined: -foo"),
            (["-depth", "0"], "-depth must be at least 1"),
            (["-max-nodes", "-1"], "-max-nodes must be from 1 to 10000000"),
            (["-root", "i=x"], 'invalid value "i=x" for flag -root: opcua: '),
            (["opc.tcp://host:4840"], "unexpected argument: opc.tcp://host:4840"),
            (["-cert", "c.pem"], SECURITY_OPTIONS),
            # The channel trusts no server certificate but the one given.
            (["-security-policy", "Basic256Sha256", "-security-mode", "Sign", "-cert", "c.pem",
              "-key", "k.pem"], SECURITY_OPTIONS),
            (["-username", "plc"], "-username needs -password-file"),
            (["-password-file", "/nonexistent"], "-password-file needs -username"),
        ):
            with self.subTest(args=args):
                p = browse(*args)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertEqual(p.stdout, "")
                self.assertTrue(p.stderr.startswith(line), p.stderr)
                self.assertTrue(p.stderr.endswith(h.stderr), p.stderr)


if __name__ == "__main__":
    unittest.main()
