"""Self-test of the OPC UA test peer (tests/peer) and of the harness around it; needs no gantrel.

A node-opcua client (tests/peer/selftest.js) checks the peer from the outside: every security
policy connects, values pushed through the control API are what a client reads and receives,
/stats sees the client's subscription, /drop cuts its connection.
"""

import json
import os
import shutil
import subprocess
import unittest

import harness

SELFTEST = os.path.join(harness.PEER_DIR, "selftest.js")


def client(peer, policy, mode, *args, timeout=30):
    """Runs selftest.js against the peer and returns its JSON line."""
    r = subprocess.run(["node", "--security-revert=CVE-2023-46809", SELFTEST, peer.endpoint,
                        policy, mode, peer.client_pki] + list(args),
                       capture_output=True, text=True, timeout=timeout,
                       stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        raise AssertionError("selftest.js %s %s failed (%d): %s\npeer:\n%s"
                             % (policy, mode, r.returncode, r.stderr, peer.output()))
    lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
    return json.loads(lines[-1])


class PeerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = harness.Peer(bulk=3, bulk_interval=100).start()
        cls.peer.client_pki = os.path.join(cls.peer.dir, "client-pki")

    @classmethod
    def tearDownClass(cls):
        status = cls.peer.stop(timeout=5)
        # The peer ends on SIGTERM by itself; a SIGKILL would show as -9.
        assert status == 0, "peer exit status on SIGTERM: %r\n%s" % (status, cls.peer.output())

    def test_ready_line_and_certificate(self):
        p = self.peer
        self.assertRegex(p.endpoint, r"^opc\.tcp://127\.0\.0\.1:\d+$")
        self.assertEqual(p.ns, 1)
        der = subprocess.run(["openssl", "x509", "-in", p.server_cert_pem, "-outform", "DER"],
                             capture_output=True, check=True, timeout=10).stdout
        with open(p.server_cert, "rb") as f:
            self.assertEqual(f.read(), der)

    def test_each_endpoint_names_its_anonymous_policy(self):
        eps = client(self.peer, "None", "None", "--endpoints")["endpoints"]
        got = {(e["policy"], e["mode"]) for e in eps}
        want = {("None", "None")} | {
            (p, m) for p in ("Basic128Rsa15", "Basic256", "Basic256Sha256",
                             "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss")
            for m in ("Sign", "SignAndEncrypt")}
        self.assertEqual(got, want)
        for e in eps:
            self.assertEqual(e["anonymous"], ["anonymous-%s-%s" % (e["policy"], e["mode"])])

    def test_every_policy_reads_values_set_through_control(self):
        p = self.peer
        p.set_many([
            {"node": "ns=1;s=Double", "type": "Double", "value": 3.5},
            {"node": "ns=1;s=Any", "type": "Int64", "value": "-9007199254740993"},
            {"node": "ns=1;i=1001", "type": "String", "value": "12.5"},
            {"node": "ns=1;s=Int32Matrix", "type": "Int32", "value": [6, 5, 4, 3, 2, 1],
             "dimensions": [3, 2]},
        ])
        p.set("ns=1;s=StatusCode", "StatusCode", 0x800A0000, status="UncertainLastUsableValue")
        nodes = ["ns=1;s=Double", "ns=1;s=Any", "ns=1;i=1001", "ns=1;s=Int32Matrix",
                 "ns=1;s=StatusCode", "ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63",
                 "ns=1;b=AQIDBA=="]
        for policy, mode in [("None", "None"), ("Basic128Rsa15", "Sign"),
                             ("Basic256", "SignAndEncrypt"), ("Basic256Sha256", "SignAndEncrypt"),
                             ("Aes128_Sha256_RsaOaep", "Sign"),
                             ("Aes256_Sha256_RsaPss", "SignAndEncrypt")]:
            with self.subTest(policy=policy, mode=mode):
                v = {x["node"]: x for x in client(p, policy, mode, *nodes)["values"]}
                self.assertEqual((v["ns=1;s=Double"]["type"], v["ns=1;s=Double"]["value"]),
                                 ("Double", 3.5))
                # Int64 as node-opcua's [high, low] 32-bit halves of -(2^53 + 1).
                self.assertEqual(v["ns=1;s=Any"]["value"], [0xFFDFFFFF, 0xFFFFFFFF])
                self.assertEqual((v["ns=1;i=1001"]["type"], v["ns=1;i=1001"]["value"]),
                                 ("String", "12.5"))
                m = v["ns=1;s=Int32Matrix"]
                self.assertEqual((m["arrayType"], m["dimensions"], m["value"]),
                                 ("Matrix", [3, 2], [6, 5, 4, 3, 2, 1]))
                sc = v["ns=1;s=StatusCode"]
                self.assertIn("0x800a0000", sc["value"])
                self.assertEqual(sc["status"], "UncertainLastUsableValue")
                self.assertEqual(v["ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63"]["value"], 7)
                self.assertEqual(v["ns=1;b=AQIDBA=="]["value"], 8)

    def test_set_refuses_bad_requests(self):
        cases = [
            ({"node": "ns=1;s=Byte", "type": "Byte", "value": 256}, "not a Byte"),
            ({"node": "ns=1;s=NoSuchNode", "type": "Double", "value": 1}, "unknown node"),
            ({"node": "ns=1;s=Any", "type": "Decimal", "value": 1}, "unknown type"),
            ({"node": "ns=1;s=Any", "type": "Int32", "value": [1, 2, 3],
              "dimensions": [2, 2]}, "need 4 elements"),
        ]
        for item, why in cases:
            with self.subTest(item=item):
                with self.assertRaisesRegex(harness.PeerError, why):
                    self.peer.set(**{k: v for k, v in item.items()})

    def test_monitoring_stats_and_drop(self):
        p = self.peer
        p.set("ns=1;s=Temperature", "Double", 21.5)
        nodes = ["ns=1;s=Temperature", "ns=1;s=Counter", "ns=1;s=Bulk.2"]
        proc = subprocess.Popen(["node", SELFTEST, p.endpoint, "Basic256Sha256", "Sign",
                                 p.client_pki, "--monitor"] + nodes,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        out = harness.LineReader(proc.stdout)
        try:
            s = p.wait_for_stats(lambda s: s["monitoredItems"] == 3)
            self.assertEqual((s["sessions"], s["subscriptions"], s["channels"]), (1, 1, 1))
            self.assertEqual(sorted(m["node"] for m in s["monitoredItemList"]), sorted(nodes))
            self.assertEqual({m["attributeId"] for m in s["monitoredItemList"]}, {13})
            self.assertEqual(s["sessionList"][0]["securityMode"], "Sign")

            p.set("ns=1;s=Temperature", "Double", -40.25)
            self.assertIsNotNone(out.wait_for(
                lambda l: l.startswith('{"node":"ns=1;s=Temperature"') and '"value":-40.25' in l,
                timeout=10), "\n".join(out.lines()))
            # Counter and Bulk.* change every 100 ms by themselves.
            for node in ("ns=1;s=Counter", "ns=1;s=Bulk.2"):
                seen = set()

                def changed(line, node=node, seen=seen):
                    if line.startswith('{"node":"%s"' % node):
                        seen.add(json.loads(line)["value"])
                    return len(seen) > 1
                self.assertIsNotNone(out.wait_for(changed, timeout=10),
                                     "%s did not change:\n%s" % (node, "\n".join(out.lines())))
            self.assertEqual(p.drop(), 1)
            self.assertIsNotNone(out.wait_for(lambda l: l == '{"lost":true}', timeout=15),
                                 "\n".join(out.lines()))
            p.wait_for_stats(lambda s: s["channels"] == 0)
        finally:
            proc.stdin.close()
            if proc.poll() is None:
                proc.kill()
            proc.wait(10)
            out.join(5)


class HarnessTest(unittest.TestCase):
    """The pieces of the harness that gantrel's tests lean on without a peer."""

    def test_parse_metrics(self):
        text = ('# HELP a_total Things seen.\n# TYPE a_total counter\na_total 3\n'
                'b{x="1",y="a b"} -1.5e+06\nc NaN\nd +Inf\ne -Inf 1700000000000\n')
        m = harness.parse_metrics(text)
        self.assertEqual(m['b{x="1",y="a b"}'], -1.5e6)
        self.assertEqual((m["a_total"], m["d"], m["e"]), (3.0, float("inf"), float("-inf")))
        self.assertNotEqual(m["c"], m["c"])  # NaN
        self.assertEqual(harness.parse_metadata(text)["a_total"],
                         {"help": "Things seen.", "type": "counter"})
        with self.assertRaises(ValueError):
            harness.parse_metrics("no_value_here\n")

    def test_gantrel_helper_waits_and_kills(self):
        # A stand-in process: the helper must see its lines, its status and stop it for good.
        sh = shutil.which("sh")
        self.assertEqual(harness.run_gantrel(["-c", "echo bad >&2; exit 2"], binary=sh),
                         (2, "bad\n"))
        g = harness.Gantrel(["-c", "echo one >&2; echo two >&2; exit 3"], binary=sh).start()
        self.assertEqual(g.wait_for_line(r"^tw(o)$", timeout=5).group(1), "o")
        self.assertEqual(g.wait(timeout=5), 3)
        with self.assertRaisesRegex(AssertionError, "exit status 3"):
            g.wait_for_line("three", timeout=5)
        g = harness.Gantrel(["-c", "trap '' TERM; echo up >&2; exec sleep 60"], binary=sh).start()
        g.wait_for_line("up", timeout=5)
        self.assertEqual(g.stop(timeout=0.5), -9)  # ignored SIGTERM, so SIGKILL


if __name__ == "__main__":
    unittest.main()
