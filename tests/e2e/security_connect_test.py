"""End to end: message security against the test peer, for every policy and mode."""

import os
import re
import tempfile
import unittest

import harness

POLICIES = [
    ("Basic128Rsa15", "Basic128Rsa15"),
    ("Basic256", "Basic256"),
    ("Basic256Sha256", "Basic256Sha256"),
    ("Aes128Sha256RsaOaep", "Aes128_Sha256_RsaOaep"),
    ("Aes256Sha256RsaPss", "Aes256_Sha256_RsaPss"),
]
URI = "http://opcfoundation.org/UA/SecurityPolicy#"


class SecurityConnectTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = harness.Peer().start()
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert, cls.key = harness.make_cert(cls.tmp.name, "client")
        cls.nodes = os.path.join(cls.tmp.name, "nodes.yaml")
        with open(cls.nodes, "w") as f:
            f.write("- nodeName: ns=1;s=Double\n  metricName: dbl\n")

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        cls.tmp.cleanup()

    def run_secured(self, policy, mode, servcert=None):
        port = harness.free_port()
        g = harness.Gantrel(["-config", self.nodes, "-endpoint", self.peer.endpoint,
                             "-port", port, "-security-policy", policy, "-security-mode", mode,
                             "-cert", self.cert, "-key", self.key,
                             "-servcert", servcert or self.peer.server_cert]).start()
        self.addCleanup(g.stop)
        return g, port

    def session_names(self):
        return {s["name"] for s in self.peer.stats()["sessionList"]}

    def new_sessions(self, before):
        """The active sessions made since `before` (a set of names): (policy URI, mode, the
        PolicyId of their anonymous token)."""
        return [(s["securityPolicy"], s["securityMode"], s["policyId"])
                for s in self.peer.stats()["sessionList"]
                if s["name"] not in before and s["status"] == "active"]

    def test_every_policy_and_mode_carries_values(self):
        for short, fragment in POLICIES:
            for mode in ("Sign", "SignAndEncrypt"):
                with self.subTest(policy=short, mode=mode):
                    before = self.session_names()
                    g, port = self.run_secured(short, mode)
                    g.wait_for_line(r"Configuring security: Policy=%s, Mode=%s$" % (short, mode))
                    g.wait_for_line(r"Security configured successfully$")
                    harness.wait_for_metrics(port, lambda m: m.get("dbl") == 3.25, timeout=20,
                                             proc=g)
                    # The peer accepts only the PolicyId of the endpoint in use.
                    self.assertEqual(self.new_sessions(before),
                                     [(URI + fragment, mode,
                                       "anonymous-%s-%s" % (fragment, mode))])
                    g.stop()

    def test_policy_none_with_sign_and_encrypt_connects_without_security(self):
        before = self.session_names()
        g, port = self.run_secured("None", "SignAndEncrypt")
        harness.wait_for_metrics(port, lambda m: m.get("dbl") == 3.25, timeout=20, proc=g)
        self.assertEqual(self.new_sessions(before),
                         [(URI + "None", "None", "anonymous-None-None")])

    def test_an_endpoint_without_anonymous_login_is_named(self):
        with harness.Peer(no_anonymous=["Basic256Sha256:Sign", "None:None"]) as peer:
            def run(*security):
                return harness.run_gantrel(["-config", self.nodes, "-endpoint", peer.endpoint,
                                            "-port", harness.free_port()] + list(security),
                                           timeout=30)
            secured = ["-cert", self.cert, "-key", self.key, "-servcert", peer.server_cert]
            endpoint = re.escape(peer.endpoint)
            # Secured: refused before ActivateSession, naming the endpoint.
            status, err = run("-security-policy", "Basic256Sha256", "-security-mode", "Sign",
                              *secured)
            self.assertEqual(status, 1, err)
            self.assertRegex(err.splitlines()[-1], re.escape(
                "Error connecting to OPC UA client: opcua: endpoint ") + endpoint + re.escape(
                " with security policy %sBasic256Sha256 and MessageSecurityModeSign offers no "
                "anonymous login (user tokens: UserName, Certificate)" % URI) + "$")
            self.assertEqual([s for s in peer.stats()["sessionList"]
                              if s["status"] == "active"], [])
            # Without security the token goes out as ever, and the server's refusal says why.
            status, err = run()
            self.assertEqual(status, 1, err)
            self.assertRegex(err.splitlines()[-1], re.escape(
                "Error connecting to OPC UA client: opcua: endpoint ") + endpoint + re.escape(
                " with security policy %sNone and MessageSecurityModeNone offers no anonymous "
                "login (user tokens: UserName, Certificate): " % URI) +
                r".*BadIdentityTokenInvalid \(0x80200000\)$")
            # The other endpoints keep their anonymous login.
            g = harness.Gantrel(["-config", self.nodes, "-endpoint", peer.endpoint,
                                 "-port", harness.free_port(), "-security-policy",
                                 "Basic256Sha256", "-security-mode", "SignAndEncrypt"] +
                                secured).start()
            self.addCleanup(g.stop)
            g.wait_for_line(r"Connected successfully$", timeout=30)
            g.stop()

    def test_a_servcert_of_another_ends_in_the_servers_refusal(self):
        # The server's own words, as examples/security.md quotes them. (A -key that is not that
        # of -cert is refused before connecting: tests/e2e/bad_config_test.py.)
        other, _ = harness.make_cert(self.tmp.name, "other", der=True)
        status, err = harness.run_gantrel(
            ["-config", self.nodes, "-endpoint", self.peer.endpoint,
             "-port", harness.free_port(), "-security-policy", "Basic256Sha256",
             "-security-mode", "SignAndEncrypt", "-cert", self.cert, "-key", self.key,
             "-servcert", other], timeout=30)
        self.assertEqual(status, 1, err)
        self.assertRegex(err.splitlines()[-1],
                         r"Error connecting to OPC UA client: .*BadTcpInternalError "
                         r"\(0x80820000\):.*Cannot decrypt OPN package")

    def test_the_private_key_never_reaches_the_log(self):
        with open(self.key) as f:
            body = "".join(l.strip() for l in f if not l.startswith("-----"))
        g, port = self.run_secured("Basic256Sha256", "SignAndEncrypt")
        harness.wait_for_metrics(port, lambda m: m.get("dbl") == 3.25, timeout=20, proc=g)
        g.stop()
        for chunk in (body[i:i + 24] for i in range(0, len(body) - 24, 24)):
            self.assertNotIn(chunk, g.stderr())


if __name__ == "__main__":
    unittest.main()
