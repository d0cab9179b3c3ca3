"""A bad configuration ends gantrel before it contacts the OPC UA server: a mistake in the node
list, in a certificate or key, or a -port already in use. Under a restart policy every start
repeats what a failing start opens on the server, and a PLC has few session slots.

Each case runs gantrel once against the test peer and checks its exit status, its last line, and
that the peer saw no TCP connection, secure channel or session from it (GET /opened).
bench/bad_config.py runs the same cases and reports what any build opens."""

import os
import re
import socket
import tempfile
import unittest

import harness

DATA = os.path.join(harness.SOURCE_DIR, "tests", "lib", "opcua", "data")
GOOD = "- nodeName: ns=1;s=Double\n  metricName: dbl\n"
KEYS = "the keys are nodeName, metricName, extractBit, labels and help"

# (name, node list text, lines that end the log, each a regex; the last is the fatal line). A
# "{path}" in a line stands for the file's absolute path.
NODE_LISTS = [
    ("invalid metricName", "- nodeName: ns=1;s=Double\n  metricName: bad-name\n",
     [re.escape('Failed to register metric bad-name: metricName of entry 1 (line 1, node '
                'ns=1;s=Double): "bad-name" is not a valid metric name')]),
    ("duplicate metricName", GOOD + "- nodeName: ns=1;s=Int32\n  metricName: dbl\n",
     [re.escape("Failed to register metric dbl: entry 2 (line 3, node ns=1;s=Int32) has the "
                "metricName of entry 1 (line 1, node ns=1;s=Double), and entries that share a "
                "metricName must all have labels")]),
    ("missing metricName", GOOD + "- nodeName: ns=1;s=Int32\n",
     [re.escape("Node list entry 2 (line 3, node ns=1;s=Int32) has no metricName")]),
    ('extractBit: "3"', GOOD + '- nodeName: ns=1;s=UInt16\n  metricName: w\n  extractBit: "3"\n',
     [re.escape("Invalid extractBit 3 in entry 2 (line 3, node ns=1;s=UInt16) of metric w: the "
                "bit number must be an integer")]),
    ("node id ns=1,s=...", "- nodeName: ns=1,s=Double\n  metricName: dbl\n",
     [re.escape("Node list entry 1 (line 1, node ns=1,s=Double) has an invalid nodeName: "
                "opcua: invalid node id: ns=1,s=Double")]),
    ("misspelled key nodename", GOOD + "- nodename: ns=1;s=Int32\n  metricName: i32\n",
     [re.escape('Unknown key "nodename" in entry 2 (line 3), ignored; ' + KEYS),
      re.escape("Node list entry 2 (line 3) has no nodeName")]),
    ("YAML syntax error", GOOD + "- nodeName: [ns=1;s=Int32\n",
     [re.escape("Error reading config JSON: {path}: yaml: line ") + r"\d+: .+"]),
]


def cases(tmp, peer):
    """(name, gantrel options without -endpoint and -port, lines that end the log as in
    NODE_LISTS) of every case. The busy -port case, named "busy -port", needs a -port that is
    taken: its line holds "{port}" for it."""
    out = []
    for i, (name, text, lines) in enumerate(NODE_LISTS):
        path = os.path.join(tmp, "nodes%d.yaml" % i)
        with open(path, "w") as f:
            f.write(text)
        out.append(("node list: " + name, ["-config", path],
                    [l.replace(re.escape("{path}"), re.escape(path)) for l in lines]))

    good = os.path.join(tmp, "good.yaml")
    with open(good, "w") as f:
        f.write(GOOD)
    cert, key = os.path.join(DATA, "client_cert.der"), os.path.join(DATA, "client_key.pem")
    other_key = os.path.join(DATA, "server_key.pem")
    missing = os.path.join(tmp, "nothing.der")
    not_cert = os.path.join(tmp, "not-a-cert.der")
    with open(not_cert, "wb") as f:
        f.write(b"not a certificate\n")
    secure = ["-config", good, "-security-policy", "Basic256Sha256",
              "-security-mode", "SignAndEncrypt"]
    out += [
        ("certificate: no -servcert", secure + ["-cert", cert, "-key", key],
         [re.escape("Error creating OPC UA client: if using security, all of -security-policy, "
                    "-security-mode, -cert, -key, and -servcert must be specified")]),
        ("certificate: -servcert missing file",
         secure + ["-cert", cert, "-key", key, "-servcert", missing],
         [re.escape("Failed to load certificate: open %s: No such file or directory" % missing)]),
        ("certificate: -cert not a certificate",
         secure + ["-cert", not_cert, "-key", key, "-servcert", peer.server_cert],
         [re.escape("Failed to parse certificate: malformed X.509 certificate") + ".*"]),
        ("certificate: -servcert not a certificate",
         secure + ["-cert", cert, "-key", key, "-servcert", not_cert],
         [re.escape("Error connecting to OPC UA client: opcua: malformed X.509 certificate") +
          ".*"]),
        ("certificate: -key of another certificate",
         secure + ["-cert", cert, "-key", other_key, "-servcert", peer.server_cert],
         [re.escape("Error connecting to OPC UA client: opcua: the private key is not the key "
                    "of the client certificate")]),
        ("busy -port", ["-config", good],
         [re.escape("Serving metrics on :{port}"),
          re.escape("listen tcp :{port}: bind: Address already in use")]),
    ]
    return out


def busy_port():
    """A socket listening on all interfaces (IPv6 and IPv4 where it can), and its port."""
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
    except OSError:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("", 0))
    s.listen(1)
    return s, s.getsockname()[1]


class BadConfigTest(unittest.TestCase):
    def test_a_bad_configuration_opens_nothing_on_the_server(self):
        with tempfile.TemporaryDirectory(prefix="gantrel-bad-config-") as tmp, \
                harness.Peer() as peer:
            listener, taken = busy_port()
            with listener:
                for name, args, lines in cases(tmp, peer):
                    with self.subTest(name):
                        port = taken if name == "busy -port" else harness.free_port()
                        before = peer.opened()
                        status, err = harness.run_gantrel(
                            ["-endpoint", peer.endpoint, "-port", port] + args, timeout=30)
                        after = peer.opened()
                        self.assertEqual(status, 1, err)
                        self.assertEqual(after, before, err)
                        messages = [l[20:] for l in err.splitlines()]
                        self.assertNotIn("Connecting to OPCUA server at " + peer.endpoint,
                                         messages)
                        end = messages[-len(lines):]
                        for want, got in zip(lines, end):
                            self.assertRegex(got, "^" + want.replace("\\{port\\}", str(port))
                                             + "$", err)


if __name__ == "__main__":
    unittest.main()
