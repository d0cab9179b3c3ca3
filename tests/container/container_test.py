"""The container image: built by scripts/build-image from this build folder, then run with podman
against the OPC UA test peer, plain, with message security and as a user, as a user would run it:
read-only, every capability dropped, no new privileges, the node list and certificates mounted
read-only, the password a podman secret.

podman runs with a configuration and storage of this test's own (CONTAINERS_CONF,
CONTAINERS_STORAGE_CONF), all in one temporary folder that is removed at the end: the test leaves
no image, container or state behind and does not see the machine's own. (Two fixed paths stay,
as after any use of podman as root: runc's state folder /run/runc, empty, and the cache of
image layer digests /var/lib/containers/cache.) The configuration also makes podman work on
machines where its defaults do not: runc (crun refuses a hybrid cgroup layout), cgroupfs,
ulimits that root may set here, events and logs in files.

Skips where podman or runc is missing, podman does not work at all (`podman info` fails), or
the test does not run as root.

Environment: GANTREL_BUILD_DIR (a build folder with gantrel built), GANTREL_SOURCE_DIR.
"""

import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

BUILD_DIR = os.environ.get("GANTREL_BUILD_DIR", "")
BUILD_IMAGE = os.path.join(harness.SOURCE_DIR, "scripts", "build-image")
UID = 65532
# How docs/operations.md runs the image, less the network: host networking lets the container
# reach the peer on loopback and the test reach its port.
HARDENED = ["--network", "host", "--read-only", "--cap-drop=ALL",
            "--security-opt", "no-new-privileges"]
IN = "/etc/gantrel"  # where the mounted files appear in the container
TIMEOUT = 60
USER, PASSWORD = "gantrel", "s3cret in a secret"


def project_version():
    with open(os.path.join(harness.SOURCE_DIR, "CMakeLists.txt")) as f:
        for line in f:
            if line.startswith("project(gantrel VERSION "):
                return line.split()[2]
    raise AssertionError("no project version in CMakeLists.txt")


def write_config(tmp):
    """containers.conf and storage.conf inside tmp; returns the environment that selects them."""
    _, nofile = resource.getrlimit(resource.RLIMIT_NOFILE)
    _, nproc = resource.getrlimit(resource.RLIMIT_NPROC)
    nproc = 32768 if nproc == resource.RLIM_INFINITY else min(nproc, 32768)
    nofile = 1048576 if nofile == resource.RLIM_INFINITY else nofile
    conf = os.path.join(tmp, "containers.conf")
    with open(conf, "w") as f:
        f.write(f"""[containers]
default_ulimits = ["nofile={nofile}:{nofile}", "nproc={nproc}:{nproc}"]
log_driver = "k8s-file"

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "{tmp}/events.log"
tmp_dir = "{tmp}/libpod"

[network]
network_config_dir = "{tmp}/networks"
""")
    storage = os.path.join(tmp, "storage.conf")
    with open(storage, "w") as f:
        f.write(f"""[storage]
driver = "vfs"
graphroot = "{tmp}/root"
runroot = "{tmp}/runroot"
""")
    return {**os.environ, "CONTAINERS_CONF": conf, "CONTAINERS_STORAGE_CONF": storage}


class ContainerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("podman"):
            raise unittest.SkipTest("podman is not installed (scripts/install-deps test installs it)")
        if not shutil.which("runc"):
            raise unittest.SkipTest("runc is not installed (scripts/install-deps test installs it)")
        if os.geteuid() != 0:
            raise unittest.SkipTest("not run as root: rootless podman maps the container's "
                                    "users to others, which the test does not follow")
        cls.tmp = tempfile.mkdtemp(prefix="gantrel-container-")
        try:
            cls.env = write_config(cls.tmp)
            info = subprocess.run(["podman", "info"], env=cls.env, capture_output=True,
                                  text=True, timeout=TIMEOUT)
            if info.returncode != 0:
                raise unittest.SkipTest("podman does not work here: " + info.stderr.strip())
            build = subprocess.run([BUILD_IMAGE, BUILD_DIR], env=cls.env, capture_output=True,
                                   text=True, timeout=300)
            if build.returncode != 0:
                raise AssertionError("scripts/build-image failed:\n" + build.stderr)
            cls.image = build.stdout.strip()
            cls.peer = harness.Peer(users={USER: PASSWORD}).start()
        except BaseException:
            cls.remove_all()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        cls.remove_all()

    @classmethod
    def remove_all(cls):
        """Every container and image of the private storage, then the folder itself."""
        for cmd in (["rm", "--all", "--force", "--time", "0"], ["rmi", "--all", "--force"]):
            subprocess.run(["podman", *cmd], env=cls.env, capture_output=True, timeout=TIMEOUT)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def podman(self, *args, check=True):
        p = subprocess.run(["podman", *args], env=self.env, capture_output=True, text=True,
                           timeout=TIMEOUT)
        if check and p.returncode != 0:
            raise AssertionError("podman %s exited %d:\n%s%s"
                                 % (" ".join(args), p.returncode, p.stdout, p.stderr))
        return p

    def inspect(self, what, name):
        return json.loads(self.podman(what, "inspect", name).stdout)[0]

    def mount(self, path, name):
        """A read-only mount of a copy of path that uid 65532 in the container can read
        (docs/operations.md asks the same of a user's files): (the -v value, the path in the
        container)."""
        directory = tempfile.mkdtemp(dir=self.tmp)
        copy = os.path.join(directory, name)
        shutil.copyfile(path, copy)
        os.chmod(copy, 0o644)
        return f"{copy}:{IN}/{name}:ro", f"{IN}/{name}"

    def test_image(self):
        config = self.inspect("image", self.image)["Config"]
        self.assertEqual(self.image, "gantrel:" + project_version())
        self.assertEqual(config["User"], f"{UID}:{UID}")
        self.assertEqual(config["Entrypoint"], ["/usr/bin/gantrel"])
        self.assertEqual(list(config["ExposedPorts"]), ["9686/tcp"])
        self.assertEqual(config["Labels"]["org.opencontainers.image.version"], project_version())

        # -h runs the binary with every library it needs, as the unprivileged user.
        p = self.podman("run", "--rm", *HARDENED, self.image, "-h", check=False)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("Usage of /usr/bin/gantrel:\n", p.stderr)
        self.assertIn("  -servcert string\n", p.stderr)

    def test_plain_and_secured_runs(self):
        nodes = os.path.join(self.tmp, "nodes.yaml")
        with open(nodes, "w") as f:
            f.write("- nodeName: ns=1;s=Double\n  metricName: dbl\n"
                    "- nodeName: ns=1;s=UInt16\n  metricName: bit1\n  extractBit: 1\n")
        cert, key = harness.make_cert(self.tmp, "client")
        volumes, inside = [], {}
        for path, name in ((nodes, "nodes.yaml"), (cert, "client.pem"), (key, "client-key.pem"),
                           (self.peer.server_cert, "server.der")):
            volume, inside[name] = self.mount(path, name)
            volumes += ["-v", volume]
        security = ["-security-policy", "Basic256Sha256", "-security-mode", "SignAndEncrypt",
                    "-cert", inside["client.pem"], "-key", inside["client-key.pem"],
                    "-servcert", inside["server.der"]]
        # The password as docs/operations.md passes it: a secret readable by uid 65532 alone.
        password = os.path.join(self.tmp, "password")
        with open(password, "w") as f:
            f.write(PASSWORD + "\n")
        secret = f"gantrel-test-{os.getpid()}-password"
        self.podman("secret", "create", secret, password)
        self.addCleanup(self.podman, "secret", "rm", secret, check=False)
        login = ["-username", USER, "-password-file", f"{IN}/password"]
        for case, options, extra, mode in (
                ("plain", [], [], "None"),
                ("secured", [], security, "SignAndEncrypt"),
                ("user", ["--secret", f"{secret},target={IN}/password,uid={UID},mode=0400"],
                 security + login, "SignAndEncrypt")):
            with self.subTest(case):
                self.run_against_peer(case, volumes + options, inside["nodes.yaml"], extra, mode)

    def run_against_peer(self, case, volumes, nodes, extra, mode):
        name = f"gantrel-test-{os.getpid()}-{case}"
        port = harness.free_port()
        self.peer.set("ns=1;s=Double", "Double", 3.25)
        self.podman("run", "--detach", "--name", name, *HARDENED, *volumes, self.image,
                    "-endpoint", self.peer.endpoint, "-config", nodes, "-port", str(port), *extra)
        self.addCleanup(self.podman, "rm", "--force", "--time", "0", name, check=False)

        # Gauges may have no sample until their node's first value: wait for the value.
        metrics = harness.wait_for_metrics(
            port, lambda m: m.get("dbl") == 3.25 and m.get("bit1") == 1,  # 515 = 0b10_0000_0011
            timeout=30)
        self.assertGreater(metrics["process_resident_memory_bytes"], 0)  # /proc is readable
        self.peer.set("ns=1;s=Double", "Double", -7.5)
        harness.wait_for_metrics(port, lambda m: m.get("dbl") == -7.5, timeout=10)
        sessions = self.peer.stats()["sessionList"]
        self.assertEqual([s["securityMode"] for s in sessions], [mode])
        # A user logs in under one of the peer's user name token policies.
        self.assertEqual(sessions[0]["policyId"].startswith("username"), "-username" in extra)

        # Unprivileged, without capabilities, without a way to gain privileges.
        pid = self.inspect("container", name)["State"]["Pid"]
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.rstrip("\n").split(":\t", 1) for line in f)
        self.assertEqual(status["Uid"].split(), [str(UID)] * 4)
        self.assertEqual(status["Gid"].split(), [str(UID)] * 4)
        self.assertEqual(int(status["CapEff"], 16), 0)
        self.assertEqual(int(status["CapBnd"], 16), 0)
        self.assertEqual(status["NoNewPrivs"], "1")

        # podman stop sends SIGTERM: gantrel closes its session and ends by that signal, well
        # before podman's time-out would send SIGKILL.
        self.podman("stop", "--time", "20", name)
        state = self.inspect("container", name)["State"]
        self.assertEqual(state["ExitCode"], 128 + 15, state)
        self.assertEqual(self.peer.stats()["sessions"], 0)
        log = self.podman("logs", name).stderr
        self.assertIn("Serving metrics on :%d\n" % port, log)
        self.assertRegex(log, r"\bstats: ")
        self.assertNotIn(PASSWORD, log)


if __name__ == "__main__":
    unittest.main()
