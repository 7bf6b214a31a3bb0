"""The demo node of `corvane-tool demo` read by nntplib: its groups, its
threads and its Russian text."""
import email.header
import email.policy
import poplib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest
import warnings

from corvane_harness import WAIT_LIMIT, free_port, poll_until

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import nntplib

BIN = os.environ.get("CORVANE_BIN", "corvane")
TOOL = os.environ.get("CORVANE_TOOL", "corvane-tool")



class DemoNodeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="corvane-demo-")
        subprocess.run([TOOL, "demo", cls.dir], check=True, stdout=subprocess.DEVNULL)
        # Same node on free ports.
        cfg = os.path.join(cls.dir, "corvane.cfg")
        with open(cfg) as f:
            text = f.read()
        cls.port = free_port()
        cls.pop3_port = free_port()
        ports = {"NNTPPort": cls.port, "SMTPPort": free_port(), "POP3Port": cls.pop3_port}
        for key, port in ports.items():
            text = re.sub(r"(?m)^%s\s+\d+" % key, "%s %d" % (key, port), text)
        with open(cfg, "w") as f:
            f.write(text)
        cls.proc = subprocess.Popen([BIN, "-c", cfg], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def listening():
            if cls.proc.poll() is not None:
                raise RuntimeError("corvane exited with %d" % cls.proc.returncode)
            try:
                # The servers open one after the other: wait for both that
                # the tests use.
                for port in (cls.port, cls.pop3_port):
                    socket.create_connection(("127.0.0.1", port), timeout=5).close()
                return True
            except OSError:
                return False

        poll_until(listening, "ports %d and %d" % (cls.port, cls.pop3_port))

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(timeout=WAIT_LIMIT)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_demo_groups_threads_and_russian_text(self):
        s = nntplib.NNTP("127.0.0.1", self.port, readermode=False, timeout=WAIT_LIMIT)
        self.addCleanup(s.quit)
        self.assertEqual([(g.group, g.first, g.last, g.flag) for g in s.list()[1]],
                         [("DEMO.ANNOUNCE", "1", "1", "n"), ("DEMO.CHARSETS", "1", "3", "y"),
                          ("DEMO.RUSSIAN", "1", "3", "y"),
                          ("DEMO.TALK", "1", "4", "y")])
        s.group("DEMO.TALK")
        over = dict(s.over((1, 4))[1])
        self.assertEqual(over[2]["references"], over[1]["message-id"])
        # The whole chain of ancestors, oldest first.
        self.assertEqual(over[3]["references"], over[1]["message-id"] + " " + over[2]["message-id"])
        body = s.body(3)[1].lines
        self.assertIn(b".", body)  # the lone dot line arrives whole
        self.assertEqual(body[body.index(b".") + 1], b"and the article goes on after it.")

        s.login("Demo User", "demo")
        s.group("DEMO.RUSSIAN")
        over = dict(s.over((1, 3))[1])
        subject = email.header.make_header(email.header.decode_header(over[1]["subject"]))
        self.assertEqual(str(subject), "Привет всем!")
        article = b"\n".join(s.article(1)[1].lines)
        self.assertIn("Ёжик в тумане.".encode("koi8-r"), article)
        self.assertIn(b"Content-Type: text/plain; charset=koi8-r", article)


    def test_demo_netmail_over_pop3(self):
        p = poplib.POP3("127.0.0.1", self.pop3_port, timeout=WAIT_LIMIT)
        p.user("Demo User")
        p.pass_("demo")
        count = len(p.list()[1])
        self.assertEqual(count, 3)
        mails = [email.message_from_bytes(b"\r\n".join(p.retr(n)[1]) + b"\r\n", policy=email.policy.default)
                 for n in range(1, count + 1)]
        p.quit()
        for m in mails:
            self.assertEqual(m.defects, [])
            self.assertIsNotNone(m["Date"].datetime.tzinfo)
            self.assertEqual(m["To"].addresses[0].addr_spec, "Demo.User@p1.f99.n9999.z2.fidonet.org")
        russian = [m for m in mails if "Иван" in str(m["From"])]
        self.assertEqual(len(russian), 1)
        self.assertEqual(str(russian[0]["Subject"]), "Привет по нетмейлу")
        self.assertIn("кириллицей", russian[0].get_body(("plain",)).get_content())
        attached = [a for m in mails for a in m.iter_attachments()]
        self.assertEqual([a.get_filename() for a in attached], ["welcome.txt"])
        with open(os.path.join(self.dir, "files", "welcome.txt"), "rb") as f:
            self.assertEqual(attached[0].get_content(), f.read())


if __name__ == "__main__":
    unittest.main()
