"""The Grafana dashboard (examples/grafana-dashboard.json) against a real Prometheus: two
gantrel instances serve the demo tags of the test peer, Prometheus scrapes both, and every
variable's and every panel's query runs through Prometheus' HTTP API with the variables filled
in as Grafana fills them. Each must parse, and each panel must show every instance."""

import json
import os
import re
import tempfile
import time
import unittest

import harness

EXAMPLES = os.path.join(harness.SOURCE_DIR, "examples")
DASHBOARD = os.path.join(EXAMPLES, "grafana-dashboard.json")
NODE_LIST = os.path.join(EXAMPLES, "nodes-demo.yaml")

# Grafana's own variables, as Grafana would fill them for a Prometheus that scrapes every second.
BUILT_IN = {"__rate_interval": "10s"}


def regex_of(values):
    """A multi-value variable as Grafana writes it into a Prometheus query: each value escaped
    for a regular expression inside a PromQL string, alternatives in parentheses."""
    escaped = [re.escape(v).replace("\\", "\\\\") for v in values]
    return escaped[0] if len(escaped) == 1 else "(%s)" % "|".join(escaped)


def fill(text, values):
    """text with $name and ${name} replaced from values ({name: text})."""
    return re.sub(r"\$\{?(\w+)\}?", lambda m: values.get(m.group(1), m.group(0)), text)


def names(metrics):
    """The metric names of parse_metrics' series, their labels left out."""
    return {series.split("{", 1)[0] for series in metrics}


class DashboardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(DASHBOARD) as f:
            cls.dashboard = json.load(f)
        cls.panels = cls.dashboard["panels"]
        cls.variables = cls.dashboard["templating"]["list"]

    def test_every_panel_and_query_uses_the_chosen_data_source(self):
        # An import then binds them to the Prometheus the user picks.
        chosen = {"type": "prometheus", "uid": "${datasource}"}
        self.assertEqual([v["type"] for v in self.variables if v["name"] == "datasource"],
                         ["datasource"])
        ids = [p["id"] for p in self.panels]
        self.assertEqual(len(ids), len(set(ids)), ids)
        for p in self.panels:
            self.assertEqual(p["datasource"], chosen, p["title"])
            self.assertTrue(p["targets"], p["title"])
            for t in p["targets"]:
                self.assertEqual(t["datasource"], chosen, p["title"])
        for v in self.variables:
            if v["type"] == "query":
                self.assertEqual(v["datasource"], chosen, v["name"])

    def test_every_query_against_prometheus(self):
        with open(NODE_LIST) as f:
            gauges = set(re.findall(r"^\s*metricName: (\S+)\s*$", f.read(), re.M))
        with tempfile.TemporaryDirectory(prefix="gantrel-dashboard-") as tmp, \
                harness.Peer(demo=True) as peer:
            ports = [harness.free_port() for _ in range(2)]
            instances = {"127.0.0.1:%d" % p for p in ports}
            runs = [harness.Gantrel(["-endpoint", peer.endpoint, "-config", NODE_LIST,
                                     "-port", port], cwd=tmp).start() for port in ports]
            try:
                for g, port in zip(runs, ports):
                    harness.wait_for_metrics(port, lambda m: gauges <= names(m), proc=g,
                                             timeout=30)
                with harness.Prometheus({"gantrel": sorted(instances)}) as prom:
                    values = self.variable_values(prom, instances, gauges)
                    for p in self.panels:
                        for t in p["targets"]:
                            with self.subTest(panel=p["title"], ref=t["refId"]):
                                self.check_target(prom, fill(t["expr"], values), instances)
            finally:
                for g in runs:
                    g.stop()

    def variable_values(self, prom, instances, gauges):
        """Runs each query variable's label_values() in order, as Grafana does, each with the
        variables before it filled in; checks what each finds and selects all of it. Returns
        {name: text} of every variable."""
        values = dict(BUILT_IN)
        want = {"job": {"gantrel"}, "instance": instances, "metric": gauges}
        for v in self.variables:
            if v["type"] != "query":
                continue
            with self.subTest(variable=v["name"]):
                m = re.fullmatch(r"label_values\((.*), *(\w+)\)", v["query"])
                self.assertIsNotNone(m, v["query"])
                match = fill(m.group(1), values)
                self.assertNotIn("$", match)
                found = self.wait_for(prom, lambda: prom.api(
                    "/api/v1/label/%s/values" % m.group(2), [("match[]", match)]),
                    lambda found: set(found) == want[v["name"]], v["query"])
                values[v["name"]] = regex_of(sorted(found))
        return values

    def check_target(self, prom, expr, instances):
        self.assertNotIn("$", expr, "a variable that the dashboard does not define")
        self.wait_for(prom, lambda: prom.query(expr),
                      lambda result: {s["metric"].get("instance") for s in result} == instances,
                      expr)

    def wait_for(self, prom, ask, done, what, timeout=30.0):
        """Asks until done(answer) holds (the first scrapes and rates take a few seconds);
        fails with the last answer and Prometheus' log at the deadline."""
        deadline = time.monotonic() + timeout
        while True:
            answer = ask()
            if done(answer):
                return answer
            if time.monotonic() >= deadline:
                self.fail("%s gave %s within %.0fs; Prometheus' log:\n%s"
                          % (what, json.dumps(answer)[:2000], timeout, prom.log()))
            time.sleep(0.25)


if __name__ == "__main__":
    unittest.main()
