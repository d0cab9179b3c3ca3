"""End to end: logging in with -username and -password-file against a test peer that refuses
anonymous logins on the endpoints used here, by gantrel and by gantrel-browse."""

import os
import re
import subprocess
import tempfile
import unittest

import harness

USER, PASSWORD = "plc", "s3cret pass:word"


class UserLoginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = harness.Peer(users={USER: PASSWORD}, plant=1,
                                no_anonymous=["None:None", "Basic256Sha256:SignAndEncrypt"]).start()
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert, cls.key = harness.make_cert(cls.tmp.name, "client")
        cls.nodes = os.path.join(cls.tmp.name, "nodes.yaml")
        with open(cls.nodes, "w") as f:
            f.write("- nodeName: ns=1;s=Double\n  metricName: dbl\n")

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        cls.tmp.cleanup()

    def password_file(self, name, content):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w") as f:
            f.write(content)
        return path

    def args(self, user, password_file, *extra):
        return ["-config", self.nodes, "-endpoint", self.peer.endpoint,
                "-port", harness.free_port(), "-username", user,
                "-password-file", password_file] + list(extra)

    def test_the_right_password_streams_values(self):
        # The password file as an editor leaves it: the first line and its line end.
        password = self.password_file("right", PASSWORD + "\r\n")
        secured = ["-security-policy", "Basic256Sha256", "-security-mode", "SignAndEncrypt",
                   "-cert", self.cert, "-key", self.key, "-servcert", self.peer.server_cert]
        # On the None endpoint the token is encrypted by its own token policy's security policy,
        # on the secured one by the endpoint's (node-opcua names the policies so).
        for name, extra, policy_id in (("None", [], r"username_basic256"),
                                       ("Basic256Sha256 SignAndEncrypt", secured,
                                        r"usernamePassword(_\d+)?")):
            with self.subTest(endpoint=name):
                value = 40.5 if extra else 20.5
                self.peer.set("ns=1;s=Double", "Double", value - 1)
                args = self.args(USER, password, "-debug", *extra)
                port = args[args.index("-port") + 1]
                g = harness.Gantrel(args).start()
                self.addCleanup(g.stop)
                harness.wait_for_metrics(port, lambda m: m.get("dbl") == value - 1, timeout=30,
                                         proc=g)
                self.peer.set("ns=1;s=Double", "Double", value)
                harness.wait_for_metrics(port, lambda m: m.get("dbl") == value, timeout=30,
                                         proc=g)
                sessions = [s for s in self.peer.stats()["sessionList"]
                            if s["status"] == "active"]
                self.assertEqual(len(sessions), 1, sessions)
                self.assertRegex(sessions[0]["policyId"], "^" + policy_id + "$")
                g.stop()
                # Not even the debug lines carry the password, nor a part of it.
                for part in (PASSWORD, "s3cret", "pass:word"):
                    self.assertNotIn(part, g.stderr())

    def test_a_refused_login_names_the_user(self):
        wrong = self.password_file("wrong", "not the password\n")
        right = self.password_file("right-too", PASSWORD)
        for user, password in ((USER, wrong), ("nobody", right)):
            with self.subTest(user=user):
                status, err = harness.run_gantrel(self.args(user, password), timeout=30)
                self.assertEqual(status, 1, err)
                self.assertRegex(err.splitlines()[-1], re.escape(
                    'Error connecting to OPC UA client: opcua: the server refused the user "%s": '
                    % user) + r".*StatusBadUserAccessDenied \(0x801F0000\)$")
                self.assertNotIn(PASSWORD, err)

    def test_a_password_file_without_password_ends_start_up_before_connecting(self):
        missing = os.path.join(self.tmp.name, "missing")
        empty = self.password_file("empty", "")
        blank = self.password_file("blank", "\n" + PASSWORD + "\n")
        for path, reason in (
            (missing, "failed to read password file: open %s: No such file or directory"
             % missing),
            (empty, "password file %s has no password on its first line" % empty),
            (blank, "password file %s has no password on its first line" % blank),
        ):
            with self.subTest(reason=reason):
                status, err = harness.run_gantrel(self.args(USER, path), timeout=30)
                self.assertEqual(status, 1, err)
                self.assertTrue(err.endswith(" Error creating OPC UA client: %s\n" % reason),
                                err)
                self.assertNotIn("Connecting to OPCUA server", err)

    def test_gantrel_browse_logs_in_alike(self):
        right = self.password_file("browse-right", PASSWORD + "\n")
        wrong = self.password_file("browse-wrong", "not the password\n")

        def browse(password):
            return subprocess.run(
                [os.environ["GANTREL_BROWSE_BIN"], "-endpoint", self.peer.endpoint, "-root",
                 "ns=1;s=Plant", "-username", USER, "-password-file", password],
                capture_output=True, text=True, timeout=60)

        p = browse(right)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("- nodeName: ns=1;s=Plant.Area1.Boiler1.Temperature\n", p.stdout)
        p = browse(wrong)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(p.stdout, "")
        self.assertRegex(p.stderr.splitlines()[-1], re.escape(
            'Error connecting to OPC UA client: opcua: the server refused the user "%s": ' % USER)
            + r".*StatusBadUserAccessDenied \(0x801F0000\)$")
        self.assertNotIn(PASSWORD, p.stderr)


if __name__ == "__main__":
    unittest.main()
