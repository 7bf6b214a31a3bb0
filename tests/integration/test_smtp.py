"""SMTP: mail delivered with smtplib and raw sockets becomes netmail packets,
read back with corvane-tool pkt.

Note on addresses: smtplib runs envelope addresses through
email.utils.parseaddr, which reads "2:5020/1" as an RFC 822 group; tests that
need an FTN envelope address exactly use the raw client (RCPT TO:<2:5020/1>)
or the RFC form (Sysop@p0.f1.n5020.z2.fidonet.org).
"""
import base64
import glob
import json
import os
import smtplib
import socket
import subprocess
import unittest

from corvane_harness import CorvaneNode, TOOL, WAIT_LIMIT, LineClient

USERS = 'link 2:9999/99.7 ~"Ivan Petrov" #secret &OEM\n'


def b64(s):
    return base64.b64encode(s.encode("latin-1")).decode("ascii")


def packets(node):
    """[(header, [message, ...]), ...] of every packet in the node's PktDir,
    in name order."""
    out = []
    for path in sorted(glob.glob(node.path("out/*.pkt"))):
        p = subprocess.run([TOOL, "pkt", path], capture_output=True, timeout=60)
        objs = [json.loads(line) for line in p.stdout.decode("ascii").splitlines()]
        out.append((objs[0], objs[1:]))
    return out


def messages(node):
    return [m for _, msgs in packets(node) for m in msgs]


def kludge(msg, name):
    for k, v in msg["kludges"]:
        if k == name:
            return v
    return None


def flag_exists(node):
    return os.path.exists(node.path("out/post.flg"))


class Raw(LineClient):
    """A line-by-line SMTP client that shows the exact replies."""

    def __init__(self, node):
        super().__init__(node.connect("smtp"))
        self.greeting = self.reply()

    def reply(self):
        """All lines of one reply (continuation lines included)."""
        lines = [self.line()]
        while len(lines[-1]) > 3 and lines[-1][3] == "-":
            lines.append(self.line())
        return lines if len(lines) > 1 else lines[0]

    def send(self, data):
        self.sock.sendall(data.encode("latin-1") if isinstance(data, str) else data)

    def cmd(self, line):
        self.send(line + "\r\n")
        return self.reply()

    def closed(self):
        """True when the server has closed the connection."""
        try:
            return self.sock.recv(1) == b""
        except OSError:
            return True


class SmtpTestBase(unittest.TestCase):
    keys = {}

    def setUp(self):
        keys = {"UsersCfg": "users.cfg", "PktOrigAddress": "2:9999/99", "SMTPLogLevel": 4}
        keys.update(self.keys)
        self.node = CorvaneNode(keys, start=False)
        self.node.write("users.cfg", USERS)
        self.node.start()

    def tearDown(self):
        try:
            self.assertEqual(self.node.stop(), 0)
        finally:
            self.node.close()

    def deliver(self, rcpts, text, raw=None):
        """MAIL, RCPT for each, DATA with `text` (CR LF lines, without the
        dot line; str or bytes); returns the reply to the end of DATA."""
        c = raw or Raw(self.node)
        self.assertEqual(c.cmd("MAIL FROM:<ivan@example.com>"), "250 OK")
        for r in rcpts:
            self.assertEqual(c.cmd("RCPT TO:<%s>" % r), "250 OK")
        self.assertEqual(c.cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>")
        c.send(text + (b".\r\n" if isinstance(text, bytes) else ".\r\n"))
        reply = c.reply()
        if raw is None:
            c.cmd("QUIT")
            c.close()
        return reply


class OpenServerTest(SmtpTestBase):
    def test_session_commands_and_replies(self):
        c = Raw(self.node)
        host = c.greeting[4:]
        self.assertTrue(c.greeting.startswith("220 ") and host)
        self.assertEqual(c.cmd("MAIL FROM:<a@b>"), "250 OK")  # no HELO needed
        self.assertEqual(c.cmd("EHLO me"), ["250-%s says hello" % host, "250-SIZE 10485760",
                                            "250-8BITMIME", "250 AUTH LOGIN PLAIN"])
        self.assertEqual(c.cmd("HELO me"), "250 " + host)
        self.assertEqual(c.cmd("NOOP"), "250 OK")
        self.assertEqual(c.cmd("MAIL FROM:<a@b>"), "250 OK")
        self.assertEqual(c.cmd("MAIL FROM:<c@d>"), "503 Sender already specified")
        self.assertEqual(c.cmd("RSET"), "250 OK")
        self.assertEqual(c.cmd("MAIL FROM:<c@d>"), "250 OK")
        self.assertEqual(c.cmd("VRFY x"), "252 Cannot VRFY user, but will accept message and attempt delivery")
        self.assertTrue(c.cmd("HELP").startswith("214 "))
        self.assertEqual(c.cmd("AUTH CRAM-MD5"), "504 Unrecognized authentication type")
        self.assertEqual(c.cmd("AUTH PLAIN AGEAYg=="), "535 Unknown user")
        self.assertEqual(c.cmd("QUIT"), "221 %s Service closing transmission chanel" % host)
        self.assertTrue(c.closed())
        c.close()

    def test_two_ftn_addresses_in_to_give_two_netmails(self):
        reply = self.deliver([], "From: Ivan <ivan@example.com>\r\n"
                                 "To: Alpha <2:9999/1>, Beta <2:9999/2.3>\r\n"
                                 "Subject: two\r\n\r\nHello\r\n..dotted\r\n")
        self.assertEqual(reply, "250 OK")
        (header, msgs), = packets(self.node)
        self.assertEqual(header["orig"], "2:9999/99")
        self.assertEqual(sorted(m["to"] for m in msgs), ["Alpha", "Beta"])
        for m in msgs:
            self.assertEqual(m["body"], "To: Alpha 2:9999/1\rTo: Beta 2:9999/2.3\rHello\r.dotted")
            self.assertEqual(m["from"], "Ivan")
            self.assertEqual(m["subject"], "two")
            self.assertEqual(m["attr"], 0x0101)
            self.assertTrue(kludge(m, "MSGID:").startswith("2:9999/99 "))
        self.assertEqual(kludge(msgs[0], "TOPT"), "3")
        self.assertNotEqual(kludge(msgs[0], "MSGID:"), kludge(msgs[1], "MSGID:"))
        self.assertTrue(flag_exists(self.node))

    def test_envelope_recipients(self):
        # RCPT only
        self.assertEqual(self.deliver(["2:9999/5"], "Subject: s\r\n\r\nx\r\n"), "250 OK")
        # RCPT duplicating To
        self.assertEqual(self.deliver(["2:9999/6"], "To: Six <2:9999/6>\r\n\r\nx\r\n"), "250 OK")
        self.assertEqual(len(packets(self.node)), 2)
        self.assertEqual(sorted((m["dest_node"], m["to"]) for m in messages(self.node)),
                         [(5, ""), (6, "Six")])

    def test_internet_recipient_goes_to_the_gate(self):
        self.node.stop()
        self.node.close()
        self.node = CorvaneNode({"PktOrigAddress": "2:9999/99", "DefaultInternetGate": "2:9999/777"})
        with smtplib.SMTP("127.0.0.1", self.node.ports["smtp"], timeout=WAIT_LIMIT) as s:
            s.sendmail("ivan@example.com", ["joe@example.com"],
                       b"From: Ivan <ivan@example.com>\r\nTo: Joe <joe@example.com>\r\n"
                       b"Subject: out\r\n\r\nbody\r\n")
        m, = messages(self.node)
        self.assertEqual(m["to"], "UUCP")
        self.assertEqual((m["dest_net"], m["dest_node"]), (9999, 777))
        self.assertEqual(m["body"], "To: joe@example.com (Joe)\r\rbody")

    def test_recipients_are_bounded(self):
        c = Raw(self.node)
        c.cmd("MAIL FROM:<a@b>")
        c.send("".join("RCPT TO:<2:9999/%d>\r\n" % i for i in range(101)))
        replies = [c.reply() for _ in range(101)]
        self.assertEqual(replies[:100], ["250 OK"] * 100)
        self.assertEqual(replies[100], "550 Invalid address")
        self.assertEqual(c.cmd("RSET"), "250 OK")
        self.assertEqual(c.cmd("MAIL FROM:<a@b>"), "250 OK")
        self.assertEqual(c.cmd("RCPT TO:<2:9999/1>"), "250 OK")
        c.close()

    def test_default_size_limit_is_ten_mib(self):
        big = "Subject: big\r\nTo: <2:9999/1>\r\n\r\n" + ("x" * 998 + "\r\n") * 300
        self.assertEqual(self.deliver([], big), "250 OK")
        self.assertEqual(len(messages(self.node)), 1)
        huge = "Subject: huge\r\nTo: <2:9999/1>\r\n\r\n" + ("x" * 998 + "\r\n") * 12000
        self.assertEqual(self.deliver([], huge),
                         "552 message exceeds fixed maximum message size - 10485760 bytes")
        self.assertEqual(len(messages(self.node)), 1)

    def test_a_long_to_list_is_refused_not_multiplied(self):
        # Every recipient gets the whole text: 2,000 addresses in a small
        # mail would make a packet of thousands of copies.
        to = ", ".join("<2:9999/%d>" % i for i in range(2000))
        c = Raw(self.node)
        self.assertEqual(self.deliver([], "To: %s\r\nSubject: s\r\n\r\nbody\r\n" % to, raw=c),
                         "554 Too many recipients: 2000 (at most 100)")
        self.assertEqual(packets(self.node), [])
        # Header and envelope count together.
        to = ", ".join("<2:9999/%d>" % i for i in range(60))
        self.assertEqual(self.deliver(["2:9999/%d" % i for i in range(100, 141)],
                                      "To: %s\r\n\r\nbody\r\n" % to, raw=c),
                         "554 Too many recipients: 101 (at most 100)")
        self.assertEqual(packets(self.node), [])
        # The "To:" lines stand once at the top of each netmail.
        to = ", ".join("A%d <2:9999/%d>" % (i, i) for i in range(1, 4))
        self.assertEqual(self.deliver([], "To: %s\r\n\r\nbody\r\n" % to, raw=c), "250 OK")
        c.close()
        msgs = messages(self.node)
        self.assertEqual(len(msgs), 3)
        for m in msgs:
            self.assertEqual(m["body"], "To: A1 2:9999/1\rTo: A2 2:9999/2\rTo: A3 2:9999/3\rbody")

    def test_nul_bytes_never_forge_a_second_message(self):
        forged = (b"\0\x02\0" + b"\0" * 12 + b"\0" * 20 + b"All\0Forged Sender\0forged\0text\0")
        mail = (b"To: <2:9999/1>\r\nSubject: " + b"s" * 60 + forged + b"\r\nX-Mailer: m" + forged +
                b"\r\nX-Other: o" + forged + b"\r\n\r\nbody" + forged + b"\r\n")
        c = Raw(self.node)
        self.assertEqual(self.deliver([], mail, raw=c), "250 OK")
        c.close()
        msgs = messages(self.node)
        self.assertEqual(len(msgs), 1)
        self.assertNotEqual(msgs[0]["from"], "Forged Sender")


class StoreFailureTest(SmtpTestBase):
    keys = {"PktDir": "missing", "PostFlag": "out/post.flg"}

    def test_unwritable_pktdir_answers_451_and_the_session_goes_on(self):
        c = Raw(self.node)
        self.assertEqual(self.deliver(["2:9999/1"], "Subject: s\r\n\r\nx\r\n", raw=c),
                         "451 Unable create .PKT file")
        self.assertEqual(c.cmd("NOOP"), "250 OK")
        c.close()
        self.assertFalse(os.path.exists(self.node.path("missing")))
        self.assertFalse(flag_exists(self.node))
        self.assertEqual(os.listdir(self.node.path("out")), [])


class BadHeaderTest(SmtpTestBase):
    def test_header_line_without_colon_answers_554(self):
        c = Raw(self.node)
        self.assertEqual(self.deliver(["2:9999/1"], "Subject: s\r\nno colon\r\n\r\nx\r\n", raw=c),
                         "554 Invalid Message header!")
        self.assertEqual(c.cmd("NOOP"), "250 OK")
        # the same session can still deliver
        self.assertEqual(self.deliver(["2:9999/1"], "Subject: s\r\n\r\nx\r\n", raw=c), "250 OK")
        c.close()
        self.assertEqual(len(messages(self.node)), 1)

    def test_mail_without_recipients_is_refused(self):
        self.assertEqual(self.deliver([], "Subject: s\r\n\r\nx\r\n"), "554 No valid recipients")
        self.assertEqual(packets(self.node), [])
        self.assertFalse(flag_exists(self.node))


class EmptyPostFlagTest(SmtpTestBase):
    keys = {"PostFlag": None}

    def test_no_flag_file_is_attempted(self):
        self.assertEqual(self.deliver(["2:9999/1"], "Subject: s\r\n\r\nx\r\n"), "250 OK")
        self.assertEqual(len(messages(self.node)), 1)
        self.assertEqual([os.path.basename(p) for p in glob.glob(self.node.path("out/*"))
                          if not p.endswith(".pkt")], [])
        self.assertNotIn("flag", self.node.log("smtp"))


class AuthRequiredTest(SmtpTestBase):
    keys = {"SMTPAuthRequired": True}

    def test_helo_is_refused_and_closes(self):
        c = Raw(self.node)
        self.assertEqual(c.cmd("HELO me"), "502 Extended SMTP mode (EHLO) and AUTH command required")
        self.assertTrue(c.closed())
        c.close()

    def test_mail_needs_login(self):
        c = Raw(self.node)
        self.assertEqual(c.cmd("MAIL FROM:<a@b>"), "530 Authentication required")
        c.cmd("EHLO me")
        self.assertEqual(c.cmd("MAIL FROM:<a@b>"), "530 Authentication required")
        self.assertEqual(c.cmd("RCPT TO:<2:9999/1>"), "530 Authentication required")
        self.assertEqual(c.cmd("DATA"), "530 Authentication required")
        # dialogue form, lower-case mechanism
        self.assertEqual(c.cmd("auth login"), "334 VXNlcm5hbWU6")
        self.assertEqual(c.cmd(b64("Ivan Petrov")), "334 UGFzc3dvcmQ6")
        self.assertEqual(c.cmd(b64("secret")), "235 Authentication successful")
        self.assertEqual(c.cmd("MAIL FROM:<a@b>"), "250 OK")
        c.close()

    def test_bad_logins(self):
        c = Raw(self.node)
        self.assertEqual(c.cmd("AUTH PLAIN " + b64("\0Ivan Petrov\0wrong")), "535 Unknown user")
        self.assertEqual(c.cmd("AUTH PLAIN " + b64("Sysop\0Ivan Petrov\0secret")), "535 Unknown user")
        # not base64: an empty user name, the exchange goes on
        self.assertEqual(c.cmd("AUTH LOGIN"), "334 VXNlcm5hbWU6")
        self.assertEqual(c.cmd("%%% not base64"), "334 UGFzc3dvcmQ6")
        self.assertEqual(c.cmd(b64("secret")), "535 Unknown user")
        self.assertEqual(c.cmd("AUTH LOGIN " + b64("Ivan Petrov")), "334 UGFzc3dvcmQ6")
        self.assertEqual(c.cmd(b64("wrong")), "535 Unknown user")
        self.assertEqual(c.cmd("MAIL FROM:<a@b>"), "530 Authentication required")
        c.close()
        self.assertNotIn(b64("secret"), self.node.log("smtp"))
        self.assertNotIn(b64("\0Ivan Petrov\0wrong"), self.node.log("smtp"))

    def test_smtplib_login_and_send(self):
        with smtplib.SMTP("127.0.0.1", self.node.ports["smtp"], timeout=WAIT_LIMIT) as s:
            s.ehlo()
            self.assertEqual(s.esmtp_features["auth"].split(), ["LOGIN", "PLAIN"])
            s.login("Ivan Petrov", "secret")  # smtplib prefers AUTH PLAIN
            s.sendmail("ivan@example.com", ["Sysop@p0.f1.n9999.z2.fidonet.org"],
                       b"From: Sysop <sysop@example.com>\r\nTo: Sysop <2:9999/1>\r\n"
                       b"Subject: hi\r\n\r\nHello\r\n")
        m, = messages(self.node)
        self.assertEqual((m["to"], m["dest_node"], m["orig_node"]), ("Sysop", 1, 99))
        # A logged-in user writes under his users-file name, whatever From says.
        self.assertEqual(m["from"], "Ivan Petrov")
        self.assertTrue(kludge(m, "MSGID:").startswith("2:9999/99.7 "))
        self.assertEqual(kludge(m, "FMPT"), "7")


class OptionsTest(SmtpTestBase):
    keys = {"ForceINTL": True, "RemoteRequest": "Disposition-Notification-To",
            "RemoteReadRequestFlags": "RRQ", "Address": "1:23/2", "PktOrigAddress": "1:23/2",
            "TearLine": "Corvane gate", "Origin": "Test node"}

    def test_force_intl_read_receipt_tear_origin(self):
        self.assertEqual(self.deliver(["1:23/1"], "Disposition-Notification-To: a@b\r\n"
                                                  "Subject: s\r\n\r\nx\r\n"), "250 OK")
        m, = messages(self.node)
        self.assertEqual(kludge(m, "INTL"), "1:23/1 1:23/2")
        self.assertEqual(kludge(m, "FLAGS"), "RRQ")
        self.assertEqual(m["tear"], "Corvane gate")
        self.assertEqual(m["origin"], " * Origin: Test node (1:23/2)")
        self.assertRegex(kludge(m, "Via"), r"^1:23/2 @\d{8}\.\d{6}\.UTC[+-]\d+ Corvane \S+$")


class SizeLimitTest(SmtpTestBase):
    # "Subject: s\r\nTo: <2:9999/1>\r\n\r\n" is 30 octets; body lines follow;
    # the dot line adds 3.
    keys = {"SMTPMaxMessageSize": 100}

    def test_exact_limit_and_one_more(self):
        head = "Subject: s\r\nTo: <2:9999/1>\r\n\r\n"
        body = "y" * (100 - len(head) - 3 - 2) + "\r\n"
        self.assertEqual(len(head + body) + 3, 100)
        c = Raw(self.node)
        self.assertIn("250-SIZE 100", c.cmd("EHLO me"))
        self.assertEqual(self.deliver([], head + body, raw=c), "250 OK")
        self.assertEqual(self.deliver([], head + "y" + body, raw=c),
                         "552 message exceeds fixed maximum message size - 100 bytes")
        self.assertEqual(c.cmd("NOOP"), "250 OK")
        c.close()
        self.assertEqual(len(messages(self.node)), 1)

    def test_declared_size_is_refused_at_mail(self):
        # smtplib declares SIZE= when the server announces it.
        with smtplib.SMTP("127.0.0.1", self.node.ports["smtp"], timeout=WAIT_LIMIT) as s:
            with self.assertRaises(smtplib.SMTPSenderRefused) as e:
                s.sendmail("a@b", ["Sysop@p0.f1.n9999.z2.fidonet.org"], b"Subject: s\r\n\r\n" + b"y" * 200)
            self.assertEqual(e.exception.smtp_code, 552)
        self.assertEqual(packets(self.node), [])

    def test_huge_message_is_read_and_dropped(self):
        c = Raw(self.node)
        self.assertEqual(self.deliver([], "Subject: s\r\n\r\n" + ("z" * 1000 + "\r\n") * 5000, raw=c),
                         "552 message exceeds fixed maximum message size - 100 bytes")
        self.assertEqual(c.cmd("NOOP"), "250 OK")
        c.close()
        self.assertEqual(packets(self.node), [])


class ViaOffsetTest(unittest.TestCase):
    def test_via_names_local_time_minus_utc(self):
        old = os.environ.get("TZ")
        os.environ["TZ"] = "<+03>-3"
        try:
            node = CorvaneNode({"PktOrigAddress": "2:9999/99"})
        finally:
            if old is None:
                del os.environ["TZ"]
            else:
                os.environ["TZ"] = old
        with node:
            c = Raw(node)
            c.cmd("MAIL FROM:<a@b>")
            c.cmd("RCPT TO:<2:9999/1>")
            c.cmd("DATA")
            c.send("Subject: s\r\n\r\nx\r\n.\r\n")
            self.assertEqual(c.reply(), "250 OK")
            c.close()
            m, = messages(node)
            self.assertIn(".UTC+3 Corvane ", kludge(m, "Via"))


class SerialTest(SmtpTestBase):
    def test_serials_are_unique_across_sessions(self):
        clients = [Raw(self.node) for _ in range(2)]
        for i in range(5):
            for c in clients:
                self.deliver(["2:9999/1"], "To: <2:9999/1>\r\nCc: <2:9999/2>\r\n\r\n%d\r\n" % i, raw=c)
        for c in clients:
            c.close()
        ids = [kludge(m, "MSGID:") for m in messages(self.node)]
        self.assertEqual(len(ids), 20)
        self.assertEqual(len(set(ids)), 20)


if __name__ == "__main__":
    unittest.main()
