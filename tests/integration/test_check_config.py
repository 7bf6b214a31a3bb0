"""corvane --check-config: the demo node passes; faults are named with their
file, line and key, and make the exit status 1."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

from corvane_harness import free_port

BIN = os.environ.get("CORVANE_BIN", "corvane")
TOOL = os.environ.get("CORVANE_TOOL", "corvane-tool")


def check(config):
    r = subprocess.run([BIN, "--check-config", "-c", config], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return r.returncode, r.stdout.decode("utf-8", "replace")


class CheckConfigTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="corvane-check-")
        subprocess.run([TOOL, "demo", self.dir], check=True, stdout=subprocess.DEVNULL)
        self.cfg = os.path.join(self.dir, "corvane.cfg")
        with open(self.cfg) as f:
            self.demo = f.read()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, text):
        with open(self.cfg, "w") as f:
            f.write(text)

    def with_free_ports(self, text):
        # The demo's fixed ports may be taken on a busy machine.
        for key in ("NNTPPort", "SMTPPort", "POP3Port"):
            text = re.sub(r"(?m)^%s\s+\d+" % key, "%s %d" % (key, free_port()), text)
        return text

    def test_demo_node_passes(self):
        self.write(self.with_free_ports(self.demo))
        code, out = check(self.cfg)
        self.assertEqual((code, out), (0, "0 error(s), 0 warning(s)\n"))

    def test_four_faults_named_with_their_lines(self):
        text = self.with_free_ports(self.demo)
        text = text.replace("AreasCfg         areas.cfg", "AreasCfg         nowhere/areas.cfg")
        text = re.sub(r"(?m)^NNTPPort(\s+\d+)", r"NNTPPrt\1", text)
        text = re.sub(r"(?m)^SMTPPort\s+\d+", "SMTPPort 25x", text)
        text = text.replace("PktDir           out", "PktDir           no-such-dir")
        self.write(text)
        lines = text.split("\n")

        def line_of(prefix):
            return next(i + 1 for i, l in enumerate(lines) if l.startswith(prefix))

        code, out = check(self.cfg)
        self.assertEqual(code, 1, out)
        expected = sorted([
            (line_of("AreasCfg"), "AreasCfg: Unable open file 'nowhere/areas.cfg'"),
            (line_of("NNTPPrt"), "NNTPPrt: unknown key, ignored; did you mean NNTPPort?"),
            (line_of("SMTPPort"), "SMTPPort: not a number: '25x' (read as 0)"),
            (line_of("PktDir"), "PktDir: not a writable directory: no-such-dir"),
        ])
        self.assertEqual(out.splitlines(), ["%s:%d: error: %s" % (self.cfg, line, text) for line, text in expected]
                         + ["4 error(s), 0 warning(s)"])

    def test_more_faults(self):
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as busy:
            busy.bind(("::", 0))
            busy.listen()
            port = busy.getsockname()[1]
            text = self.with_free_ports(self.demo)
            text = re.sub(r"(?m)^NNTPPort\s+\d+", "NNTPPort %d" % port, text)
            text += ("UsersCfg missing-users.cfg\n"         # the first UsersCfg wins: ignored
                     "NNTPPortX 1\n"                        # read as NNTPPort only if that were absent
                     "FrobnicateWidgets 3\n"                # far from every key
                     "WshFunction IsIpValid,VBScript,none.js,Check\n"
                     "WshFunction OnlyTwo,JScript\n")
            os.remove(os.path.join(self.dir, "bases", "talk.sqi"))
            self.write(text)
            code, out = check(self.cfg)
        self.assertEqual(code, 1, out)
        n = len(text.split("\n")) - 1
        self.assertIn("%s:%d: error: NNTPPort: Unable listen on port %d: Address already in use"
                      % (self.cfg, text.split("\n").index("NNTPPort %d" % port) + 1, port), out)
        self.assertIn(":%d: warning: NNTPPortX: not a key; read as NNTPPort" % (n - 3), out)
        self.assertIn(":%d: warning: FrobnicateWidgets: unknown key, ignored\n" % (n - 2), out)
        self.assertIn(":%d: error: WshFunction: unsupported script language: VBScript\n" % (n - 1), out)
        self.assertIn(":%d: error: WshFunction: Unable open script file: none.js\n" % (n - 1), out)
        self.assertIn(":%d: error: WshFunction: Bad Script command!\n" % n, out)
        self.assertRegex(out, r"areas\.cfg:2: warning: DEMO\.TALK: base files missing \(the newsgroup shows empty\): "
                              r"bases/talk\.sqi\n")
        self.assertNotIn("missing-users", out)

    def test_missing_configuration(self):
        missing = os.path.join(self.dir, "absent.cfg")
        code, out = check(missing)
        self.assertEqual(code, 1)
        self.assertIn("%s: error: Unable open file '%s'" % (missing, missing), out)


if __name__ == "__main__":
    unittest.main()
