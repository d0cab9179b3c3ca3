"""The command line as the binary sees it: usage text, option errors and exit statuses."""

import os
import re
import subprocess
import unittest

BIN = os.environ["GANTREL_BIN"]
LOG_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
STARTING = re.compile(LOG_PREFIX + r"Starting up\.\n")


def run(*args):
    return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=30)


def split_start(test, stderr):
    """Checks the first line is the dated start-up line and returns what follows it."""
    m = STARTING.match(stderr)
    test.assertIsNotNone(m, stderr)
    return stderr[m.end():]


class CommandLineTest(unittest.TestCase):
    def test_help_prints_usage_and_exits_0(self):
        for args in (["-h"], ["--help"], ["-help=x"], ["-port", "1", "-h", "-foo"]):
            with self.subTest(args=args):
                p = run(*args)
                self.assertEqual(p.returncode, 0, p.stderr)
                rest = split_start(self, p.stderr)
                self.assertTrue(rest.startswith(f"Usage of {BIN}:\n  -buffer-size int\n"), rest)
                self.assertIn("  -port int\n    \tPort to publish metrics on. (default 9686)\n",
                              rest)
                self.assertTrue(rest.endswith(
                    "  -summary-interval duration\n"
                    "    \tHow frequently to print an event count summary (default 5m0s)\n"
                    "  -username string\n"
                    "    \tUser name to log in with (needs -password-file)\n"
                    "  -version\n"
                    "    \tPrint the version and exit\n"), rest)
                self.assertEqual(p.stdout, "")

    def test_version_prints_the_project_version_and_exits_0(self):
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")) as f:
            version = re.search(r"^project\(gantrel VERSION (\S+)", f.read(), re.M).group(1)
        for args in (["-version"], ["--version", "-port", "1"], ["-version=true"]):
            with self.subTest(args=args):
                p = run(*args)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stdout, "gantrel version %s\n" % version)
                self.assertEqual(split_start(self, p.stderr), "")
        # Without it, or with an error or -h, nothing is printed to standard output.
        for args, status in ((["-version=false"], 1), (["-version", "-port", "x"], 2),
                             (["-version", "-h"], 0)):
            with self.subTest(args=args):
                p = run(*args)
                self.assertEqual((p.returncode, p.stdout), (status, ""), p.stderr)

    def test_errors_print_line_and_usage_and_exit_2(self):
        usage = split_start(self, run("-h").stderr)
        for args, line in (
            (["-foo"], "flag provided but not defined: -foo"),
            (["-config", "x.yaml", "-port"], "flag needs an argument: -port"),
            (["-port", "08"], 'invalid value "08" for flag -port: parse error'),
            # Runes that are not printable are escaped in the quoted value.
            (["-read-timeout", "1\u00a0s"],
             r'invalid value "1\u00a0s" for flag -read-timeout: parse error'),
            (["---port"], "bad flag syntax: ---port"),
            # A user name and its password come together.
            (["-username", "plc", "-config", "x.yaml"], "-username needs -password-file"),
            (["-password-file=/run/pw"], "-password-file needs -username"),
        ):
            with self.subTest(args=args):
                p = run(*args)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertEqual(split_start(self, p.stderr), line + "\n" + usage)

    def test_without_node_list_is_fatal(self):
        # An empty -config counts as not given; arguments after the scan ends are not used.
        for args in ([], ["-config="], ["extra", "-config", "x.yaml"]):
            with self.subTest(args=args):
                p = run(*args)
                self.assertEqual(p.returncode, 1, p.stderr)
                split_start(self, p.stderr)
                # The summary task may log before the fatal line; the fatal line is the last.
                self.assertRegex(p.stderr, "\n" + LOG_PREFIX + r"Requires -config or -config-b64\n\Z")


if __name__ == "__main__":
    unittest.main()
