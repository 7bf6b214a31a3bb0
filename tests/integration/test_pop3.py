"""The POP3 mail drop driven by Python's poplib against the fixture netmail
folder: logins, every command with its reply text, the lock of a mail drop,
the rendered messages, whose messages a user sees, and what QUIT does."""

import binascii
import email
import email.policy
import glob
import os
import poplib
import shutil
import socket
import struct
import unittest

from corvane_harness import FIXTURES, CorvaneNode, poll_until, read_until_closed

# Fixture messages (1.msg .. 6.msg), all to 2:5020/1042 or its point 7:
#   1 Sysop, 2 Ivan Petrov, 3 Sysop (private+hold), 4 Ivan Petrov (file
#   attach), 5 Sysop (from John Smith, zone 1), 6 Ivan Petrov (a reply).
USERS = (
    "link 2:5020/1042 ~Sysop #syspw\n"
    "link 2:5020/1042.7 ~\"Ivan Petrov\" #ivanpw &OEM\n"
    "link  ~\"BBS User\" #bbspw\n"
    "link 2:5020/1042.7 ~\"Utf User\" #utfpw &utf-8\n"
)
ATTACH = bytes(range(256)) * 3 + b"tail"


def make_msg(to, text, dest_net=5020, dest_node=1042, attr=0x0001, frm="Tester", subj="Test"):
    """A stored *.MSG message: the 190-byte header, then the text and a NUL."""
    def field(s, width):
        s = s.encode("latin-1")[:width - 1]
        return s + b"\0" * (width - len(s))
    header = (field(frm, 36) + field(to, 36) + field(subj, 72) + field("07 Aug 24  10:00:00", 20) +
              struct.pack("<13H", 0, dest_node, 1, 0, 1, dest_net, 2, 2, 0, 0, 0, attr, 0))
    assert len(header) == 190
    return header + text.encode("latin-1") + b"\0"


class Pop3Node(CorvaneNode):
    """A node whose netmail folder holds the fixture messages."""

    def __init__(self, keys=None):
        all_keys = {"Address": "2:5020/1042", "UsersCfg": "users.cfg", "POP3LogLevel": 3,
                    "POP3AttachFolder": "files"}
        all_keys.update(keys or {})
        super().__init__(all_keys, start=False)
        self.write("users.cfg", USERS)
        for f in sorted(glob.glob(os.path.join(FIXTURES, "netmail", "*.msg"))):
            shutil.copyfile(f, self.path("netmail/" + os.path.basename(f)))
            os.chmod(self.path("netmail/" + os.path.basename(f)), 0o644)
        # Message 4 attaches a file: point its subject at one in the node.
        self.attach(self.write("files/nodelist.zip", ATTACH))
        self.start()

    def attach(self, subject):
        """Makes message 4 (Ivan's second) attach the file `subject` names."""
        with open(self.path("netmail/4.msg"), "r+b") as f:
            f.seek(72)
            f.write(subject.encode() + b"\0" * (72 - len(subject)))

    def pop(self, user=None, password=None):
        p = poplib.POP3("127.0.0.1", self.ports["pop3"], timeout=60)
        if user is not None:
            p.user(user)
            p.pass_(password)
        return p

    def mail(self):
        return sorted(os.listdir(self.path("netmail")))

    def uids(self, user, password):
        p = self.pop(user, password)
        uids = [line.split()[1].decode() for line in p.uidl()[1]]
        p.quit()
        return uids


def header(lines, name):
    for line in lines:
        if line.lower().startswith(name.lower().encode() + b": "):
            return line[len(name) + 2:].decode("latin-1")
    return None


class Pop3Case(unittest.TestCase):
    def assertErr(self, reply, func, *args):
        """func(*args) gets exactly this -ERR reply."""
        with self.assertRaises(poplib.error_proto) as cm:
            func(*args)
        self.assertEqual(cm.exception.args[0], reply.encode())


class CommandsTest(Pop3Case):
    @classmethod
    def setUpClass(cls):
        cls.node = Pop3Node()

    @classmethod
    def tearDownClass(cls):
        cls.node.__exit__(None, None, None)

    def test_login(self):
        p = self.node.pop()
        self.assertEqual(p.getwelcome(), b"+OK POP3 Server ready")
        self.assertEqual(p.user("Sysop"), b"+OK Mailbox SYSOP was founded")
        self.assertErr("-ERR Invalid password", p.pass_, "SYSPW")
        # USER accepts every name; the check is at PASS.
        self.assertEqual(p.user("Nobody"), b"+OK Mailbox NOBODY was founded")
        self.assertErr("-ERR Invalid password", p.pass_, "x")
        p.user("Sysop")
        self.assertEqual(p.pass_("syspw"), b"+OK Maildrop locked and ready")
        self.assertEqual(p.quit(), b"+OK Pellam POP3 Server signing off")
        # A user without an address in the users file gets the system's.
        p = self.node.pop("BBS User", "bbspw")
        self.assertEqual(p.stat()[0], 3)
        p.quit()

    def test_listings_and_sizes(self):
        p = self.node.pop("Sysop", "syspw")
        count, total = p.stat()
        self.assertEqual(count, 3)
        resp, lines, _ = p.list()
        self.assertEqual(resp, b"+OK 3 messages (%d octets)" % total)
        sizes = [int(line.split()[1]) for line in lines]
        self.assertEqual([int(line.split()[0]) for line in lines], [1, 2, 3])
        self.assertEqual(sum(sizes), total)
        self.assertEqual(p.list(2), b"+OK 2 %d" % sizes[1])
        self.assertEqual(p._shortcmd("LIST 02"), b"+OK 02 %d" % sizes[1])
        self.assertEqual(p.uidl()[1], [b"1 1.msg", b"2 3.msg", b"3 5.msg"])
        self.assertEqual(p.uidl(3), b"+OK 3 5.msg")
        for n in (1, 2, 3):
            resp, lines, octets = p.retr(n)
            # The size listed is what RETR sends (before the dot-stuffing).
            self.assertEqual(resp, b"+OK %d octets" % sizes[n - 1])
            self.assertEqual(octets, sizes[n - 1])
        for bad in ("0", "-1", "abc", "4"):
            shown = {"abc": "0"}.get(bad, bad)
            for cmd in ("LIST", "UIDL"):
                self.assertErr("-ERR No such message: %s Only 3 messages in maildrop" % shown,
                               p._shortcmd, "%s %s" % (cmd, bad))
            for cmd in ("RETR %s", "TOP %s 1", "DELE %s"):
                self.assertErr("-ERR No such message", p._shortcmd, cmd % bad)
        self.assertEqual(p.noop(), b"+OK ")
        self.assertErr("-ERR Unknown command", p._shortcmd, "XYZZY")
        p.quit()

    def test_top(self):
        p = self.node.pop("Sysop", "syspw")
        full = p.retr(3)[1]
        head = full[:full.index(b"") + 1]
        resp, lines, _ = p.top(3, 0)
        self.assertEqual(resp, b"+OK ")
        self.assertEqual(lines, head)
        self.assertEqual(p.top(3, 1)[1], head + [b"Hello from across the ocean!"])
        self.assertEqual(p.top(3, 50)[1], full)
        p.quit()

    def test_capa(self):
        p = self.node.pop()
        self.assertEqual(p.capa(), {"USER": [], "UIDL": [], "TOP": []})
        p.quit()

    def test_second_session_of_a_user_cannot_lock(self):
        first = self.node.pop("Sysop", "syspw")
        second = self.node.pop()
        second.user("SYSOP")
        self.assertErr("-ERR Unable to lock maildrop", second.pass_, "syspw")
        self.assertEqual(second.stat(), (0, 0))
        # Another user is not held up.
        self.node.pop("Ivan Petrov", "ivanpw").quit()
        first.quit()
        second.user("Sysop")
        self.assertEqual(second.pass_("syspw"), b"+OK Maildrop locked and ready")
        second.quit()
        # A session that drops without QUIT gives the lock back too.
        s = self.node.connect("pop3")
        s.sendall(b"USER Sysop\r\nPASS syspw\r\n")
        self.node.wait_log("pop3", r"In: PASS")
        s.close()
        self.node.wait_log("pop3", r"Connection dropped")
        p = self.node.pop()
        p.user("Sysop")

        def relocked():
            try:
                p.pass_("syspw")
                return True
            except poplib.error_proto:
                return False
        poll_until(relocked, "the dropped session's lock to go")
        p.quit()


class RenderingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = Pop3Node({"NameDelimiter": None})

    @classmethod
    def tearDownClass(cls):
        cls.node.__exit__(None, None, None)

    def test_built_mailbox_and_via_lines(self):
        p = self.node.pop("Sysop", "syspw")
        lines = p.retr(3)[1]
        p.quit()
        body = lines.index(b"")
        self.assertEqual(lines[:body], [
            b'From: "John Smith" <John.Smith@p0.f456.n123.z1.fidonet.org>',
            b'To: "Sysop" <Sysop@p0.f1042.n5020.z2.fidonet.org>',
            b"Subject: Greetings from zone 1",
            b"Message-ID: <67000005@p0.f456.n123.z1.ftn>",
            b"Date: Mon, 05 Aug 2024 23:59:58 -0500",
            b"X-FTN-Date: 05 Aug 24  23:59:58",
            b"Lines: 2",
            b"X-FTN-INTL: 2:5020/1042 1:123/456",
            b"X-FTN-MSGID: 1:123/456 67000005",
            b"X-FTN-TZUTC: -0500",
            b"X-FTN-PID: Mystic 1.12",
            b"X-Comment-Path: Via 1:123/456 @20240806.045958.UTC Mystic 1.12",
            b"X-Comment-Path: Via 2:5020/52 @20240806.050102.UTC hpt/lnx 1.9.0",
            b"MIME-Version: 1.0",
            b"Content-Type: text/plain; charset=koi8-r; format=flowed; delsp=no",
            b"Content-Transfer-Encoding: 8bit",
        ])
        self.assertEqual(lines[body + 1:body + 3], [b"Hello from across the ocean!", b"--- Mystic BBS v1.12"])

    def test_replyaddr_references_and_attach(self):
        p = self.node.pop("Ivan Petrov", "ivanpw")
        first = p.retr(1)[1]
        self.assertEqual(header(first, "From"), '"Anna Smirnova" <anna@example.org>')
        self.assertEqual(header(first, "X-FTN-REPLYADDR"), "anna@example.org")
        reply = p.retr(3)[1]
        self.assertEqual(header(reply, "Message-ID"), "<67000006@p0.f1042.n5020.z2.ftn>")
        self.assertEqual(header(reply, "References"), "<67000003@p7.f1042.n5020.z2.ftn>")
        # The user reads code page 866 unchanged (&OEM).
        self.assertIn(b"\x8f\xae\xab\xe3\xe7\xa8\xab, \xe1\xaf\xa0\xe1\xa8\xa1\xae!", reply)
        attach = p.retr(2)[1]
        p.quit()
        self.assertEqual(header(attach, "Subject"), "nodelist.zip")
        self.assertEqual(header(attach, "Lines"), "1")
        # The file is a MIME part whose bytes equal it.
        msg = email.message_from_bytes(b"\r\n".join(attach) + b"\r\n", policy=email.policy.default)
        parts = [p for p in msg.iter_attachments()]
        self.assertEqual([(p.get_content_type(), p.get_filename()) for p in parts],
                         [("application/octet-stream", "nodelist.zip")])
        self.assertEqual(parts[0].get_content(), ATTACH)

    def test_every_netmail_is_valid_mime(self):
        for user, password, charset in (("Sysop", "syspw", "koi8-r"), ("Ivan Petrov", "ivanpw", "ibm866"),
                                        ("Utf User", "utfpw", "utf-8")):
            p = self.node.pop(user, password)
            count = len(p.list()[1])
            for n in range(1, count + 1):
                with self.subTest(user=user, message=n):
                    lines = p.retr(n)[1]
                    self.assertTrue(all(len(l) <= 998 for l in lines))
                    msg = email.message_from_bytes(b"\r\n".join(lines) + b"\r\n", policy=email.policy.default)
                    self.assertEqual(msg.defects, [])
                    for name, value in msg.items():
                        self.assertEqual(getattr(value, "defects", ()), (), (name, value))
                    self.assertIsNotNone(msg["Date"].datetime.tzinfo)
                    self.assertEqual(len(msg["From"].addresses), 1)
                    self.assertEqual(len(msg["To"].addresses), 1)
                    self.assertIn("@", msg["To"].addresses[0].addr_spec)
                    text = msg.get_body(("plain",))
                    self.assertEqual(text.get_content_charset(), charset)
                    self.assertIsInstance(text.get_content(), str)
            p.quit()

    def test_attach_as_uue_key(self):
        with Pop3Node({"POP3AttachAsUUE": True}) as node:
            p = node.pop("Ivan Petrov", "ivanpw")
            attach = p.retr(2)[1]
            p.quit()
        self.assertNotIn(b"multipart", b"\n".join(attach))
        begin = attach.index(b"begin 666 nodelist.zip")
        end = attach.index(b"end", begin)
        data = b"".join(binascii.a2b_uu(line) for line in attach[begin + 1:end])
        self.assertEqual(data, ATTACH)


class AttachPolicyTest(unittest.TestCase):
    """Anyone who can send netmail writes the subject that names an attached
    file: only regular files inside POP3AttachFolder, within the size cap,
    reach the client; anything else leaves one line saying why."""

    def test_files_outside_the_folder_never_reach_the_client(self):
        with Pop3Node({"POP3AttachMaxSize": 1000}) as node:
            node.write("files/big.bin", b"x" * 1001)
            os.symlink(node.path("users.cfg"), node.path("files/link.zip"))
            os.symlink("/dev/zero", node.path("files/zero.bin"))
            cases = [
                ("users.cfg", "outside the attach folders"),
                (node.path("users.cfg"), "outside the attach folders"),
                ("files\\..\\users.cfg", "outside the attach folders"),
                ("files/link.zip", "outside the attach folders"),
                ("files/zero.bin", "outside the attach folders"),
                ("/dev/zero", "outside the attach folders"),
                ("files", "outside the attach folders"),
                ("files/big.bin", "larger than 1000 bytes"),
                ("files/none.zip", "file not found"),
            ]
            for subject, why in cases:
                with self.subTest(subject=subject):
                    node.attach(subject)
                    p = node.pop("Ivan Petrov", "ivanpw")
                    lines = p.retr(2)[1]
                    p.quit()
                    self.assertNotIn(b"begin 666", b"\n".join(lines))
                    self.assertNotIn(b"#syspw", b"\n".join(lines))
                    name = subject.replace("\\", "/").split("/")[-1]
                    self.assertEqual(lines[-1], ("[File %s was not attached: %s]" % (name, why)).encode())
                    node.wait_log("pop3", r"Attach '%s' not sent: %s" % (name, why))

    def test_no_folder_configured_sends_no_attach(self):
        with Pop3Node({"POP3AttachFolder": None}) as node:
            p = node.pop("Ivan Petrov", "ivanpw")
            lines = p.retr(2)[1]
            p.quit()
            self.assertEqual(lines[-1], b"[File nodelist.zip was not attached: no attach folder is configured]")


class SelectionTest(unittest.TestCase):
    def test_hold_mask(self):
        with Pop3Node({"POP3HoldFlagsMask": 512}) as node:
            self.assertEqual(node.uids("Sysop", "syspw"), ["1.msg", "5.msg"])
            self.assertEqual(node.uids("Ivan Petrov", "ivanpw"), ["2.msg", "4.msg", "6.msg"])

    def test_bbs_mode_and_points(self):
        with Pop3Node({"POP3BBSMode": True}) as node:
            self.assertEqual(node.uids("Sysop", "syspw"), ["1.msg", "3.msg", "5.msg"])
            self.assertEqual(node.uids("sysop", "syspw"), [])
            self.assertEqual(node.uids("BBS User", "bbspw"), [])
            # A point is matched by address even in BBS mode.
            self.assertEqual(node.uids("Ivan Petrov", "ivanpw"), ["2.msg", "4.msg", "6.msg"])
            node.write("netmail/7.msg", make_msg("BBS User", "\x01MSGID: 2:5020/1042 1\rhi\r"))
            self.assertEqual(node.uids("BBS User", "bbspw"), ["7.msg"])

    def test_dot_stuffing(self):
        with Pop3Node() as node:
            text = "\x01MSGID: 2:5020/1042 2\r.hidden\r.\r..two\rend\r"
            node.write("netmail/7.msg", make_msg("Sysop", text))
            p = node.pop("Sysop", "syspw")
            size = int(p.list(4).split()[2])
            resp, lines, octets = p.retr(4)
            self.assertEqual(lines[lines.index(b"") + 1:], [b".hidden", b".", b"..two", b"end"])
            self.assertEqual(octets, size)
            p.quit()


class DeleteTest(Pop3Case):
    def quit_after_dele(self, node, user, password, numbers):
        p = node.pop(user, password)
        for n in numbers:
            self.assertEqual(p.dele(n), b"+OK Message %d deleted" % n)
        self.assertEqual(p.quit(), b"+OK Pellam POP3 Server signing off")

    def test_without_trash_the_file_is_erased(self):
        with Pop3Node() as node:
            p = node.pop("Sysop", "syspw")
            p.dele(1)
            self.assertEqual(p.rset(), b"+OK Maildrop has 3 messages")
            p.quit()
            self.assertIn("1.msg", node.mail())
            self.quit_after_dele(node, "Sysop", "syspw", [1, 3])
            self.assertEqual(node.mail(), ["2.msg", "3.msg", "4.msg", "6.msg"])

    def test_dropped_connection_deletes_nothing(self):
        with Pop3Node() as node:
            s = node.connect("pop3")
            s.sendall(b"USER Sysop\r\nPASS syspw\r\nDELE 1\r\nDELE 2\r\n")
            node.wait_log("pop3", r"In: DELE 2")
            s.shutdown(socket.SHUT_WR)
            read_until_closed(s)
            s.close()
            self.assertEqual(len(node.mail()), 6)

    def test_trash_folder(self):
        with Pop3Node({"POP3TrashFolder": "trash"}) as node:
            self.quit_after_dele(node, "Ivan Petrov", "ivanpw", [2])
            self.assertNotIn("4.msg", node.mail())
            self.assertEqual(os.listdir(node.path("trash")), ["4.msg"])

    def test_trash_folder_equal_to_mail_folder(self):
        with Pop3Node({"POP3TrashFolder": "netmail"}) as node:
            self.quit_after_dele(node, "Ivan Petrov", "ivanpw", [1])
            self.assertNotIn("2.msg", node.mail())
            self.assertEqual(os.listdir(node.path("netmail.DEL")), ["2.msg"])

    def test_vanished_message(self):
        with Pop3Node() as node:
            p = node.pop("Sysop", "syspw")
            os.remove(node.path("netmail/3.msg"))
            self.assertErr("-ERR Message cannot be read: Unable open message file 3.msg", p.retr, 2)
            self.assertEqual(p.retr(3)[0].split()[0], b"+OK")
            p.dele(2)
            self.assertEqual(p.quit(), b"+OK Pellam POP3 Server signing off")
            self.assertEqual(node.mail(), ["1.msg", "2.msg", "4.msg", "5.msg", "6.msg"])

    def test_failed_move_keeps_the_message(self):
        with Pop3Node({"POP3TrashFolder": "trash"}) as node:
            node.write("trash", "a file where the folder should be")
            self.quit_after_dele(node, "Sysop", "syspw", [2])
            self.assertIn("3.msg", node.mail())
            node.wait_log("pop3", r"Unable to move message 3\.msg to trash")


if __name__ == "__main__":
    unittest.main()
