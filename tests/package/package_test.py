"""The Debian package: built from the build folder with cpack, checked with dpkg-deb and lintian,
installed into a scratch root, tried there, upgraded, and purged; its maintainer scripts also run
on their own against stand-in commands, as on a machine where systemd runs.

The scratch root (dpkg --root, maintainer scripts run outside it with DPKG_ROOT set) keeps the
machine as it was: no dpkg lock, no /usr/bin/gantrel, no gantrel user on the host, and nothing
in the way of other tests or of a gantrel the machine may have installed. Without root, dpkg
runs under fakeroot.

Environment: GANTREL_BUILD_DIR (a configured and built build folder), CPACK (the cpack to use).
"""

import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ["GANTREL_BUILD_DIR"]
CPACK = os.environ.get("CPACK", "cpack")
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

UNIT = "usr/lib/systemd/system/gantrel@.service"
CONFFILES = ["/etc/gantrel/example.env", "/etc/gantrel/example.yaml"]
# Every file of the package but the examples, which must be those of the source tree: together,
# exactly what the package holds.
FILES = {
    "usr/bin/gantrel": "-rwxr-xr-x",
    "usr/bin/gantrel-browse": "-rwxr-xr-x",
    UNIT: "-rw-r--r--",
    "usr/lib/sysusers.d/gantrel.conf": "-rw-r--r--",
    "etc/gantrel/example.env": "-rw-r--r--",
    "etc/gantrel/example.yaml": "-rw-r--r--",
    "usr/share/man/man8/gantrel.8.gz": "-rw-r--r--",
    "usr/share/man/man1/gantrel-browse.1.gz": "-rw-r--r--",
    "usr/share/doc/gantrel/changelog.gz": "-rw-r--r--",
    "usr/share/doc/gantrel/README.md.gz": "-rw-r--r--",
    "usr/share/doc/gantrel/copyright": "-rw-r--r--",
}
EXAMPLES = "usr/share/doc/gantrel/examples/"
DOCS = "usr/share/doc/gantrel/docs/"


def run(*cmd, env=None, check=True):
    # No input: a dpkg question fails at once instead of waiting.
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
                       env=None if env is None else {**os.environ, **env})
    if check and p.returncode != 0:
        raise AssertionError(f"{cmd} exited {p.returncode}:\n{p.stdout}{p.stderr}")
    return p


def markdown_links(text):
    """The targets of the inline links of a Markdown text, outside code blocks and code spans."""
    text = re.sub(r"(?ms)^```.*?^```", "", text)
    text = re.sub(r"`[^`]*`", "", text)
    return re.findall(r"\]\(([^)\s]+)\)", text)


def markdown_anchors(text):
    """The anchors a GitHub-style renderer gives the headings of a Markdown text."""
    text = re.sub(r"(?ms)^```.*?^```", "", text)
    anchors = set()
    for heading in re.findall(r"(?m)^#{1,6} +(.+?) *#* *$", text):
        heading = re.sub(r"\[([^]]*)\]\([^)]*\)", r"\1", heading)  # a link gives its text
        slug = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        anchor, n = slug, 0
        while anchor in anchors:
            n += 1
            anchor = f"{slug}-{n}"
        anchors.add(anchor)
    return anchors


def depends_names(depends):
    """The package names in a Depends field: 'a (>= 1), b | c' gives a, b and c."""
    return {re.split(r"[\s(:]", alt.strip())[0]
            for dep in depends.split(",") for alt in dep.split("|")}


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="gantrel-package-")
        out = os.path.join(cls.tmp.name, "out")
        run(CPACK, "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
            "-B", out)
        debs = glob.glob(os.path.join(out, "*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.control = {}
        for line in run("dpkg-deb", "-f", cls.deb).stdout.splitlines():
            if not line.startswith(" "):
                key, _, value = line.partition(":")
                cls.control[key] = value.strip()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_control_fields(self):
        c = self.control
        arch = run("dpkg", "--print-architecture").stdout.strip()
        self.assertEqual(c["Package"], "gantrel")
        self.assertEqual(c["Architecture"], arch)
        self.assertEqual(os.path.basename(self.deb), f"gantrel_{c['Version']}_{arch}.deb")
        with open(os.path.join(SOURCE_DIR, "packaging/deb/changelog")) as f:
            changelog = f.read()
        self.assertTrue(changelog.startswith(f"gantrel ({c['Version']}) "),
                        "packaging/deb/changelog needs an entry for this version")
        # The libraries come from the binary (shlibdeps); systemd-sysusers from the postinst.
        self.assertLessEqual({"libc6", "libssl3", "libyaml-0-2", "libdeflate0", "libstdc++6",
                              "systemd", "systemd-standalone-sysusers"},
                             depends_names(c["Depends"]), c["Depends"])
        for key in ("Maintainer", "Section", "Priority", "Description", "Installed-Size"):
            self.assertTrue(c.get(key), key)

        info = run("dpkg-deb", "-I", self.deb).stdout
        for script in ("postinst", "prerm", "postrm"):
            self.assertRegex(info, rf"\d+ lines\s+\*\s+{script}\s+#!/bin/sh")
        self.assertEqual(run("dpkg-deb", "-I", self.deb, "conffiles").stdout.split(),
                         CONFFILES)

    def test_contents(self):
        files = {}
        for line in run("dpkg-deb", "-c", self.deb).stdout.splitlines():
            mode, owner, _size, _date, _time, path = line.split(maxsplit=5)
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                files[path.removeprefix("./")] = mode
        for path, mode in FILES.items():
            self.assertEqual(files.get(path), mode, path)
        examples = {os.path.relpath(p, os.path.join(SOURCE_DIR, "examples"))
                    for p in glob.glob(os.path.join(SOURCE_DIR, "examples", "**"), recursive=True)
                    if os.path.isfile(p)}
        docs = {os.path.basename(p) for p in glob.glob(os.path.join(SOURCE_DIR, "docs", "*.md"))}
        self.assertTrue(docs)
        self.assertEqual({p for p in files if p not in FILES},
                         {EXAMPLES + p for p in examples} | {DOCS + p for p in docs})

    def test_lintian(self):
        p = run("lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", self.deb,
                check=False)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_install_try_and_purge(self):
        root = os.path.join(self.tmp.name, "root")
        admin = os.path.join(root, "var/lib/dpkg")
        for d in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, d))
        os.makedirs(os.path.join(root, "var/log"))
        os.makedirs(os.path.join(root, "etc"))
        self.write_status(admin)
        # systemd-analyze verify needs the units ours depend on (sysinit.target and so on).
        shutil.copytree("/lib/systemd/system", os.path.join(root, "lib/systemd/system"),
                        symlinks=True)
        fake = [] if os.geteuid() == 0 else ["fakeroot"]
        dpkg = [*fake, "dpkg", f"--root={root}", "--force-script-chrootless"]

        run(*dpkg, "-i", self.deb)
        self.assertIn("install ok installed",
                      run("dpkg-query", f"--admindir={admin}", "-W", "-f=${Status}",
                          "gantrel").stdout)
        with open(os.path.join(root, "etc/passwd")) as f:
            self.assertIn("gantrel:x:", f.read())
        # Nothing is enabled: no unit is linked into any target.
        self.assertFalse(os.path.exists(os.path.join(root, "etc/systemd/system")))

        gantrel = os.path.join(root, "usr/bin/gantrel")
        usage = run(gantrel, "-h").stderr
        self.assertIn(f"Usage of {gantrel}:\n", usage)
        options = re.findall(r"^  (-[a-z0-9-]+)", usage, re.M)
        self.assertEqual(len(options), 18, usage)
        # The binary is the package's version.
        self.assertEqual(run(gantrel, "-version").stdout,
                         f"gantrel version {self.control['Version']}\n")

        # verify prints what it finds wrong (unknown keys, bad values, a missing binary or
        # manual page) but may still exit 0, so any output fails.
        man = {"MANPATH": os.path.join(root, "usr/share/man")}
        for cmd in (["verify"],
                    ["security", "--offline=yes", "--threshold=20"]):
            p = run("systemd-analyze", *cmd, f"--root={root}", "gantrel@line1.service",
                    env=man, check=False)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            if cmd == ["verify"]:
                self.assertEqual(p.stdout + p.stderr, "")
        with open(os.path.join(root, UNIT)) as f:
            self.assertIn("\nExecStart=/usr/bin/gantrel $GANTREL_OPTS\n", f.read())

        page = run("man", "--warnings", "-l", os.path.join(root, "usr/share/man/man8/gantrel.8.gz"),
                   env={"MANPAGER": "cat", "MANWIDTH": "80", "LC_ALL": "C.UTF-8"})
        self.assertEqual(page.stderr, "")
        self.assertRegex(page.stdout, r"^GANTREL\(8\)")
        for section in ("NAME", "SYNOPSIS", "OPTIONS", "NODE LIST", "FILES", "EXIT STATUS",
                        "SIGNALS", "EXAMPLES"):
            self.assertRegex(page.stdout, rf"(?m)^{section}$")
        for option in options:
            # A tag longer than the indent stands on a line of its own.
            self.assertRegex(page.stdout, rf"(?m)^ +{option}( |$)", option)

        # gantrel-browse runs, and its page documents each of its options.
        browse = os.path.join(root, "usr/bin/gantrel-browse")
        browse_usage = run(browse, "-h").stderr
        self.assertIn(f"Usage of {browse}:\n", browse_usage)
        browse_options = re.findall(r"^  (-[a-z0-9-]+)", browse_usage, re.M)
        self.assertEqual(len(browse_options), 12, browse_usage)
        browse_page = run("man", "--warnings", "-l",
                          os.path.join(root, "usr/share/man/man1/gantrel-browse.1.gz"),
                          env={"MANPAGER": "cat", "MANWIDTH": "80", "LC_ALL": "C.UTF-8"})
        self.assertEqual(browse_page.stderr, "")
        self.assertRegex(browse_page.stdout, r"^GANTREL-BROWSE\(1\)")
        for section in ("NAME", "SYNOPSIS", "OPTIONS", "EXIT STATUS", "EXAMPLES"):
            self.assertRegex(browse_page.stdout, rf"(?m)^{section}$")
        for option in browse_options:
            self.assertRegex(browse_page.stdout, rf"(?m)^ +{option}( |$)", option)

        # The documents the pages name are there: the README and its reference in docs/, whole,
        # beside the examples.
        named = set(re.findall(r"/usr/share/doc/gantrel/[\w./-]*[\w/]",
                               page.stdout + browse_page.stdout))
        self.assertLessEqual({"/usr/share/doc/gantrel/README.md.gz",
                              "/usr/share/doc/gantrel/docs/"}, named)
        for path in named:
            self.assertTrue(os.path.exists(root + path), path)
        doc = os.path.join(root, "usr/share/doc/gantrel")
        with gzip.open(os.path.join(doc, "README.md.gz"), "rt") as f:
            readme = f.read()
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            self.assertEqual(readme, f.read())
        texts = {os.path.join(doc, "README.md"): readme}
        for path in glob.glob(os.path.join(doc, "**", "*.md"), recursive=True):
            with open(path) as f:
                texts[path] = f.read()
            with open(os.path.join(SOURCE_DIR, os.path.relpath(path, doc))) as f:
                self.assertEqual(texts[path], f.read(), path)
        # Every relative link of the installed README, docs and examples leads to an installed
        # file, and its anchor to a heading there: the reference reads there as in the
        # repository.
        checked = 0
        for path, text in texts.items():
            for link in markdown_links(text):
                if re.match(r"[a-z]+:", link):
                    continue
                target, _, anchor = link.partition("#")
                where = f"{os.path.relpath(path, doc)}: ({link})"
                if target:
                    target = os.path.normpath(os.path.join(os.path.dirname(path), target))
                    self.assertTrue(target.startswith(doc + os.sep) or target == doc, where)
                    self.assertTrue(os.path.exists(target), where)
                else:
                    target = path
                if anchor:
                    self.assertIn(anchor, markdown_anchors(texts.get(target, "")), where)
                checked += 1
        self.assertGreater(checked, 50)

        # An instance enabled as an administrator does, beside another package's link.
        run("systemctl", f"--root={root}", "enable", "gantrel@line1.service")
        wants = os.path.join(root, "etc/systemd/system/multi-user.target.wants")
        instance = os.path.join(wants, "gantrel@line1.service")
        other = os.path.join(wants, "other.service")
        self.assertTrue(os.path.islink(instance))
        os.symlink("/usr/lib/systemd/system/other.service", other)

        # An upgrade (the same version again) keeps the administrator's changes and links; with
        # no systemd running here its postinst restarts nothing and fails on nothing.
        conffile = os.path.join(root, "etc/gantrel/example.env")
        with open(conffile, "a") as f:
            f.write("# changed\n")
        run(*dpkg, "-i", self.deb)
        self.assertIn("install ok installed",
                      run("dpkg-query", f"--admindir={admin}", "-W", "-f=${Status}",
                          "gantrel").stdout)
        with open(conffile) as f:
            self.assertTrue(f.read().endswith("\n# changed\n"))
        self.assertTrue(os.path.islink(instance))

        run(*dpkg, "--purge", "gantrel")
        self.assertEqual(run("dpkg-query", f"--admindir={admin}", "-W", "gantrel",
                             check=False).returncode, 1)
        for path in FILES:
            self.assertFalse(os.path.lexists(os.path.join(root, path)), path)
        self.assertFalse(os.path.exists(os.path.join(root, "etc/gantrel")))
        # Purge removes the instance links, which would point at the removed unit, and only
        # those.
        self.assertFalse(os.path.lexists(instance))
        self.assertTrue(os.path.islink(other))

    def test_maintainer_scripts_where_systemd_runs(self):
        """The packaged scripts, run as dpkg runs them on a machine, with stand-ins for the
        commands they call (which record their arguments) and, in a mount namespace of their
        own, a /run with or without systemd's mark that it runs (/run/systemd/system)."""
        if not shutil.which("unshare"):
            self.skipTest("unshare is not installed")
        d = os.path.join(self.tmp.name, "scripts")
        run("dpkg-deb", "-e", self.deb, d)
        stubs = os.path.join(d, "bin")
        os.makedirs(stubs)
        calls = os.path.join(d, "calls")
        for name in ("systemctl", "deb-systemd-invoke", "systemd-sysusers"):
            with open(os.path.join(stubs, name), "w") as f:
                f.write(f'#!/bin/sh\necho "{name} $*" >>"{calls}"\n')
            os.chmod(os.path.join(stubs, name), 0o755)
        # A private /run (the namespace keeps it from the machine's); unprivileged users map
        # themselves to root in a user namespace first.
        unshare = ["unshare", "--mount"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
        probe = run(*unshare, "true", check=False)
        if probe.returncode != 0:
            self.skipTest("no mount namespace here: " + probe.stderr.strip())

        def script(name, *args, systemd=True):
            if os.path.exists(calls):
                os.remove(calls)
            mark = "mkdir -p /run/systemd/system && " if systemd else ""
            run(*unshare, "sh", "-c", f'mount -t tmpfs tmpfs /run && {mark}exec sh "$@"', "sh",
                os.path.join(d, name), *args,
                env={"PATH": stubs + ":/usr/sbin:/usr/bin:/sbin:/bin", "DPKG_ROOT": ""})
            if not os.path.exists(calls):
                return []
            with open(calls) as f:
                return f.read().splitlines()

        sysusers = "systemd-sysusers gantrel.conf"
        reload = "systemctl --system daemon-reload"
        restart = "deb-systemd-invoke try-restart gantrel@*.service"
        stop = "deb-systemd-invoke stop gantrel@*.service"
        cases = [
            # A first install starts nothing; an upgrade restarts the running instances.
            ("postinst", ["configure", ""], True, [sysusers, reload]),
            ("postinst", ["configure", "0.1.0"], True, [sysusers, reload, restart]),
            ("postinst", ["configure", "0.1.0"], False, [sysusers]),
            ("postinst", ["abort-upgrade", "0.1.0"], True, [sysusers, reload]),
            # The instances keep running through an upgrade and stop before a removal.
            ("prerm", ["upgrade", "0.1.0"], True, []),
            ("prerm", ["remove"], True, [stop]),
            ("prerm", ["remove"], False, []),
            ("postrm", ["remove"], True, [reload]),
            ("postrm", ["upgrade", "0.1.0"], True, []),
        ]
        for name, args, systemd, expected in cases:
            with self.subTest(script=name, args=args, systemd=systemd):
                self.assertEqual(script(name, *args, systemd=systemd), expected)

    def write_status(self, admin):
        """A dpkg status of the host's packages that the package depends on, so that dpkg
        checks the dependencies against what the binary will really run with."""
        wanted = depends_names(self.control["Depends"])
        with open("/var/lib/dpkg/status") as f:
            entries = f.read().split("\n\n")
        kept = []
        for entry in entries:
            fields = dict(re.findall(r"^([\w-]+): (.*)$", entry, re.M))
            if fields.get("Package") in wanted and fields.get("Status") == "install ok installed":
                kept.append(entry.strip("\n"))
                name = fields["Package"]
                if fields.get("Multi-Arch") == "same":
                    name += ":" + fields["Architecture"]
                open(os.path.join(admin, "info", name + ".list"), "w").close()
        with open(os.path.join(admin, "status"), "w") as f:
            f.write("\n\n".join(kept) + "\n")


if __name__ == "__main__":
    unittest.main()
