"""What a strict newsreader sees: every article of the fixture bases and of
the demo node, fetched as readers of several charsets, parsed by Python's
email package; the commands tin, slrn and nntplib send; and what a hostile
FTN field or a reader without rights must not get."""
import email
import email.policy
import os
import shutil
import subprocess
import unittest
import warnings

from corvane_harness import FIXTURES, TOOL, WAIT_LIMIT, CorvaneNode, LineClient

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import nntplib

AREAS = """\
EchoArea TALK bases/talk -$ -$gA -$n"Talk \x8f\xe0\xa8\xa2\xa5\xe2"
EchoArea JAMTALK bases/jamtalk -j -$gA
EchoArea DEMO.CHARSETS bases/charsets -$ -$gA -$n"Charsets"
EchoArea DEMO.RUSSIAN bases/russian -$ -$gA
EchoArea DEMO.TALK bases/demotalk -$ -$gA
EchoArea STAFF.ONLY bases/talk -$ -$gC -$n"Moderators: ban list"
EchoArea HOSTILE bases/hostile -$ -$gA
"""

USERS = """\
link 2:9999/99.1 ~"Ansi User" #apass $AC &ANSI
link 2:9999/99.3 ~"Koi User" #kpass $A
link 2:9999/99.4 ~"Utf User" #upass $A &utf-8
link 2:9999/99.5 ~"Oem User" #opass $A &OEM
link 2:9999/99.6 ~"Utf Two" #u2pass $A &UTF8
"""

# Readers: (user, password, Python codec of the charset the server names).
READERS = [(None, None, "koi8_r"), ("Ansi User", "apass", "cp1251"), ("Utf User", "upass", "utf_8"),
           ("Oem User", "opass", "cp866"), ("Utf Two", "u2pass", "utf_8")]

# The demo's messages stored in other charsets (CHRS UTF-8 and CP1251):
# article number -> (subject, body lines) as written.
CHARSET_MESSAGES = {
    2: ("Привет в UTF-8 – «ёлки»", ["Это сообщение в UTF-8: «кавычки», тире — и ёлки.", "Café, naïve, 10 €."]),
    3: ("Привет в CP1251", ["Это сообщение в кодировке CP1251.", "Ёжик в тумане."]),
}

# The 3,001-character paragraph of the demo node (as corvane-tool writes it).
def long_paragraph():
    p, i = "", 1
    while len(p) < 3001:
        p += "Sentence %d of one long FTN paragraph. " % i
        i += 1
    return p[:3000] + "."


def make_node():
    node = CorvaneNode({"UsersCfg": "users.cfg", "DefaultGroups": "A", "NNTPLogLevel": 1}, start=False)
    node.write("areas.cfg", AREAS)
    node.write("users.cfg", USERS)
    bases = node.path("bases")
    os.makedirs(bases, exist_ok=True)
    for name in os.listdir(os.path.join(FIXTURES, "bases")):
        if name.startswith(("talk.", "jamtalk.")):
            shutil.copy(os.path.join(FIXTURES, "bases", name), bases)
    # A copy of the talk base whose first message has line breaks in its
    # subject and author fields (same lengths, patched in place).
    for ext in ("sqd", "sqi"):
        shutil.copy(os.path.join(bases, "talk." + ext), os.path.join(bases, "hostile." + ext))
    with open(os.path.join(bases, "hostile.sqd"), "r+b") as f:
        data = f.read()
        for old, new in ((b"Welcome to TALK\0", b"A\r\nControl: c\r\n\0"), (b"Ivan Petrov\0", b"I\r\nFrom: e@v\0")):
            at = data.index(old)
            f.seek(at)
            f.write(new)
    demo = node.path("demo")
    subprocess.run([TOOL, "demo", demo], check=True, stdout=subprocess.DEVNULL)
    for name in os.listdir(os.path.join(demo, "bases")):
        target = ("demo" + name) if name.startswith("talk.") else name
        shutil.copy(os.path.join(demo, "bases", name), os.path.join(bases, target))
    node.start()
    return node


class Raw(LineClient):
    def __init__(self, node, user=None, password=None):
        super().__init__(node.connect("nntp"))
        self.greeting = self.line()
        if user:
            assert self.cmd("AUTHINFO USER " + user).startswith("381")
            assert self.cmd("AUTHINFO PASS " + password).startswith("281"), user

    def block_bytes(self):
        """The data block, un-stuffed, lines without their CR LF."""
        lines = []
        while True:
            line = self.line_bytes()
            if line == b".":
                return lines
            lines.append(line[1:] if line.startswith(b"..") else line)


def unflow(text):
    """RFC 3676 reading with DelSp=no: unstuff, join soft-broken lines."""
    out, paragraph, open_ = [], "", False
    for line in text.replace("\r\n", "\n").split("\n"):
        if line.startswith(" "):
            line = line[1:]
        paragraph += line
        open_ = line.endswith(" ") and line != "-- "
        if not open_:
            out.append(paragraph)
            paragraph = ""
    if open_:
        out.append(paragraph)
    return out


class StrictReader(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = make_node()

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()
        cls.node.close()

    def client(self, user=None, password=None):
        c = Raw(self.node, user, password)
        self.addCleanup(c.close)
        return c

    def test_every_article_parses_without_defects(self):
        groups = ["TALK", "JAMTALK", "DEMO.CHARSETS", "DEMO.RUSSIAN", "DEMO.TALK"]
        for user, password, codec in READERS:
            c = self.client(user, password)
            for group in groups:
                status = c.cmd("GROUP " + group)
                self.assertTrue(status.startswith("211 "), status)
                _, count, first, last = status.split()[:4]
                self.assertTrue(c.cmd("XOVER %s-%s" % (first, last)).startswith("224"))
                over = {int(l.split(b"\t")[0]): l.split(b"\t") for l in c.block_bytes()}
                self.assertEqual(len(over), int(count))
                for number, fields in over.items():
                    with self.subTest(user=user, group=group, article=number):
                        text = self.check_article(c, number, fields, codec)
                        if group == "DEMO.CHARSETS" and number in CHARSET_MESSAGES:
                            self.check_charset_message(c, number, text, codec)

    def check_charset_message(self, c, number, text, codec):
        subject, lines = CHARSET_MESSAGES[number]
        self.assertTrue(c.cmd("HEAD %d" % number).startswith("221"))
        head = email.message_from_bytes(b"".join(l + b"\r\n" for l in c.block_bytes()) + b"\r\n",
                                        policy=email.policy.default)
        got_subject = str(head["Subject"])
        if codec == "utf_8":
            self.assertEqual(got_subject, subject)
            self.assertEqual(text[:2], lines)
            return
        # Another charset: every Cyrillic letter arrives, what the charset
        # lacks is a close ASCII form or "?", never a stray byte.
        for want, got in ((subject, got_subject), (lines[0], text[0]), (lines[1], text[1])):
            self.assertEqual([ch for ch in got if "\u0400" <= ch <= "\u04ff"],
                             [ch for ch in want if "\u0400" <= ch <= "\u04ff"])
            self.assertTrue(all(ch < "\u0080" or "\u0400" <= ch <= "\u04ff" or ch.encode(codec, "strict")
                                for ch in got))
        self.assertTrue(text[1].startswith("Caf") if number == 2 else text[1] == lines[1])

    def check_article(self, c, number, fields, codec):
        self.assertTrue(c.cmd("ARTICLE %d" % number).startswith("220 "))
        lines = c.block_bytes()
        raw = b"".join(l + b"\r\n" for l in lines)
        for l in lines:
            self.assertLessEqual(len(l), 998, l[:60])
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual(msg.defects, [])
        for name, value in msg.items():
            self.assertEqual(getattr(value, "defects", ()), (), (name, value))
        # A date with its zone.
        self.assertIsNotNone(msg["Date"].datetime.tzinfo)
        # Lines, :lines and the body agree; :bytes is the article's size.
        body_lines = len(lines) - lines.index(b"") - 1
        self.assertEqual(int(msg["Lines"]), body_lines)
        self.assertEqual(int(fields[7]), body_lines)
        self.assertEqual(int(fields[6]), len(raw))
        # The overview's Xref, Date and References are the article's.
        self.assertEqual(fields[8].decode(), "Xref: " + str(msg["Xref"]))
        self.assertEqual(fields[3].decode(), str(msg["Date"]))
        self.assertEqual(fields[5].decode(), str(msg.get("References", "")))
        # The charset named is the reader's, and the text decodes in it.
        self.assertEqual(msg.get_content_charset(),
                         {"koi8_r": "koi8-r", "cp1251": "windows-1251", "utf_8": "utf-8", "cp866": "ibm866"}[codec])
        self.assertEqual(msg.get_param("format"), "flowed")
        text = msg.get_content()
        self.assertIsInstance(text, str)
        return unflow(text.rstrip("\r\n"))

    def test_line_breaks_in_ftn_fields_start_no_header(self):
        c = self.client()
        c.cmd("GROUP HOSTILE")
        for command in ("HEAD 1", "ARTICLE 1"):
            with self.subTest(command=command):
                self.assertTrue(c.cmd(command).startswith("22"))
                lines = c.block_bytes()
                head = lines[:lines.index(b"")] if b"" in lines else lines
                names = [l.split(b":")[0] for l in head if not l.startswith((b" ", b"\t"))]
                self.assertNotIn(b"Control", names)
                self.assertEqual(names.count(b"From"), 1)
                self.assertIn(b"Subject: A  Control: c  ", head)
        self.assertTrue(c.cmd("XOVER 1").startswith("224"))
        fields = c.block_bytes()[0].split(b"\t")
        self.assertEqual(fields[1], b"A  Control: c  ")

    def test_default_charset_key(self):
        # Readers who do not log in get NNTPDefaultCharset; a charset the
        # gateway cannot serve stops the start with the reason.
        with CorvaneNode({"NNTPDefaultCharset": "UTF-8", "DefaultGroups": "A"}, start=False) as node:
            node.write("areas.cfg", "EchoArea TALK bases/talk -$ -$gA\n")
            os.makedirs(node.path("bases"))
            for ext in ("sqd", "sqi"):
                shutil.copy(os.path.join(FIXTURES, "bases", "talk." + ext), node.path("bases"))
            node.start()
            c = Raw(node)
            c.cmd("GROUP TALK")
            self.assertTrue(c.cmd("HEAD 6").startswith("221"))
            head = b"\n".join(c.block_bytes())
            self.assertIn(b"charset=utf-8;", head)
            self.assertIn(b"=?utf-8?Q?", head)
            c.close()
        with CorvaneNode({"NNTPDefaultCharset": "iso-8859-7"}, start=False) as node:
            node.start(wait=False)
            self.assertNotEqual(node.wait_exit(), 0)
            self.assertIn("NNTPDefaultCharset", node.stderr + node.read("brel_debug.log"))

    def test_long_paragraph_reads_whole(self):
        s = nntplib.NNTP("127.0.0.1", self.node.ports["nntp"], readermode=False, timeout=WAIT_LIMIT)
        self.addCleanup(s.quit)
        s.group("DEMO.CHARSETS")
        # nntplib refuses lines over 2,048 bytes: this read is the test.
        _, info = s.article(1)
        raw = b"".join(l + b"\r\n" for l in info.lines)
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertIn(long_paragraph(), unflow(msg.get_content().rstrip("\r\n")))
        self.assertTrue(all(len(l) <= 79 for l in msg.get_content().replace("\r\n", "\n").split("\n")))

    def test_tin_session_order_twice(self):
        # tin: NEWGROUPS, LIST, GROUP, POST; every reply in step, twice.
        for round_ in range(2):
            with self.subTest(round=round_):
                c = self.client()
                self.assertEqual(c.cmd("MODE READER"), "200 Hello, you can post")
                self.assertEqual(c.cmd("NEWGROUPS 990101 000000 GMT"), "231 List of new newsgroups follows")
                c.block_bytes()
                self.assertEqual(c.cmd("LIST"), "215 information follows")
                c.block_bytes()
                self.assertTrue(c.cmd("GROUP TALK").startswith("211 "))
                self.assertEqual(c.cmd("POST"), "340 Continue posting")
                c.sock.sendall(b"From: Tin User <tin@example.org>\r\nNewsgroups: TALK\r\n"
                               b"Subject: round %d\r\n\r\nHello.\r\n.\r\n" % round_)
                self.assertEqual(c.line(), "240 Article posted successfully")
                self.assertEqual(c.cmd("DATE")[:4], "111 ")

    def test_list_variants(self):
        c = self.client()
        cases = [
            ("LIST", "215", [b"DEMO.CHARSETS", b"DEMO.RUSSIAN", b"DEMO.TALK", b"HOSTILE", b"JAMTALK", b"TALK"]),
            ("LIST ACTIVE T*", "215", [b"TALK"]),
            ("LIST COUNTS T*", "215", [b"TALK"]),
            ("LIST ACTIVE.TIMES T*", "215", [b"TALK"]),
            ("LIST NEWSGROUPS T*", "215", [b"TALK"]),
            ("LIST OVERVIEW.FMT", "215", [b"Subject:"]),
            ("LIST HEADERS", "215", [b":"]),
            ("LIST SUBSCRIPTIONS", "215", []),
            ("LIST DISTRIB.PATS", "215", []),
        ]
        for command, code, first_words in cases:
            with self.subTest(command=command):
                reply = c.cmd(command)
                self.assertEqual(reply[:3], code, reply)
                words = [l.split()[0] for l in c.block_bytes()]
                self.assertEqual(words[:len(first_words)], first_words)
        self.assertEqual(c.cmd("LIST FOO")[:3], "501")
        self.assertEqual(c.cmd("LIST MOTD")[:3], "503")
        self.assertEqual(c.cmd("LIST COUNTS TALK"), "215 information follows")
        self.assertEqual(c.block_bytes(), [b"TALK 12 1 12 y"])
        self.assertEqual(c.cmd("LIST OVERVIEW.FMT"), "215 Information follows")
        self.assertEqual(c.block_bytes(), [b"Subject:", b"From:", b"Date:", b"Message-ID:", b"References:",
                                           b":bytes", b":lines", b"Xref:full"])

    def test_newsgroups_are_filtered_like_active(self):
        # An anonymous reader sees neither the group nor its description; a
        # user with the group's letter sees both.
        for user, password, visible in [(None, None, False), ("Ansi User", "apass", True)]:
            with self.subTest(user=user):
                c = self.client(user, password)
                c.cmd("LIST NEWSGROUPS")
                descriptions = b"\n".join(c.block_bytes())
                c.cmd("LIST")
                active = b"\n".join(c.block_bytes())
                self.assertEqual(b"STAFF.ONLY" in descriptions, visible)
                self.assertEqual(b"ban list" in descriptions, visible)
                self.assertEqual(b"STAFF.ONLY" in active, visible)

    def test_header_commands(self):
        s = nntplib.NNTP("127.0.0.1", self.node.ports["nntp"], readermode=False, timeout=WAIT_LIMIT)
        self.addCleanup(s.quit)
        caps = s.getcapabilities()
        self.assertIn("HDR", caps)
        self.assertIn("MSGID", caps["OVER"])
        s.group("TALK")
        _, over = s.over((1, 12))
        over = dict(over)
        # HDR (nntplib's xhdr sends HDR to a version-2 server) for overview fields and others.
        _, subjects = s.xhdr("Subject", "1-3")
        self.assertEqual(subjects, [(str(n), over[n]["subject"]) for n in (1, 2, 3)])
        _, xrefs = s.xhdr("Xref", "2")
        self.assertEqual(xrefs[0][1].split()[1], "TALK:2")
        _, orgs = s.xhdr("Organization", "1-4")
        self.assertEqual(orgs, [("1", ""), ("2", ""), ("3", "Example Org, Moscow"), ("4", "")])
        mid = over[3]["message-id"]
        _, by_id = s.xhdr("From", mid)
        self.assertEqual(by_id, [("0", over[3]["from"])])
        # OVER <message-id>.
        _, one = s.over(mid)
        self.assertEqual(one[0][1]["subject"], over[3]["subject"])
        # XHDR and XPAT over a raw socket.
        c = self.client()
        c.cmd("GROUP TALK")
        self.assertEqual(c.cmd("XHDR Message-ID 3"), "221 Header follows")
        self.assertEqual(c.block_bytes(), [b"3 " + mid.encode()])
        self.assertEqual(c.cmd("XPAT Subject 1-12 Re:*"), "221 Header follows")
        self.assertEqual([int(l.split()[0]) for l in c.block_bytes()],
                         [n for n in sorted(over) if over[n]["subject"].startswith("Re:")])
        self.assertEqual(c.cmd("XHDR Lines 3"), "221 Header follows")
        self.assertEqual(c.block_bytes(), [b"3 " + over[3][":lines"].encode()])
        self.assertEqual(c.cmd("HDR Subject <no@such.id>")[:3], "430")


if __name__ == "__main__":
    unittest.main()
