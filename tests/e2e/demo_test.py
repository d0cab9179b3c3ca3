"""The README's demo command (scripts/demo), run for a bounded time with the binary under test:
the demo tags reach /metrics and change, the status word's bits agree with the word, message
security works with the certificate recipe of examples/security.md, and Ctrl-C stops gantrel
first (it logs its stats: line), then the simulation server, leaving no process or
temporary file behind."""

import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

import harness

DEMO = os.path.join(harness.SOURCE_DIR, "scripts", "demo")
NODE_LIST = os.path.join(harness.SOURCE_DIR, "examples", "nodes-demo.yaml")
PIECES = "ns=1;s=Demo.Line.PieceCount"  # counts up every second


def demo_entries():
    """(nodeName, series, extractBit or None) of each entry of the demo's node list, which is
    written in plain block style: "- nodeName: ..." then the other keys indented, labels as a
    flow mapping of quoted values. The series is named as the text format writes it:
    metricName, or metricName{name="value",...} with the labels in order of their names."""
    entries = []
    with open(NODE_LIST, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^(- |  )(nodeName|metricName|extractBit|labels|help): (.+?)\s*$", line)
            if not m:
                continue
            if m.group(1) == "- ":
                entries.append({})
            entries[-1][m.group(2)] = m.group(3)
    out = []
    for e in entries:
        labels = sorted(re.findall(r'(\w+): "([^"]*)"', e.get("labels", "")))
        series = e["metricName"] + ("{%s}" % ",".join('%s="%s"' % l for l in labels)
                                    if labels else "")
        out.append((e["nodeName"], series, int(e["extractBit"]) if "extractBit" in e else None))
    return out


def session_pids(sid):
    """Processes whose session id is sid."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.getsid(int(name)) == sid:
                pids.append(int(name))
        except OSError:
            pass
    return pids


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return "(gone)"


class DemoTest(unittest.TestCase):
    def start_demo(self, **env):
        """Starts scripts/demo with the binary under test on a free port and waits until it
        says it is ready. Returns (process, output function, port, scratch folder)."""
        port = harness.free_port()
        scratch = tempfile.TemporaryDirectory(prefix="gantrel-demo-test-")
        self.addCleanup(scratch.cleanup)
        env = dict(os.environ, GANTREL_BIN=harness.gantrel_bin(), DEMO_PORT=str(port),
                   TMPDIR=scratch.name, **env)
        out = tempfile.TemporaryFile()
        self.addCleanup(out.close)
        # Its own session, so every process the demo starts can be found afterwards; SIGINT at
        # its default, as in a terminal (bash cannot trap a signal ignored on entry).
        demo = subprocess.Popen(
            [DEMO], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
            start_new_session=True,
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))

        def kill_leftovers():
            for pid in session_pids(demo.pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            try:
                demo.wait(10)
            except subprocess.TimeoutExpired:
                pass
        self.addCleanup(kill_leftovers)

        def output():
            out.seek(0)
            return out.read().decode("utf-8", "replace")

        deadline = time.monotonic() + 120
        while "press Ctrl-C" not in output():
            if demo.poll() is not None:
                self.fail("demo exited with status %d:\n%s" % (demo.returncode, output()))
            if time.monotonic() > deadline:
                self.fail("demo not ready within 120s:\n%s" % output())
            time.sleep(0.1)
        self.assertIn("http://localhost:%d/metrics" % port, output())
        return demo, output, port, scratch.name

    def ctrl_c_stops_everything(self, demo, output, port, scratch):
        running = session_pids(demo.pid)
        lines = [cmdline(p) for p in running]
        self.assertTrue(any("server.js" in l for l in lines), lines)
        self.assertTrue(any(harness.gantrel_bin() in l for l in lines), lines)
        # Ctrl-C in a terminal signals the foreground process group, which the demo leads: the
        # server and gantrel must be outside it, or the server may die before gantrel and
        # gantrel then ends on the lost connection instead of with its stats: line.
        children = [p for p in running if p != demo.pid
                    and ("server.js" in cmdline(p) or harness.gantrel_bin() in cmdline(p))]
        for pid in children:
            self.assertNotEqual(os.getpgid(pid), demo.pid, cmdline(pid))
        os.killpg(demo.pid, signal.SIGINT)
        try:
            status = demo.wait(30)
        except subprocess.TimeoutExpired:
            self.fail("demo still running 30s after SIGINT:\n%s" % output())
        self.assertEqual(status, 130, output())
        stopping = output().split("press Ctrl-C", 1)[1]
        self.assertRegex(stopping, r"(?m) stats: sub=\d+ delivered=[1-9]\d* dropped=0$")
        self.assertNotIn("Subscription lost", stopping)
        self.assertTrue(stopping.endswith("demo: stopped\n"), stopping)
        left = session_pids(demo.pid)
        self.assertEqual(left, [], "left behind: %s" % [cmdline(p) for p in left])
        with self.assertRaises(OSError):
            harness.scrape(port, timeout=2)
        self.assertEqual(os.listdir(scratch), [], "temporary files left behind")

    def test_demo_serves_changing_tags_and_ctrl_c_stops_everything(self):
        entries = demo_entries()
        self.assertGreater(len(entries), 5)
        plain = [m for _, m, bit in entries if bit is None]
        bits = [(n, m, bit) for n, m, bit in entries if bit is not None]
        words = {n: m for n, m, bit in entries if bit is None}
        self.assertTrue(bits and all(n in words for n, _, _ in bits),
                        "the demo list publishes a status word and its bits")
        pieces = words[PIECES]

        demo, output, port, scratch = self.start_demo()

        # The first scrape it printed holds every demo gauge and the built-in metrics.
        text = output()
        printed = text.split("first scrape", 1)[1]
        for name in [m for _, m, _ in entries] + ["gantrel_message_count",
                                                  "gantrel_uptime_seconds"]:
            self.assertRegex(printed, re.compile("^%s " % re.escape(name), re.M), text)
        # The boilers are the samples of one family per quantity.
        self.assertIn('demo_boiler_temperature_celsius{boiler="2"}', [m for _, m, _ in entries])

        # The tags change: the piece count rises, the temperatures drift, messages arrive.
        first = harness.parse_metrics(harness.scrape(port).text)
        for name in plain:
            self.assertIn(name, first)
        temperatures = [m for m in plain if m.split("{")[0].endswith("_celsius")]
        self.assertTrue(temperatures)

        def changed(m):
            return (m[pieces] > first[pieces]
                    and m["gantrel_message_count"] > first["gantrel_message_count"]
                    and all(m[t] != first[t] for t in temperatures))
        harness.wait_for_metrics(port, changed, timeout=20)

        # Each bit gauge shows its bit of the word (retried: a scrape may fall between the
        # gauges of one update).
        def bits_agree(m):
            for node, name, bit in bits:
                word = m[words[node]]
                if word != int(word) or not 0 <= word < 65536:
                    return False
                if m[name] != (int(word) >> bit) & 1:
                    return False
            return True
        harness.wait_for_metrics(port, bits_agree, timeout=20)

        # The demo's names follow Prometheus' naming rules (gantrel's own are fixed).
        demo_lines = "".join(l + "\n" for l in harness.scrape(port).text.splitlines()
                             if re.match(r"^(# (HELP|TYPE) )?demo_", l))
        lint = subprocess.run(["promtool", "check", "metrics"], input=demo_lines,
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)

        self.ctrl_c_stops_everything(demo, output, port, scratch)

    def test_demo_with_message_security(self):
        # DEMO_SECURE makes the client certificate with examples/security.md's openssl recipe.
        demo, output, port, scratch = self.start_demo(DEMO_SECURE="1")
        text = output()
        # In this order (the summary task's start line may fall anywhere among them).
        lines = ["Configuring security: Policy=Basic256Sha256, Mode=SignAndEncrypt",
                 "Security configured successfully", "Connected successfully"]
        at = [text.find(" %s\n" % l) for l in lines]
        self.assertTrue(0 <= at[0] < at[1] < at[2], text)
        pieces = {n: m for n, m, bit in demo_entries() if bit is None}[PIECES]
        first = harness.parse_metrics(harness.scrape(port).text)
        harness.wait_for_metrics(
            port, lambda m: m[pieces] > first[pieces]
            and m["gantrel_message_count"] > first["gantrel_message_count"], timeout=20)
        self.ctrl_c_stops_everything(demo, output, port, scratch)


if __name__ == "__main__":
    unittest.main()
