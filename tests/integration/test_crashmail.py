"""A real tosser on Corvane's packets: articles posted over NNTP and mail sent
over SMTP are tossed by Debian's crashmail into a JAM echo area and a *.MSG
netmail folder, and read back through Corvane's NNTP and POP3 with the same
text, Message-ID and References. Nothing may go to crashmail's bad area or
be taken for a dupe."""
import glob
import io
import json
import os
import poplib
import shutil
import smtplib
import subprocess
import unittest
import warnings

from corvane_harness import CorvaneNode, TOOL, WAIT_LIMIT

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import nntplib

CRASHMAIL = shutil.which("crashmail")

USERS = ('link 2:9999/99.7 ~"Ivan Petrov" #secret $A\n'
         'link 2:9999/99 ~Sysop #syspw\n')


def prefs(d):
    return "\n".join([
        'SYSOP "Sysop"',
        'LOGFILE "%s/crashmail.log"' % d,
        "LOGLEVEL 6",
        'DUPEFILE "%s/crashmail.dupes" 200' % d,
        "DUPEMODE BAD",
        "DEFAULTZONE 2",
        'INBOUND "%s/out"' % d,
        'OUTBOUND "%s/outbound"' % d,
        'TEMPDIR "%s/tmp"' % d,
        'CREATEPKTDIR "%s/tmp"' % d,
        'PACKETDIR "%s/outbound"' % d,
        'STATSFILE "%s/crashmail.stats"' % d,
        "AKA 2:9999/99",
        'DOMAIN "FidoNet"',
        'NETMAIL "NETMAIL" 2:9999/99 MSG "%s/netmail"' % d,
        'AREA "BAD" 2:9999/99 MSG "%s/bad"' % d,
        'AREA "TALK" 2:9999/99 JAM "%s/bases/talk"' % d,
    ]) + "\n"


def packet_msgids(node):
    ids = []
    for path in sorted(glob.glob(node.path("out/*.pkt"))):
        p = subprocess.run([TOOL, "pkt", path], capture_output=True, timeout=60, check=True)
        for line in p.stdout.decode("ascii").splitlines()[1:]:
            ids += [v for k, v in json.loads(line)["kludges"] if k == "MSGID:"]
    return ids


def message_id_of(msgid):
    """The Message-ID Corvane gives a message with this MSGID kludge."""
    addr, serial = msgid.split()
    zone, rest = addr.split(":")
    net, rest = rest.split("/")
    node, _, point = rest.partition(".")
    return "<%s@p%s.f%s.n%s.z%s.ftn>" % (serial, point or "0", node, net, zone)


def tear_index(lines):
    """Where the tear line is: "--- " alone is sent as "---" in format=flowed
    text, where a trailing blank would join it to the origin line."""
    return next(i for i, l in enumerate(lines) if l == "---" or l.startswith("--- "))


@unittest.skipUnless(CRASHMAIL, "crashmail is not installed (scripts/setup installs it)")
class CrashmailRoundTrip(unittest.TestCase):
    def setUp(self):
        self.node = CorvaneNode({"Address": "2:9999/99", "PktOrigAddress": "2:9999/99", "UsersCfg": "users.cfg",
                                 "DefaultGroups": "A"}, start=False)
        self.node.write("users.cfg", USERS)
        self.node.write("areas.cfg", "EchoArea TALK bases/talk -j -$gA\n")
        for sub in ("bases", "bad", "tmp", "outbound"):
            os.makedirs(self.node.path(sub), exist_ok=True)
        self.node.write("crashmail.prefs", prefs(self.node.dir))
        self.node.start()

    def tearDown(self):
        self.node.close()

    def toss(self):
        p = subprocess.run([CRASHMAIL, "SETTINGS", self.node.path("crashmail.prefs"), "TOSS", "NOSECURITY"],
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(glob.glob(self.node.path("out/*.pkt")), [], "crashmail left packets")
        log = self.node.read("crashmail.log")
        self.assertNotIn("Unknown area", log)
        self.assertEqual(os.listdir(self.node.path("bad")), [], log)
        self.assertNotIn("Duplicate messages:      1", log)

    def nntp(self):
        s = nntplib.NNTP("127.0.0.1", self.node.ports["nntp"], timeout=WAIT_LIMIT)
        s.login("Ivan Petrov", "secret")
        return s

    def post(self, headers, body):
        text = "".join("%s: %s\r\n" % h for h in headers) + "\r\n" + body
        with self.nntp() as s:
            self.assertTrue(s.post(io.BytesIO(text.encode("latin-1"))).startswith("240"))

    def article(self, s, number):
        _, info = s.article(str(number))
        lines = [l.decode("latin-1") for l in info.lines]
        split = lines.index("")
        heads = {}
        for l in lines[:split]:
            name, _, value = l.partition(": ")
            heads.setdefault(name.lower(), value)
        return heads, lines[split + 1:]

    def test_posts_and_mail_survive_a_real_tosser(self):
        body1 = "First line of the post\r\n\r\nA line after an empty one\r\n"
        self.post([("From", "Ivan Petrov <ivan@example.org>"), ("Newsgroups", "TALK"), ("Subject", "Round trip")],
                  body1)
        with smtplib.SMTP("127.0.0.1", self.node.ports["smtp"], timeout=WAIT_LIMIT) as m:
            m.sendmail("ivan@example.org", ["Sysop@f99.n9999.z2.fidonet.org"],
                       b"From: Ivan Petrov <ivan@example.org>\r\nTo: Sysop <2:9999/99>\r\n"
                       b"Subject: Netmail round trip\r\n\r\nHello Sysop\r\nsecond line\r\n")
        msgids = packet_msgids(self.node)
        self.assertEqual(len(msgids), 2)
        self.toss()

        with self.nntp() as s:
            _, count, first, last, _ = s.group("TALK")
            self.assertEqual(count, 1)
            heads, body = self.article(s, first)
            self.assertEqual(heads["subject"], "Round trip")
            # The text as posted, then the tear and origin lines.
            self.assertEqual(body[:tear_index(body)], ["First line of the post", "", "A line after an empty one"])
            self.assertEqual(heads["message-id"], message_id_of(msgids[0]))
            first_id = heads["message-id"]

        # A reply: its References name the first article, through the tosser.
        self.post([("From", "Ivan Petrov <ivan@example.org>"), ("Newsgroups", "TALK"),
                   ("Subject", "Re: Round trip"), ("References", first_id)], "A reply\r\n")
        reply_msgid = packet_msgids(self.node)[0]
        self.toss()
        with self.nntp() as s:
            _, count, first, last, _ = s.group("TALK")
            self.assertEqual(count, 2)
            heads, body = self.article(s, last)
            self.assertEqual(heads["message-id"], message_id_of(reply_msgid))
            self.assertIn(first_id, heads["references"])
            self.assertEqual(body[:tear_index(body)], ["A reply"])

        p = poplib.POP3("127.0.0.1", self.node.ports["pop3"], timeout=WAIT_LIMIT)
        p.user("Sysop")
        p.pass_("syspw")
        self.assertEqual(p.stat()[0], 1)
        lines = [l.decode("latin-1") for l in p.retr(1)[1]]
        p.quit()
        split = lines.index("")
        heads = {l.partition(": ")[0].lower(): l.partition(": ")[2] for l in lines[:split]}
        self.assertEqual(heads["subject"], "Netmail round trip")
        self.assertEqual(heads["message-id"], message_id_of(msgids[1]))
        self.assertEqual(lines[split + 1:tear_index(lines)], ["Hello Sysop", "second line"])


if __name__ == "__main__":
    unittest.main()
