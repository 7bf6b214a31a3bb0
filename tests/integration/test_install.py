"""What a sysop installs: `cmake --install` of the tested build into a fresh
prefix, and the log behaviour the packaged logrotate file relies on."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from corvane_harness import BIN, CorvaneNode

BUILD_DIR = os.path.dirname(BIN)


class CMakeInstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="corvane-prefix-")
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix],
                       check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.prefix, name)

    def test_files_in_their_places(self):
        for name in ("bin/corvane", "bin/corvane-tool"):
            self.assertTrue(os.access(self.path(name), os.X_OK), name)
        for name in ("lib/systemd/system/corvane.service",
                     "share/doc/corvane/README.md",
                     "share/doc/corvane/corvane.cfg.sample",
                     "share/doc/corvane/nntp.md",
                     "share/man/man8/corvane.8",
                     "share/man/man1/corvane-tool.1"):
            self.assertTrue(os.path.isfile(self.path(name)), name)

    def test_installed_programs_run(self):
        for name in ("bin/corvane", "bin/corvane-tool"):
            out = subprocess.run([self.path(name), "--version"], check=True,
                                 capture_output=True, text=True).stdout
            self.assertRegex(out, r"^Corvane \d+\.\d+\.\d+\n$")

    def test_unit_names_this_prefix(self):
        with open(self.path("lib/systemd/system/corvane.service")) as f:
            unit = f.read()
        exec_start = re.search(r"^ExecStart=(.*)$", unit, re.M).group(1)
        self.assertEqual(exec_start, "%s/bin/corvane -c %s/etc/corvane/corvane.cfg" % (self.prefix, self.prefix))


class LogRotationTest(unittest.TestCase):
    def test_log_moved_away_is_created_anew(self):
        # logrotate moves the log and expects the server to write a new one
        # without a signal: the moved file keeps its lines, the next ones go
        # to a new file of the configured name.
        with CorvaneNode({"NNTPLogLevel": 1}) as node:
            with node.connect("nntp") as s:
                s.recv(100)
            node.wait_log("nntp", r"Connection dropped", count=2)
            os.rename(node.path("nntp.log"), node.path("nntp.log.1"))
            rotated = node.read("nntp.log.1")
            with node.connect("nntp") as s:
                s.recv(100)
            log = node.wait_log("nntp", r"Connection dropped")
            self.assertIn("TCP/IP: Accept port=%d" % node.ports["nntp"], log)
            self.assertEqual(node.read("nntp.log.1"), rotated)


if __name__ == "__main__":
    unittest.main()
