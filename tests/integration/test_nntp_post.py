"""Posting through the news gateway: articles posted with nntplib and raw
sockets become echomail packets in PktDir, read back with corvane-tool pkt."""
import base64
import glob
import io
import json
import os
import shutil
import socket
import subprocess
import threading
import unittest
import warnings

from corvane_harness import CorvaneNode, FIXTURES, TOOL, WAIT_LIMIT, LineClient

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import nntplib

AREAS = """\
EchoArea TALK bases/talk -$ -$gA
EchoArea JAMTALK bases/jamtalk -j -$gA
EchoArea ROTALK bases/talk -$ -$gB
EchoArea SECRET bases/talk -$ -$gC
EchoArea CLOSED bases/talk -$ -$gA
"""

MASQUERADE = """\
[Group A]
distrib=fido7
[fido7.CLOSED]
deny=Ivan Petrov, Somebody Else
"""

USERS = """\
link 2:9999/99.7 ~"Ivan Petrov" #secret $ABC &OEM
link 2:9999/99.8 ~"Koi User" #kpass $A
"""

def make_node(**keys):
    conf = {"NNTPLogLevel": 4, "UsersCfg": "users.cfg", "DefaultGroups": "AB", "DefaultROGroups": "B",
            "AreasMasquerade": "masq.ini", "NeedSeenBy": True, "Origin": "Corvane test node",
            "PktOrigAddress": "2:9999/99"}
    conf.update(keys)
    node = CorvaneNode(conf, start=False)
    node.write("areas.cfg", AREAS)
    node.write("masq.ini", MASQUERADE)
    node.write("users.cfg", USERS)
    os.makedirs(node.path("bases"), exist_ok=True)
    for name in os.listdir(os.path.join(FIXTURES, "bases")):
        if name.startswith(("talk.", "jamtalk.")):
            shutil.copy(os.path.join(FIXTURES, "bases", name), node.path("bases"))
    return node


def packets(node):
    out = []
    for path in sorted(glob.glob(node.path("out/*.pkt"))):
        p = subprocess.run([TOOL, "pkt", path], capture_output=True, timeout=60)
        objs = [json.loads(line) for line in p.stdout.decode("ascii").splitlines()]
        out.append((objs[0], objs[1:]))
    return out


def kludge(msg, name):
    for k, v in msg["kludges"]:
        if k.rstrip(":").upper() == name.rstrip(":").upper():
            return v
    return None


def kludge_names(msg):
    return [k for k, _ in msg["kludges"]]


def article(headers, body="Hello, world.\r\n"):
    return "".join("%s: %s\r\n" % h for h in headers) + "\r\n" + body


class Raw(LineClient):
    """A line client that shows exact replies."""

    def __init__(self, node):
        super().__init__(node.connect("nntp"))
        self.greeting = self.line()

    def login(self, user, password):
        self.cmd("AUTHINFO USER " + user)
        return self.cmd("AUTHINFO PASS " + password)

    def post(self, text):
        r = self.cmd("POST")
        if not r.startswith("340"):
            return r
        stuffed = "".join(("." + l if l.startswith(".") else l) + "\r\n" for l in text.split("\r\n")[:-1])
        self.sock.sendall(stuffed.encode("latin-1") + b".\r\n")
        return self.line()


class PostTest(unittest.TestCase):
    def setUp(self):
        self.node = make_node()
        self.node.start()

    def tearDown(self):
        self.node.close()

    def nntp(self):
        return nntplib.NNTP("127.0.0.1", self.node.ports["nntp"], timeout=WAIT_LIMIT)

    def only_message(self):
        pk = packets(self.node)
        self.assertEqual(len(pk), 1)
        self.assertEqual(len(pk[0][1]), 1)
        return pk[0][1][0]

    def test_one_newsgroup_gives_one_packet_with_every_part(self):
        # nntplib doubles leading dots; the server must take them off again.
        body = "First line\r\n.starts with a dot\r\n.\r\n--- quoted tear\r\n * Origin: quoted (1:2/3)\r\nlast\r\n"
        text = article([("From", "Ivan Petrov <ivan@example.org>"), ("To", "Sergey Sidorov <2:5020/1043>"),
                        ("Newsgroups", "fido7.TALK"), ("Subject", "Hello FTN"),
                        ("Message-ID", "<abc@example.org>"), ("Organization", "Home"),
                        ("References", "<4f3a2b1c@p7.f1042.n5020.z2.ftn>"),
                        ("X-Newsreader", "Test Reader 1.0"), ("MIME-Version", "1.0"),
                        ("Content-Type", "text/plain; charset=koi8-r")], body)
        with self.nntp() as s:
            s.login("Ivan Petrov", "secret")
            resp = s.post(io.BytesIO(text.encode("latin-1")))
            self.assertTrue(resp.startswith("240"), resp)
        header, msgs = packets(self.node)[0]
        self.assertEqual((header["orig"], header["dest"]), ("2:9999/99", "2:9999/99"))
        m = msgs[0]
        self.assertEqual(len(msgs), 1)
        self.assertEqual((m["from"], m["to"], m["subject"]), ("Ivan Petrov", "Sergey Sidorov", "Hello FTN"))
        self.assertEqual(kludge_names(m)[:4], ["AREA:", "MSGID:", "PID:", "NNTP-Posting-Host:"])
        self.assertEqual(kludge(m, "AREA:"), "TALK")
        addr, serial = kludge(m, "MSGID:").split(" ")
        self.assertEqual(addr, "2:9999/99.7")
        self.assertRegex(serial, r"^[0-9a-f]{8}$")
        self.assertEqual(kludge(m, "REPLY:"), "2:5020/1042.7 4f3a2b1c")
        self.assertTrue(kludge(m, "PID:").startswith("Corvane ") and kludge(m, "PID:").endswith("Free"))
        self.assertTrue(kludge(m, "NNTP-Posting-Host:"))
        self.assertEqual(kludge(m, "RFC-Organization:"), "Home")
        self.assertEqual(kludge(m, "RFC-Message-ID:"), "<abc@example.org>")
        self.assertEqual(kludge(m, "RFC-MIME-Version:"), "1.0")
        self.assertIsNone(kludge(m, "RFC-Newsgroups:"))
        self.assertIsNone(kludge(m, "RFC-Subject:"))
        # Un-stuffed, no terminator, quoted tech lines defused.
        self.assertEqual(m["body"].split("\r"),
                         ["First line", ".starts with a dot", ".", "-+- quoted tear", " + Origin: quoted (1:2/3)", "last"])
        self.assertEqual(m["tear"], "Test Reader 1.0")
        self.assertEqual(m["origin"], " * Origin: Corvane test node (2:9999/99.7)")
        self.assertEqual(kludge(m, "SEEN-BY:"), "9999/99")
        self.assertTrue(os.path.exists(self.node.path("out/post.flg")))
        self.assertEqual(glob.glob(self.node.path("out/*.tmp")), [])

    def test_two_newsgroups_one_packet_same_msgid(self):
        text = article([("From", "a@example.org"), ("Newsgroups", "fido7.TALK, fido7.JAMTALK"), ("Subject", "x")])
        with self.nntp() as s:
            s.post(io.BytesIO(text.encode()))
        pk = packets(self.node)
        self.assertEqual(len(pk), 1)
        msgs = pk[0][1]
        self.assertEqual([kludge(m, "AREA:") for m in msgs], ["TALK", "JAMTALK"])
        self.assertEqual(kludge(msgs[0], "MSGID:"), kludge(msgs[1], "MSGID:"))

    def test_refusals_answer_440_and_write_nothing(self):
        cases = [("unknown", "fido7.NOSUCH", None), ("read-only", "ROTALK", None),
                 ("not readable", "SECRET", None), ("masquerade deny", "fido7.CLOSED", ("Ivan Petrov", "secret")),
                 ("no newsgroups header", None, None)]
        for what, group, login in cases:
            with self.subTest(what):
                c = Raw(self.node)
                if login:
                    self.assertTrue(c.login(*login).startswith("281"))
                heads = [("From", "a@example.org"), ("Subject", "x")]
                if group:
                    heads.append(("Newsgroups", group))
                self.assertEqual(c.post(article(heads)), "440 Posting not allowed")
                self.assertTrue(c.cmd("DATE").startswith("111"))
                c.close()
        self.assertEqual(os.listdir(self.node.path("out")), [])

    def test_from_handling(self):
        # Anonymous, Internet From: gate REPLYTO, REPLYADDR, server's address.
        c = Raw(self.node)
        self.assertTrue(c.post(article([("From", '"Web Person" <web@example.org>'), ("Newsgroups", "fido7.TALK"),
                                        ("Subject", "anon")])).startswith("240"))
        # Anonymous, FTN From: only a reply address; the origin stays the node's.
        self.assertTrue(c.post(article([("From", "Real Sysop <2:5020/77.0>"), ("Newsgroups", "fido7.TALK"),
                                        ("Subject", "ftn")])).startswith("240"))
        # Authenticated: the user's address and users-file name whatever the From says.
        self.assertTrue(c.login("ivan petrov", "secret").startswith("281"))
        self.assertTrue(c.post(article([("From", "Somebody <2:5020/77>"), ("Newsgroups", "fido7.TALK"),
                                        ("Subject", "auth")])).startswith("240"))
        c.close()
        msgs = sorted((m for _, ms in packets(self.node) for m in ms), key=lambda m: m["subject"])
        anon, auth, ftn = msgs
        self.assertEqual(kludge(anon, "REPLYTO"), "2:9999/99 UUCP")
        self.assertEqual(kludge(anon, "REPLYADDR"), "web@example.org (Web Person)")
        self.assertEqual(anon["from"], "Web Person")
        self.assertTrue(kludge(anon, "MSGID").startswith("2:9999/99 "))
        self.assertTrue(anon["origin"].endswith("(2:9999/99)"))
        self.assertEqual(ftn["from"], "Real Sysop")
        self.assertEqual(kludge(ftn, "REPLYTO"), "2:9999/99 UUCP")
        self.assertIn("f77.n5020.z2", kludge(ftn, "REPLYADDR"))
        self.assertTrue(ftn["origin"].endswith("(2:9999/99)"))
        self.assertTrue(kludge(ftn, "MSGID").startswith("2:9999/99 "))
        self.assertEqual((ftn["orig_net"], ftn["orig_node"]), (9999, 99))
        self.assertTrue(kludge(auth, "MSGID").startswith("2:9999/99.7 "))
        self.assertTrue(auth["origin"].endswith("(2:9999/99.7)"))
        self.assertEqual(auth["from"], "Ivan Petrov")

    def test_comment_to_and_long_koi8_subject(self):
        subj_koi = ("\xf0\xd2\xc9\xd7\xc5\xd4 " * 15).strip()  # "Привет" x15 in KOI8-R, 104 bytes
        word = "=?koi8-r?B?" + base64.b64encode(subj_koi.encode("latin-1")).decode() + "?="
        c = Raw(self.node)
        self.assertTrue(c.post(article([("From", "a@example.org"), ("Newsgroups", "fido7.TALK"),
                                        ("X-Comment-To", "Sergey Sidorov"), ("Subject", word)],
                                       "\xf4\xc5\xcb\xd3\xd4\r\n")).startswith("240"))
        c.close()
        m = self.only_message()
        self.assertEqual(m["to"], "Sergey Sidorov")
        cp866 = ("\x8f\xe0\xa8\xa2\xa5\xe2 " * 15).strip()
        self.assertEqual(m["subject"], cp866[:71])
        self.assertEqual(m["body"].split("\r"), ["Subject: " + cp866, "", "\x92\xa5\xaa\xe1\xe2"])

    def test_failing_post_answers_441_and_the_session_goes_on(self):
        c = Raw(self.node)
        r = c.post("From: a@example.org\r\nNewsgroups: fido7.TALK\r\nno colon here\r\n\r\nbody\r\n")
        self.assertEqual(r, "441 Posting Failed. Invalid Message header!")
        self.assertTrue(c.cmd("DATE").startswith("111"))
        self.assertEqual(os.listdir(self.node.path("out")), [])
        # PktDir gone: refused with the reason, no flag.
        shutil.rmtree(self.node.path("out"))
        r = c.post(article([("From", "a@example.org"), ("Newsgroups", "fido7.TALK"), ("Subject", "x")]))
        self.assertTrue(r.startswith("441 Posting Failed. "), r)
        self.assertFalse(os.path.exists(self.node.path("out")))
        os.makedirs(self.node.path("out"))
        r = c.post(article([("From", "a@example.org"), ("Newsgroups", "fido7.TALK"), ("Subject", "x")]))
        self.assertTrue(r.startswith("240"), r)
        c.close()
        self.assertEqual(len(packets(self.node)), 1)

    def test_nul_bytes_never_forge_a_second_message(self):
        # A NUL would end the packed message early; what follows it would be
        # read by the tosser as a message of its own.
        forged = "\0\x02\0" + "\0" * 32 + "All\0Forged Sender\0forged\0text\0"
        c = Raw(self.node)
        r = c.post(article([("From", "a@example.org"), ("Newsgroups", "fido7.TALK"), ("Subject", "s" * 80 + forged),
                            ("X-FTN-Origin", "o" + forged), ("X-Newsreader", "n" + forged), ("X-Other", forged)],
                           "body" + forged + "\r\n"))
        self.assertTrue(r.startswith("240"), r)
        c.close()
        m = self.only_message()
        self.assertEqual(m["from"], "a")
        self.assertNotIn("\0", m["body"])

    def test_newsgroups_are_deduplicated_and_capped(self):
        c = Raw(self.node)
        groups = ", ".join(["fido7.TALK", "FIDO7.talk"] * 50)
        self.assertTrue(c.post(article([("From", "a@example.org"), ("Newsgroups", groups),
                                        ("Subject", "x")])).startswith("240"))
        self.only_message()
        many = ", ".join("fido7.G%d" % i for i in range(21))
        self.assertEqual(c.post(article([("From", "a@example.org"), ("Newsgroups", many), ("Subject", "x")])),
                         "441 Posting Failed. More than 20 newsgroups")
        self.assertTrue(c.cmd("DATE").startswith("111"))
        c.close()
        self.assertEqual(len(packets(self.node)), 1)

    def test_twenty_connections_at_once(self):
        n = 20
        barrier = threading.Barrier(n)
        results = [None] * n
        seen_partial = []
        stop = threading.Event()

        def watch():
            # Every .pkt name that ever shows must be a whole packet.
            while not stop.is_set():
                for path in glob.glob(self.node.path("out/*.pkt")):
                    try:
                        with open(path, "rb") as f:
                            data = f.read()
                    except FileNotFoundError:
                        continue
                    if len(data) < 60 or not data.endswith(b"\0\0"):
                        seen_partial.append(path)

        def client(i):
            c = Raw(self.node)
            barrier.wait(WAIT_LIMIT)
            results[i] = c.post(article([("From", "u%d@example.org" % i), ("Newsgroups", "fido7.TALK"),
                                         ("Subject", "concurrent %d" % i)], "line\r\n" * 200))
            c.close()

        w = threading.Thread(target=watch)
        w.start()
        threads = [threading.Thread(target=client, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(WAIT_LIMIT)
        stop.set()
        w.join()
        self.assertEqual([r[:3] for r in results], ["240"] * n)
        msgs = [m for _, ms in packets(self.node) for m in ms]
        self.assertEqual(len(packets(self.node)), n)
        self.assertEqual(len({kludge(m, "MSGID") for m in msgs}), n)
        self.assertEqual(seen_partial, [])


class PostingListTest(unittest.TestCase):
    """The masquerade file's access= list names who may post; only a
    successful login's name counts, and nobody logged in is in no list."""

    def test_only_a_listed_successful_login_posts(self):
        node = make_node()
        node.write("masq.ini", "[Group A]\ndistrib=fido7\n[fido7.CLOSED]\naccess=Ivan Petrov\n")
        node.write("users.cfg", USERS + 'link 2:9999/99.9 ~"No Password"\n')
        node.start()
        try:
            cases = [
                ("anonymous", None, "440"),
                ("failed password of a listed user", ("Ivan Petrov", "wrong", "502"), "440"),
                ("another user", ("Koi User", "kpass", "281"), "440"),
                ("entry without password", ("No Password", "", "502"), "440"),
                ("listed user", ("Ivan Petrov", "secret", "281"), "240"),
            ]
            for what, login, reply in cases:
                with self.subTest(what):
                    c = Raw(node)
                    if login:
                        c.cmd("AUTHINFO USER " + login[0])
                        self.assertEqual(c.cmd(("AUTHINFO PASS " + login[1]).rstrip())[:3], login[2])
                    r = c.post(article([("From", "a@example.org"), ("Newsgroups", "fido7.CLOSED"),
                                        ("Subject", what)]))
                    self.assertEqual(r[:3], reply, r)
                    c.close()
            self.assertEqual([m["subject"] for _, ms in packets(node) for m in ms], ["listed user"])
        finally:
            node.close()


class PostOptionsTest(unittest.TestCase):
    def test_plain_fido_keeps_only_mime_kludges(self):
        with make_node(PlainFido=True) as node:
            node.start()
            c = Raw(node)
            c.post(article([("From", "a@example.org"), ("Newsgroups", "fido7.TALK"), ("Subject", "p"),
                            ("Organization", "Org"), ("References", "<1a2b3c4d@p0.f4441.n5020.z2.ftn>"),
                            ("MIME-Version", "1.0")]))
            c.close()
            m = packets(node)[0][1][0]
            rfc = [k for k in kludge_names(m) if k.startswith("RFC-")]
            self.assertEqual(rfc, ["RFC-MIME-Version:"])
            self.assertEqual(kludge(m, "REPLY"), "2:5020/4441 1a2b3c4d")

    def test_try_found_to_names_the_author_of_the_message_replied_to(self):
        with make_node(NNTPTryFoundTo=True, Origin=None, NeedSeenBy=None) as node:
            node.start()
            with nntplib.NNTP("127.0.0.1", node.ports["nntp"], timeout=WAIT_LIMIT) as s:
                s.group("fido7.TALK")
                _, info = s.head(6)
                mid = [l for l in info.lines if l.lower().startswith(b"message-id:")][0].split(b":", 1)[1].strip()
            c = Raw(node)
            c.post(article([("From", "a@example.org"), ("Newsgroups", "fido7.TALK"), ("Subject", "Re: x"),
                            ("References", mid.decode())]))
            c.close()
            m = packets(node)[0][1][0]
            self.assertEqual(kludge(m, "REPLY"), "2:5020/1042.7 4f3a2b2d")
            # The author's name as the base holds it (code page 866).
            self.assertEqual(m["to"], "\x88\xa2\xa0\xad \x8f\xa5\xe2\xe0\xae\xa2")
            self.assertEqual(m["origin"], " * Origin: Default Corvane Origin (2:9999/99)")
            self.assertIsNone(kludge(m, "SEEN-BY"))


if __name__ == "__main__":
    unittest.main()
