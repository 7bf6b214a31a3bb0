"""Checks the Debian package scripts/package builds: its files, its
maintainer scripts, lintian, the unit's sandbox, and the packaged corvane
serving NNTP from a `dpkg-deb -x` tree with the packaged configuration
pointed at a test node.

    CORVANE_DEB=corvane_0.1.0_amd64.deb python3 -m unittest -v test_package
"""

import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "integration"))
from corvane_harness import FIXTURES, WAIT_LIMIT, free_port, poll_until  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import nntplib


def find_deb():
    deb = os.environ.get("CORVANE_DEB")
    if deb:
        return os.path.abspath(deb)
    debs = sorted(glob.glob(os.path.join(TOP, "corvane_*.deb")))
    if not debs:
        raise unittest.SkipTest("no package: run scripts/package first")
    return debs[-1]


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def set_keys(text, keys):
    """The configuration text with the first line of each key (commented out
    or not) replaced by "Key value"; the reader takes a key's first line."""
    lines = text.split("\n")
    for key, value in keys.items():
        pattern = re.compile(r"^;?%s(\s|$)" % re.escape(key), re.I)
        for i, line in enumerate(lines):
            if pattern.match(line):
                lines[i] = "%s %s" % (key, value)
                break
        else:
            raise AssertionError("the packaged configuration has no line for " + key)
    return "\n".join(lines)


def config_value(text, key):
    m = re.search(r"^%s[ \t]+([^;\n]*?)[ \t]*(;|$)" % re.escape(key), text, re.I | re.M)
    return m.group(1) if m else None


def listening_addresses(port):
    """The local addresses of the sockets listening on a TCP port, from
    /proc/net/tcp and tcp6 ("::" for every IPv6 and IPv4 interface)."""
    found = set()
    for table, size in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            local, state = row.split()[1], row.split()[3]
            address, hex_port = local.split(":")
            if state != "0A" or int(hex_port, 16) != port:
                continue
            raw = bytes.fromhex(address)
            if size == 8:
                found.add(socket.inet_ntop(socket.AF_INET, raw[::-1]))
            else:
                words = b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))
                found.add(socket.inet_ntop(socket.AF_INET6, words))
    return found


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = find_deb()
        cls.dir = tempfile.mkdtemp(prefix="corvane-deb-")
        cls.tree = os.path.join(cls.dir, "tree")
        cls.control = os.path.join(cls.dir, "control")
        run("dpkg-deb", "-x", cls.deb, cls.tree)
        run("dpkg-deb", "-e", cls.deb, cls.control)
        cls.listing = run("dpkg-deb", "-c", cls.deb)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def control_file(self, name):
        with open(os.path.join(self.control, name)) as f:
            return f.read()

    def packaged(self, name):
        with open(os.path.join(self.tree, name.lstrip("/")), encoding="latin-1") as f:
            return f.read()

    def test_lists_the_files_a_sysop_needs(self):
        entries = {}
        for line in self.listing.splitlines():
            fields = line.split(None, 5)
            entries[fields[5].split(" -> ")[0].lstrip(".")] = fields[0]
        for name in ("/usr/bin/corvane", "/usr/bin/corvane-tool"):
            self.assertRegex(entries.get(name, ""), r"^-rwxr-xr-x$", name)
        for name in ("/etc/corvane/corvane.cfg", "/etc/corvane/areas.cfg", "/etc/corvane/users.cfg",
                     "/etc/logrotate.d/corvane", "/lib/systemd/system/corvane.service",
                     "/usr/share/man/man8/corvane.8.gz", "/usr/share/man/man1/corvane-tool.1.gz",
                     "/usr/share/doc/corvane/copyright"):
            self.assertIn(name, entries)
        self.assertIn("/usr/share/doc/corvane/corvane.cfg.sample", entries)
        self.assertTrue({"/usr/share/doc/corvane/README.md", "/usr/share/doc/corvane/README.md.gz"} & set(entries))

    def test_programs_are_hardened(self):
        # The distribution's hardening flags reached compiler and linker:
        # position-independent, bound at load time (full RELRO), fortified.
        for name in ("usr/bin/corvane", "usr/bin/corvane-tool"):
            path = os.path.join(self.tree, name)
            dynamic = run("readelf", "-dW", path)
            self.assertIn("BIND_NOW", dynamic, name)
            self.assertRegex(dynamic, r"FLAGS_1\).*\bPIE\b", name)
            self.assertIn("GNU_RELRO", run("readelf", "-lW", path), name)
            self.assertRegex(run("readelf", "--dyn-syms", "-W", path), r"__\w+_chk@", name)

    def test_configuration_files_are_conffiles(self):
        conffiles = self.control_file("conffiles").split()
        for name in ("/etc/corvane/corvane.cfg", "/etc/corvane/areas.cfg", "/etc/corvane/users.cfg",
                     "/etc/logrotate.d/corvane"):
            self.assertIn(name, conffiles)

    def test_packaged_configuration_is_the_node_the_unit_runs(self):
        cfg = self.packaged("/etc/corvane/corvane.cfg")
        unit = self.packaged("/lib/systemd/system/corvane.service")
        self.assertRegex(unit, r"(?m)^ExecStart=/usr/bin/corvane -c /etc/corvane/corvane\.cfg$")
        # Every folder the configuration writes to is writable in the sandbox.
        writable = re.findall(r"(?m)^ReadWritePaths=-?(.*)$", unit)
        writable += ["/var/log/" + d for d in re.findall(r"(?m)^LogsDirectory=(.*)$", unit)]
        writable += ["/var/lib/" + d for d in re.findall(r"(?m)^StateDirectory=(.*)$", unit)]
        writable += ["/var/cache/" + d for d in re.findall(r"(?m)^CacheDirectory=(.*)$", unit)]
        for key in ("PktDir", "PostFlag", "POP3MailBox", "NNTPLogFileName", "SMTPLogFileName", "POP3LogFileName",
                    "MsgIdStateFile", "OverviewCacheDir"):
            value = config_value(cfg, key)
            self.assertTrue(value and any(value.startswith(d + "/") for d in writable), (key, value, writable))
        # The files it reads ship with it.
        for key in ("AreasCfg", "UsersCfg"):
            self.assertTrue(os.path.isfile(os.path.join(self.tree, "etc/corvane", config_value(cfg, key))), key)

    def test_installs_user_and_enables_without_starting(self):
        postinst = self.control_file("postinst")
        self.assertRegex(postinst, r"adduser --system [^\n]*corvane")
        self.assertRegex(postinst, r"deb-systemd-helper enable 'corvane\.service'")
        # The only start is a restart of a running service on upgrade; the
        # service is stopped before its removal.
        invoked = re.findall(r"deb-systemd-invoke (\S+) [^\n]*corvane\.service", postinst)
        self.assertEqual(set(invoked), {"try-restart"}, postinst)
        self.assertRegex(self.control_file("prerm"), r"deb-systemd-invoke stop '?corvane\.service")

    def test_lintian_reports_no_errors(self):
        proc = subprocess.run(["lintian", "--fail-on", "error", self.deb], capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)

    def test_unit_sandbox_scores_ok(self):
        unit = os.path.join(self.tree, "lib/systemd/system/corvane.service")
        proc = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", unit],
                              capture_output=True, text=True)
        m = re.search(r"Overall exposure level for corvane\.service: ([\d.]+) (\w+)", proc.stdout)
        self.assertTrue(m, proc.stdout + proc.stderr)
        self.assertIn(m.group(2), ("OK", "SAFE", "PERFECT"), m.group(0))
        self.assertNotIn("Unknown key", proc.stderr)

    def test_packaged_corvane_serves_nntp(self):
        node = os.path.join(self.dir, "node")
        os.makedirs(os.path.join(node, "bases"))
        os.makedirs(os.path.join(node, "out"))
        os.makedirs(os.path.join(node, "netmail"))
        for name in ("talk.sqd", "talk.sqi"):
            shutil.copy(os.path.join(FIXTURES, "bases", name), os.path.join(node, "bases"))
        with open(os.path.join(node, "areas.cfg"), "w") as f:
            f.write("EchoArea TALK %s/bases/talk -$ -$gA\n" % node)
        etc = os.path.join(self.tree, "etc/corvane")
        with open(os.path.join(etc, "users.cfg"), "a") as f:
            f.write('link 2:9999/99.1 ~"Test User" #tpass $A\n')
        port = free_port()
        cfg_path = os.path.join(etc, "corvane.cfg")
        cfg = set_keys(self.packaged("/etc/corvane/corvane.cfg"), {
            "AreasCfg": os.path.join(node, "areas.cfg"),
            "PktDir": os.path.join(node, "out"),
            "PostFlag": os.path.join(node, "out", "toss.flg"),
            "MsgIdStateFile": os.path.join(node, "msgid"),
            "OverviewCacheDir": os.path.join(node, "overview"),
            "POP3MailBox": os.path.join(node, "netmail"),
            "NNTPLogFileName": os.path.join(node, "nntp.log"),
            "SMTPLogFileName": os.path.join(node, "smtp.log"),
            "POP3LogFileName": os.path.join(node, "pop3.log"),
            "NNTPPort": port,
            "SMTPPort": 0,
            "POP3Port": 0,
        })
        with open(cfg_path, "w", encoding="latin-1") as f:
            f.write(cfg)
        proc = subprocess.Popen([os.path.join(self.tree, "usr/bin/corvane"), "-c", cfg_path],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd="/")
        try:
            def connected():
                if proc.poll() is not None:
                    raise AssertionError("corvane exited with %s: %s" % (proc.returncode, proc.stderr.read()))
                try:
                    return nntplib.NNTP("127.0.0.1", port, timeout=WAIT_LIMIT)
                except OSError:
                    return None

            with poll_until(connected, "the NNTP port") as client:
                client.login("Test User", "tpass")
                _, count, first, _, name = client.group("talk")
                self.assertEqual(name, "talk")
                self.assertGreater(count, 0)
                _, info = client.article(first)
                self.assertTrue(any(line.lower().startswith(b"newsgroups: ") for line in info.lines))
            # The packaged node listens on loopback only.
            self.assertEqual(listening_addresses(port), {"127.0.0.1"})
            with open(os.path.join(node, "nntp.log")) as f:
                self.assertIn("TCP/IP: Accept port=%d" % port, f.read())
        finally:
            proc.terminate()
            proc.wait(timeout=WAIT_LIMIT)
        self.assertEqual(proc.returncode, 0, proc.stderr.read())


if __name__ == "__main__":
    unittest.main()
