"""Security options at start-up: the lines gantrel logs and the fatal ends of bad keys,
certificates, policies and modes, as the binary shows them."""

import os
import re
import shutil
import tempfile
import unittest

import harness

DATA = os.path.join(harness.SOURCE_DIR, "tests", "lib", "opcua", "data")
LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
CONFIGURED = "Security configured successfully"
ALL_OR_NOTHING = ("if using security, all of -security-policy, -security-mode, -cert, -key, and "
                  "-servcert must be specified")


def data(name):
    return os.path.join(DATA, name)


def read(name):
    with open(data(name), "rb") as f:
        return f.read()


class SecurityConfigTest(unittest.TestCase):
    """Failures of getClient: they end the process before any connection is tried."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="gantrel-security-")
        cls.nodes = cls.file("nodes.yaml", b"- nodeName: ns=1;s=Double\n  metricName: d\n")
        # A key file with a certificate block first, a ".pem" certificate file with a key block
        # first, and PEM text in a file named ".PEM".
        cls.cert_then_key = cls.file("cert-then-key.pem",
                                     read("client_cert.pem") + read("client_key.pem"))
        cls.key_then_cert = cls.file("key-then-cert.pem",
                                     read("client_key.pem") + read("client_cert.pem"))
        cls.upper_pem = cls.file("client.PEM", read("client_cert.pem"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def file(cls, name, content):
        path = os.path.join(cls.tmp, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def run_security(self, policy="Basic256Sha256", mode="Sign", cert=None, key=None,
                     servcert=None):
        """Runs gantrel with the given security options ("" leaves one out) and returns its
        status and the messages of this path's lines (date prefix removed), in order."""
        args = ["-config", self.nodes, "-endpoint", "opc.tcp://127.0.0.1:1", "-port", "0"]
        for flag, value in (("-security-policy", policy), ("-security-mode", mode),
                            ("-cert", data("client_cert.der") if cert is None else cert),
                            ("-key", data("client_key.pem") if key is None else key),
                            ("-servcert", data("server_cert.der") if servcert is None
                             else servcert)):
            if value != "":
                args += [flag, value]
        status, err = harness.run_gantrel(args, timeout=20)
        messages = [LOG_PREFIX.sub("", l) for l in err.splitlines() if LOG_PREFIX.match(l)]
        ours = [m for m in messages
                if m.startswith(("Configuring security", CONFIGURED, "Error creating",
                                 "Failed to", "Connecting to"))]
        return status, ours, messages

    def test_key_problems_are_returned_before_security_is_configured(self):
        cases = (
            (data("missing-key.pem"),
             "failed to read private key: open %s: No such file or directory"
             % data("missing-key.pem")),
            (self.cert_then_key, "failed to parse private key: failed to parse private key"),
            (data("ec_key.pem"), "failed to parse private key: key is not RSA private key"),
            (data("client_cert.der"), "failed to parse private key: failed to decode PEM block"),
        )
        for key, error in cases:
            with self.subTest(key=key):
                status, ours, messages = self.run_security(key=key)
                self.assertEqual(status, 1, messages)
                self.assertEqual(ours, ["Configuring security: Policy=Basic256Sha256, Mode=Sign",
                                        "Error creating OPC UA client: " + error])
                self.assertEqual(messages[-1], ours[-1])

    def test_certificate_problems_end_the_process_after_security_is_configured(self):
        cases = (
            ({"cert": data("missing.der")},
             "Failed to load certificate: open %s: No such file or directory"
             % data("missing.der")),
            ({"cert": self.key_then_cert}, "Failed to decode PEM block with certificate"),
            ({"servcert": self.key_then_cert}, "Failed to decode PEM block with certificate"),
            # ".PEM" is not ".pem": the text is taken as DER and does not parse.
            ({"cert": self.upper_pem}, "Failed to parse certificate: malformed X.509 certificate"),
        )
        for opts, fatal in cases:
            with self.subTest(opts=opts):
                status, ours, messages = self.run_security(mode="SignAndEncrypt", **opts)
                self.assertEqual(status, 1, messages)
                self.assertEqual(ours[:2], [
                    "Configuring security: Policy=Basic256Sha256, Mode=SignAndEncrypt",
                    CONFIGURED])
                self.assertEqual(len(ours), 3, ours)
                self.assertTrue(ours[2].startswith(fatal), ours[2])
                self.assertEqual(messages[-1], ours[-1])

    def test_some_but_not_all_security_options_is_an_error(self):
        for left_out in ("policy", "mode", "cert", "key", "servcert"):
            with self.subTest(left_out=left_out):
                status, ours, messages = self.run_security(**{left_out: ""})
                self.assertEqual(status, 1, messages)
                # Nothing of the security path is logged.
                self.assertEqual(ours, ["Error creating OPC UA client: " + ALL_OR_NOTHING])


class SecurityConnectTest(unittest.TestCase):
    """Settings that getClient accepts but the secure channel would refuse: refused before
    gantrel connects, with the error the secure channel gives."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="gantrel-security-")
        cls.nodes = os.path.join(cls.tmp, "nodes.yaml")
        with open(cls.nodes, "w") as f:
            f.write("- nodeName: ns=1;s=Double\n  metricName: d\n")
        cls.peer = harness.Peer().start()

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def args(self, policy, mode, servcert=None, cert="client_cert.pem", key="client_key.pem"):
        return ["-config", self.nodes, "-endpoint", self.peer.endpoint,
                "-port", str(harness.free_port()), "-security-policy", policy,
                "-security-mode", mode, "-cert", data(cert), "-key", data(key),
                "-servcert", servcert or self.peer.server_cert]

    def test_every_policy_connects(self):
        cases = [(p, "SignAndEncrypt") for p in (
            "Basic128Rsa15", "Basic256", "Basic256Sha256", "Aes128Sha256RsaOaep",
            "Aes256Sha256RsaPss")]
        # The full URI, Sign only, and the None policy, which runs without message security
        # whatever the mode.
        cases += [("http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep", "Sign"),
                  ("None", "SignAndEncrypt")]
        for policy, mode in cases:
            with self.subTest(policy=policy, mode=mode):
                with harness.Gantrel(self.args(policy, mode)) as g:
                    g.wait_for_line(r"Connected successfully$", timeout=30)
        # A 4096-bit client key: the server's OpenSecureChannel response carries the extra
        # padding byte.
        with harness.Gantrel(self.args("Basic256Sha256", "SignAndEncrypt",
                                       cert="server_cert.der", key="server_key.pem")) as g:
            g.wait_for_line(r"Connected successfully$", timeout=30)

    def test_refused_settings(self):
        prefix = "http://opcfoundation.org/UA/SecurityPolicy#"
        garbage = os.path.join(self.tmp, "garbage.der")
        with open(garbage, "wb") as f:
            f.write(b"not a certificate")
        cases = (
            # A short name in the wrong case becomes the prefix and that text.
            ("basic256sha256", "Sign", None,
             "opcua: unsupported security policy %sbasic256sha256" % prefix),
            # A mode in the wrong case is None, which no secured policy allows.
            ("Basic256Sha256", "sign", None,
             "opcua: invalid channel config: Security policy '%sBasic256Sha256' cannot be used "
             "with 'MessageSecurityModeNone'" % prefix),
            # The server certificate is parsed here, as the secure channel would; a key that is
            # not RSA is refused.
            ("Basic256Sha256", "Sign", garbage,
             "opcua: malformed X.509 certificate"),
            ("Basic256Sha256", "Sign", data("ec_cert.der"),
             "The certificate provided as a parameter is not valid. StatusBadCertificateInvalid "
             "(0x80120000)"),
        )
        for policy, mode, servcert, error in cases:
            with self.subTest(policy=policy, mode=mode, servcert=servcert):
                before = self.peer.opened()
                status, err = harness.run_gantrel(self.args(policy, mode, servcert), timeout=40)
                self.assertEqual(self.peer.opened(), before)
                messages = [LOG_PREFIX.sub("", l) for l in err.splitlines()
                            if LOG_PREFIX.match(l)]
                self.assertEqual(status, 1, messages)
                self.assertIn(CONFIGURED, messages)
                self.assertNotIn("Connecting to OPCUA server at " + self.peer.endpoint, messages)
                self.assertTrue(messages[-1].startswith(
                    "Error connecting to OPC UA client: " + error), messages[-1])


if __name__ == "__main__":
    unittest.main()
