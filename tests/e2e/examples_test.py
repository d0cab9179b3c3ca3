"""The shipped Prometheus examples: the scrape configuration and the alert rules are valid, the
rules watch every job of the scrape configuration, and each alert fires when its comment says.
Run with promtool, Prometheus' own checker and rule evaluator."""

import json
import os
import re
import subprocess
import tempfile
import unittest

import harness

EXAMPLES = os.path.join(harness.SOURCE_DIR, "examples")
RULES = os.path.join(EXAMPLES, "gantrel-alerts.yml")


def promtool(*args, cwd=None):
    p = subprocess.run(["promtool", *args], capture_output=True, text=True, timeout=60, cwd=cwd)
    return p.returncode, p.stdout + p.stderr


class PrometheusExamplesTest(unittest.TestCase):
    def test_scrape_configuration_and_rules_are_valid(self):
        status, out = promtool("check", "config", "prometheus.yml", cwd=EXAMPLES)
        self.assertEqual(status, 0, out)
        self.assertIn("1 rule files found", out)

    def test_alerts_fire_for_every_scrape_job_when_their_comments_say(self):
        with open(os.path.join(EXAMPLES, "prometheus.yml")) as f:
            jobs = re.findall(r"^\s*-\s*job_name:\s*(\S+)\s*$", f.read(), re.M)
        self.assertGreaterEqual(len(jobs), 2, jobs)  # the plants' job and the demo's
        with open(RULES) as f:
            rules = f.read()
        summaries = dict(re.findall(r"alert: (\w+)\n(?:.*\n)*?\s+summary: (\".*\")", rules))

        def alert(name, job, severity):
            summary = json.loads(summaries[name]).replace("{{ $labels.instance }}", "i")
            return {"exp_labels": {"job": job, "instance": "i", "severity": severity},
                    "exp_annotations": {"summary": summary}}

        tests = []
        for job in jobs:
            labels = '{job="%s",instance="i"}' % job
            tests.append({
                "interval": "1m",
                "input_series": [
                    # Down from the start.
                    {"series": "up" + labels, "values": "0x60"},
                    # Data changes every minute until minute 10, none after.
                    {"series": "gantrel_message_count" + labels, "values": "0+10x10 100x50"},
                    # Four starts within minutes, then calm.
                    {"series": "process_start_time_seconds" + labels,
                     "values": "1 2 3 4 5x56"},
                ],
                "alert_rule_test": [
                    {"eval_time": "4m", "alertname": "GantrelDown", "exp_alerts": []},
                    {"eval_time": "5m", "alertname": "GantrelDown",
                     "exp_alerts": [alert("GantrelDown", job, "critical")]},
                    # "About 30 minutes after the last data change" (minute 10), give or take
                    # a scrape.
                    {"eval_time": "39m", "alertname": "GantrelNoUpdates", "exp_alerts": []},
                    {"eval_time": "41m", "alertname": "GantrelNoUpdates",
                     "exp_alerts": [alert("GantrelNoUpdates", job, "warning")]},
                    {"eval_time": "3m", "alertname": "GantrelRestarting", "exp_alerts": []},
                    {"eval_time": "4m", "alertname": "GantrelRestarting",
                     "exp_alerts": [alert("GantrelRestarting", job, "warning")]},
                    {"eval_time": "40m", "alertname": "GantrelRestarting", "exp_alerts": []},
                ],
            })
        with tempfile.TemporaryDirectory() as d:
            test_file = os.path.join(d, "alerts_test.yml")
            with open(test_file, "w") as f:
                # JSON is YAML.
                json.dump({"rule_files": [RULES], "evaluation_interval": "1m", "tests": tests}, f)
            status, out = promtool("test", "rules", test_file)
        self.assertEqual(status, 0, out)


if __name__ == "__main__":
    unittest.main()
