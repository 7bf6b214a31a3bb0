"""Reading news through the gateway: the real corvane binary serves a node
made from the fixture bases; Python's nntplib and raw sockets read it."""
import datetime
import os
import shutil
import socket
import subprocess
import tempfile
import unittest
import warnings

from corvane_harness import WAIT_LIMIT, LineClient, free_port, poll_until

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import nntplib

BIN = os.environ.get("CORVANE_BIN", "corvane")
FIXTURES = os.environ.get("CORVANE_FIXTURES", os.path.join(os.path.dirname(__file__), "..", "fixtures"))

AREAS = """\
EchoArea TALK bases/talk -$ -$gA -$n"Talk \x8f\xe0\xa8\xa2\xa5\xe2"
EchoArea JAMTALK bases/jamtalk -j -$gA
EchoArea ROTALK bases/talk -$ -$gB
EchoArea SECRET bases/talk -$ -$gC
EchoArea GONE nodir/missing -j -$gA
EchoArea PASS passthrough -$gA
"""

MASQUERADE = """\
[Group A]
distrib=fido7
[fido7.JAMTALK]
areatag=fido7.jam.talk
"""

USERS = """\
link 2:9999/99.1 ~"Ansi User" #apass $ABC &ANSI
link 2:9999/99.2 ~"Oem User" #opass $* $-* &oem
link 2:9999/99.3 ~"Koi User" #kpass $A
link 2:9999/99.4 ~"Ansi User" #other $*
"""



class Node:
    """A node in a temporary folder with the fixture bases, and corvane on it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="corvane-nntp-")
        bases = os.path.join(self.dir, "bases")
        os.makedirs(bases)
        for name in os.listdir(os.path.join(FIXTURES, "bases")):
            if name.startswith(("talk.", "jamtalk.")):
                shutil.copy(os.path.join(FIXTURES, "bases", name), bases)
        self.port = free_port()
        ports = [self.port, free_port(), free_port()]
        with open(os.path.join(self.dir, "areas.cfg"), "wb") as f:
            f.write(AREAS.encode("latin-1"))
        with open(os.path.join(self.dir, "masq.ini"), "w") as f:
            f.write(MASQUERADE)
        with open(os.path.join(self.dir, "users.cfg"), "w") as f:
            f.write(USERS)
        with open(os.path.join(self.dir, "corvane.cfg"), "w") as f:
            f.write(
                "Address 2:9999/99\nNNTPPort %d\nSMTPPort %d\nPOP3Port %d\n"
                "NNTPLogFileName nntp.log\nNNTPLogLevel 4\nAreasCfg areas.cfg\nUsersCfg users.cfg\n"
                "DefaultGroups AB\nDefaultROGroups B\nAreasMasquerade masq.ini\nPktDir out\n" % tuple(ports))
        self.proc = subprocess.Popen([BIN, "-c", os.path.join(self.dir, "corvane.cfg")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._wait_for_port()

    def _wait_for_port(self):
        def listening():
            if self.proc.poll() is not None:
                raise RuntimeError("corvane exited: %r" % self.proc.stderr.read())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
                return True
            except OSError:
                return False

        poll_until(listening, "port %d" % self.port)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=WAIT_LIMIT)
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Raw(LineClient):
    """A plain socket client: exact bytes in, exact bytes out (a status line
    from cmd as text)."""

    def __init__(self, port):
        super().__init__(socket.create_connection(("127.0.0.1", port), timeout=WAIT_LIMIT))
        self.greeting = self.line()

    def line(self):
        return self.line_bytes()

    def cmd(self, text):
        self.send_line(text)
        return self.line().decode("latin-1")

    def block(self):
        lines = []
        while True:
            line = self.line()
            if line == b".":
                return lines
            lines.append(line)

    def close(self):
        try:
            self.cmd("QUIT")
        finally:
            self.sock.close()


def local_zone(*parts):
    """'+hhmm' of this machine's zone at a local time (tests run in any zone)."""
    t = datetime.datetime(*parts).astimezone()
    offset = int(t.utcoffset().total_seconds() // 60)
    return "%s%02d%02d" % ("-" if offset < 0 else "+", abs(offset) // 60, abs(offset) % 60)


def r_host(port):
    """The host name the server puts into Path and Xref (from its greeting)."""
    r = Raw(port)
    try:
        return r.greeting.split(b" ")[1].decode()
    finally:
        r.close()


class NNTPReadingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = Node()

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()

    def nntp(self, user=None, password=None):
        s = nntplib.NNTP("127.0.0.1", self.node.port, user=user, password=password, readermode=False, timeout=WAIT_LIMIT)
        self.addCleanup(s.quit)
        return s

    def raw(self):
        r = Raw(self.node.port)
        self.addCleanup(r.close)
        return r

    def test_capabilities_and_list(self):
        s = self.nntp()
        self.assertEqual(s.nntp_version, 2)
        self.assertIn("OVER", s.getcapabilities())
        resp, groups = s.list()
        self.assertEqual(resp, "215 information follows")
        # Group A readable, B read-only, C hidden; the masquerade file names them.
        # GONE has no base files: an empty group (none is made for it).
        self.assertEqual([tuple(g) for g in groups],
                         [("fido7.GONE", "0", "0", "y"), ("fido7.jam.talk", "12", "1", "y"), ("fido7.TALK", "12", "1", "y"),
                          ("ROTALK", "12", "1", "n")])
        resp, groups = s.list("fido7.*")  # LIST ACTIVE with a wildmat
        self.assertEqual([g.group for g in groups], ["fido7.GONE", "fido7.jam.talk", "fido7.TALK"])
        # Descriptions are sent in KOI8-R.
        resp, descriptions = s.descriptions("fido7.T*")
        self.assertEqual(list(descriptions), ["fido7.TALK"])
        self.assertEqual(descriptions["fido7.TALK"].encode("utf-8", "surrogateescape"),
                         "Talk \u041f\u0440\u0438\u0432\u0435\u0442".encode("koi8-r"))

    def test_group_letters_after_login(self):
        r = self.raw()
        self.assertEqual(r.cmd("GROUP SECRET"), "411 No such news group")
        self.assertEqual(r.cmd("AUTHINFO USER ansi user"), "381 More authentication information required")
        self.assertEqual(r.cmd("AUTHINFO PASS apass"), "281 Authentication accepted")
        self.assertEqual(r.cmd("GROUP SECRET"), "211 12 1 12 SECRET group selected")
        self.assertEqual(r.cmd("LIST"), "215 information follows")
        self.assertEqual(r.block(), [b"fido7.GONE 0 0 y", b"fido7.jam.talk 12 1 y", b"fido7.TALK 12 1 y", b"ROTALK 12 1 y",
                                     b"SECRET 12 1 y"])

    def test_authinfo_refusals(self):
        r = self.raw()
        self.assertEqual(r.cmd("AUTHINFO USER"), "281 No username. Default permission granted")
        self.assertEqual(r.cmd("AUTHINFO PASS x"), "502 No permission")
        # Only the first entry of a name counts, even when a later one matches.
        self.assertEqual(r.cmd("AUTHINFO USER Ansi User"), "381 More authentication information required")
        self.assertEqual(r.cmd("AUTHINFO PASS other"), "502 No permission")
        self.assertEqual(r.cmd("GROUP SECRET"), "411 No such news group")

    def test_group_and_overview(self):
        s = self.nntp()
        self.assertEqual(s.group("fido7.TALK")[0], "211 12 1 12 fido7.TALK group selected")
        resp, over = s.over((1, None))
        self.assertEqual(resp, "224 data follows")
        self.assertEqual([n for n, _ in over], list(range(1, 13)))
        first = over[0][1]
        self.assertEqual(first["subject"], "Welcome to TALK")
        self.assertEqual(first["from"], '"Ivan Petrov" <Ivan.Petrov@p7.f1042.n5020.z2.fidonet.org>')
        # RFC 5322 date in the zone of the message's TZUTC kludge.
        self.assertEqual(first["date"], "Tue, 05 Mar 2024 12:34:56 +0300")
        self.assertEqual(first["xref"], r_host(self.node.port) + " fido7.TALK:1")
        self.assertEqual(first["message-id"], "<4f3a2b1c@p7.f1042.n5020.z2.ftn>")
        self.assertEqual(over[1][1]["references"], "<4f3a2b1c@p7.f1042.n5020.z2.ftn>")
        self.assertEqual(over[6][1]["subject"],
                         "This subject line is exactly seventy-one characters long, count them 12")
        r = self.raw()
        r.cmd("GROUP fido7.TALK")
        self.assertEqual(r.cmd("XOVER 11-"), "224 data follows")
        self.assertEqual(len(r.block()), 2)
        self.assertEqual(r.cmd("XOVER"), "224 data follows")
        self.assertEqual([l.split(b"\t")[0] for l in r.block()], [b"1"])
        self.assertEqual(r.cmd("LISTGROUP"), "211 12 1 12 fido7.TALK list follows")
        self.assertEqual(r.block(), [str(n).encode() for n in range(1, 13)])

    def test_fetch_replies(self):
        r = self.raw()
        self.assertEqual(r.cmd("ARTICLE 1"), "412 no newsgroup has been selected")
        self.assertEqual(r.cmd("GROUP fido7.jam.talk"), "211 12 1 12 fido7.jam.talk group selected")
        self.assertEqual(r.cmd("ARTICLE 2"), "220 2 <66000a10@p3.f2048.n5020.z2.ftn> Article retrieved, text follows")
        r.block()
        self.assertEqual(r.cmd("HEAD 3"), "221 3 <c0ffee01@p0.f2049.n5020.z2.ftn> Article retrieved - head follows")
        r.block()
        self.assertEqual(r.cmd("BODY 4"), "222 4 <c0ffee02@p0.f2049.n5020.z2.ftn> Article retrieved - body follows")
        r.block()
        self.assertEqual(r.cmd("STAT 6"), "223 6 <66000b01@p0.f2048.n5020.z2.ftn> Article retrieved - statistics only")
        self.assertEqual(r.cmd("STAT <c0ffee01@p0.f2049.n5020.z2.ftn>"),
                         "223 3 <c0ffee01@p0.f2049.n5020.z2.ftn> Article retrieved - statistics only")
        self.assertEqual(r.cmd("HEAD 0"), "423 no such article number in this group")
        self.assertEqual(r.cmd("HEAD 13"), "423 no such article number in this group")
        self.assertEqual(r.cmd("ARTICLE <nobody@nowhere>"), "430 no such article found")
        # NEXT and LAST start from article 6 (by number moves, by Message-ID does not).
        self.assertEqual(r.cmd("NEXT"), "223 7 <66000c00@p3.f2048.n5020.z2.ftn> Article found")
        self.assertEqual(r.cmd("LAST"), "223 6 <66000b01@p0.f2048.n5020.z2.ftn> Article found")
        self.assertEqual(r.cmd("STAT 12"), "223 12 <66001000@p0.f2048.n5020.z2.ftn> Article retrieved - statistics only")
        self.assertEqual(r.cmd("NEXT"), "421 No next article in this group")
        self.assertEqual(r.cmd("IHAVE <x@y>"), "435 Article not wanted")
        self.assertEqual(r.cmd("SLAVE"), "202 Slave status noted")
        self.assertEqual(r.cmd("XMOTD"), "503 Function not performed")

    def test_nntplib_fetches(self):
        s = self.nntp()
        s.group("fido7.TALK")
        resp, info = s.article("<1a2b3c4d@p0.f4441.n5020.z2.ftn>")
        self.assertEqual((info.number, info.message_id), (3, "<1a2b3c4d@p0.f4441.n5020.z2.ftn>"))
        resp, info = s.body(3)
        self.assertEqual(info.lines, [b"This message came through an Internet gateway.",
                                      b"Replies should go to the gate.", b"--- FIDOGATE 4.4.10",
                                      b"  * Origin: Example Gate (2:5020/4441)"])
        self.assertEqual(s.stat(5)[1], 5)
        self.assertEqual(s.next()[1], 6)
        self.assertEqual(s.last()[1], 5)

    def test_article_header_lines(self):
        r = self.raw()
        r.cmd("GROUP fido7.TALK")
        host = r.greeting.split(b" ")[1]
        self.assertTrue(r.cmd("HEAD 3").startswith("221 3 "))
        self.assertEqual(r.block(), [
            b"Path: " + host + b"!not-for-mail",
            b"Distribution: fido7",
            b'From: "Anna Smirnova" <anna@example.org>',
            b"X-Comment-To: All",
            b"Newsgroups: fido7.TALK",
            b"Subject: Gated from Usenet",
            b"Message-ID: <1a2b3c4d@p0.f4441.n5020.z2.ftn>",
            b"Date: Wed, 06 Mar 2024 09:15:00 " + local_zone(2024, 3, 6, 9, 15).encode(),
            b"X-FTN-Date: 06 Mar 24  09:15:00",
            b"Lines: 4",
            b"Xref: " + host + b" fido7.TALK:3",
            b"X-FTN-SEEN-BY: 5020/1042 4441",
            b"X-FTN-PATH: 5020/4441",
            b"X-FTN-MSGID: 2:5020/4441 1a2b3c4d",
            b"X-FTN-REPLYADDR: Anna Smirnova <anna@example.org>",
            b"X-FTN-REPLYTO: 2:5020/4441 UUCP",
            b"X-FTN-RFC-From: Anna Smirnova <anna@example.org>",
            b"Organization: Example Org, Moscow",
            b"X-FTN-PID: FIDOGATE 4.4.10",
            b"X-FTN-CHRS: CP866 2",
            b"MIME-Version: 1.0",
            b"Content-Type: text/plain; charset=koi8-r; format=flowed; delsp=no",
            b"Content-Transfer-Encoding: 8bit",
        ])
        # Seen-by and path lines in the article come from the body's end.
        self.assertTrue(r.cmd("HEAD 10").startswith("221 10 "))
        head = r.block()
        self.assertEqual([l.split(b":")[0] for l in head if l.startswith(b"X-FTN-SEEN-BY") or
                          l.startswith(b"X-FTN-PATH")], [b"X-FTN-SEEN-BY"] * 3 + [b"X-FTN-PATH"] * 2)

    def test_dot_lines_are_stuffed(self):
        r = self.raw()
        r.cmd("GROUP fido7.TALK")
        r.sock.sendall(b"BODY 8\r\n")
        self.assertTrue(r.line().startswith(b"222 8 "))
        body = r.block()
        self.assertEqual(body[:5], [b"NNTP needs dot-stuffing for the next lines:", b"..leading dot line", b"..",
                                    b"...two dots", b"end of test."])
        self.assertEqual(r.cmd("DATE")[:4], "111 ")

    def test_charsets_per_user(self):
        # Article 6, by "Иван Петров", ends "С уважением, Иван."
        cases = [(None, None, "koi8-r"), ("Ansi User", "apass", "cp1251"), ("Oem User", "opass", "cp866"),
                 ("Koi User", "kpass", "koi8-r")]
        for user, password, codec in cases:
            with self.subTest(user=user):
                r = self.raw()
                if user:
                    r.cmd("AUTHINFO USER " + user)
                    self.assertEqual(r.cmd("AUTHINFO PASS " + password), "281 Authentication accepted")
                r.cmd("GROUP fido7.TALK")
                self.assertTrue(r.cmd("ARTICLE 6").startswith("220 6 "))
                article = b"\r\n".join(r.block())
                label = {"cp1251": "windows-1251", "cp866": "ibm866"}.get(codec, codec)
                self.assertIn(b"\r\nContent-Type: text/plain; charset=" + label.encode() + b"; format=flowed; delsp=no\r\n",
                              article)
                self.assertIn(b'\r\nFrom: =?' + label.encode() + b'?Q?', article)
                self.assertIn(b"\r\nX-Comment-To: =?" + label.encode() + b"?Q?", article)
                self.assertIn("\u0421 \u0443\u0432\u0430\u0436\u0435\u043d\u0438\u0435\u043c, \u0418\u0432\u0430\u043d."
                              .encode(codec), article)
                # Encoded words name the same charset.
                self.assertIn(b"\r\nSubject: =?" + label.encode() + b"?Q?", article)

    def test_newnews(self):
        s = self.nntp()
        s.group("fido7.jam.talk")
        resp, ids = s.newnews("fido7.T*", datetime.datetime(2024, 3, 13, 0, 0, 0))
        self.assertEqual(resp, "230 New news follows")
        self.assertEqual(ids, ["<4f3a2b55@p7.f1042.n5020.z2.ftn>", "<00000001@p12.f1042.n5020.z2.ftn>"])
        # The group selected before NEWNEWS is still the one XOVER reads.
        self.assertEqual(s.over((1, 1))[1][0][1]["subject"], "JAM area opened")
        r = self.raw()
        self.assertEqual(r.cmd("NEWNEWS * 240313 000000"), "230 New news follows")
        # Two from each name of the Squish base, all twelve (April) of the JAM one.
        self.assertEqual(len(r.block()), 2 + 2 + 12)
        self.assertEqual(r.cmd("NEWNEWS * 20240231 000000"), "501 Bad date or time")
        # New groups: those whose base files were made after the date, where
        # the file system tells; never one this user may not read.
        self.assertEqual(r.cmd("NEWGROUPS 20240101 000000 GMT"), "231 List of new newsgroups follows")
        self.assertLessEqual({l.split()[0] for l in r.block()}, {b"fido7.jam.talk", b"fido7.TALK", b"ROTALK"})
        self.assertEqual(r.cmd("NEWGROUPS 20990101 000000 GMT"), "231 List of new newsgroups follows")
        self.assertEqual(r.block(), [])


if __name__ == "__main__":
    unittest.main()
