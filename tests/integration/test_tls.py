"""TLS on the three servers, driven by Python's ssl clients against a
certificate of a test CA made for each node: the implicit-TLS ports (NNTPS,
POP3S, SMTPS), STARTTLS/STLS on the plain ports, commands pipelined behind
STARTTLS, logins refused in clear, certificate renewal without a restart, and
the start-up, handshake and time-out errors."""
import glob
import io
import os
import poplib
import re
import shutil
import signal
import smtplib
import socket
import ssl
import subprocess
import tempfile
import unittest
import warnings

from corvane_harness import (BIN, FIXTURES, TOOL, WAIT_LIMIT, CorvaneNode, LineClient, free_port, poll_until,
                             read_until_closed)

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import nntplib

AREAS = "EchoArea TALK bases/talk -$ -$gA\n"
MASQUERADE = "[Group A]\ndistrib=fido7\n"
# Sysop reads news, posts, fetches the fixture netmail and sends mail.
USERS = "link 2:5020/1042 ~Sysop #syspw $A\n"
ARTICLE = ("From: Sysop <sysop@example.org>\r\nNewsgroups: fido7.TALK\r\nSubject: over TLS\r\n"
           "\r\nHello through TLS\r\n")
MAIL = b"From: Sysop <sysop@example.org>\r\nTo: Ivan <2:5020/1042.7>\r\nSubject: tls\r\n\r\nHi\r\n"


def tls_node(keys=None, start=True):
    """A node with a certificate, the implicit-TLS ports, one news area and
    the fixture netmail."""
    conf = {"Address": "2:5020/1042", "PktOrigAddress": "2:5020/1042", "UsersCfg": "users.cfg",
            "AreasMasquerade": "masq.ini", "NNTPLogLevel": 1, "SMTPLogLevel": 1, "POP3LogLevel": 1}
    conf.update(keys or {})
    node = CorvaneNode(conf, start=False, tls=True)
    node.write("areas.cfg", AREAS)
    node.write("masq.ini", MASQUERADE)
    node.write("users.cfg", USERS)
    os.makedirs(node.path("bases"), exist_ok=True)
    for name in os.listdir(os.path.join(FIXTURES, "bases")):
        if name.startswith("talk."):
            shutil.copy(os.path.join(FIXTURES, "bases", name), node.path("bases"))
    for f in glob.glob(os.path.join(FIXTURES, "netmail", "*.msg")):
        shutil.copyfile(f, node.path("netmail/" + os.path.basename(f)))
    if start:
        node.start()
    return node


def packets(node):
    return sorted(glob.glob(node.path("out/*.pkt")))


def peer_common_name(sock):
    subject = dict(x[0] for x in sock.getpeercert()["subject"])
    return subject["commonName"]


class TlsNodeCase(unittest.TestCase):
    keys = {}

    def setUp(self):
        self.node = tls_node(self.keys)

    def tearDown(self):
        try:
            self.assertEqual(self.node.stop(), 0, self.node.stderr)
        finally:
            self.node.close()

    def nntp_work(self, s):
        """Login, GROUP, XOVER, ARTICLE and POST on an nntplib client."""
        s.login("Sysop", "syspw")
        _, count, first, last, name = s.group("fido7.TALK")
        self.assertGreater(count, 0)
        _, overviews = s.over((first, last))
        self.assertEqual(len(overviews), count)
        _, info = s.article(first)
        self.assertEqual(info.number, first)
        self.assertTrue(any(line.startswith(b"Subject:") for line in info.lines))
        before = len(packets(self.node))
        self.assertTrue(s.post(io.BytesIO(ARTICLE.encode())).startswith("240"))
        self.assertEqual(len(packets(self.node)), before + 1)


class NntpTlsTest(TlsNodeCase):
    def test_nntps_reads_and_posts(self):
        with nntplib.NNTP_SSL("localhost", self.node.ports["nntps"], ssl_context=self.node.ca.context(),
                              timeout=WAIT_LIMIT) as s:
            self.assertEqual(s.sock.version()[:5], "TLSv1")
            self.assertNotIn("STARTTLS", s.getcapabilities())
            self.nntp_work(s)
        log = self.node.wait_log("nntp", r"TLS: TLSv1\.[23] \S+\. Remote host: \[127\.0\.0\.1\]")
        self.assertNotIn("handshake failed", log)

    def test_starttls_then_capabilities_anew_and_normal_work(self):
        with nntplib.NNTP("localhost", self.node.ports["nntp"], timeout=WAIT_LIMIT) as s:
            self.assertIn("STARTTLS", s.getcapabilities())
            self.assertIn("STARTTLS", s.help()[1])
            s.starttls(self.node.ca.context())  # re-reads CAPABILITIES
            self.assertNotIn("STARTTLS", s.getcapabilities())
            self.assertNotIn("STARTTLS", s.help()[1])
            with self.assertRaisesRegex(nntplib.NNTPPermanentError, "^502"):
                s._shortcmd("STARTTLS")
            self.nntp_work(s)

    def test_starttls_after_login_is_refused(self):
        c = LineClient(self.node.connect("nntp"))
        c.line()
        self.assertTrue(c.cmd("AUTHINFO USER Sysop").startswith("381"))
        self.assertTrue(c.cmd("AUTHINFO PASS syspw").startswith("281"))
        self.assertEqual(c.cmd("STARTTLS"), "502 Command unavailable")
        self.assertTrue(c.cmd("DATE").startswith("111"))  # the session goes on in clear
        c.close()


class Pop3TlsTest(TlsNodeCase):
    def pop3_work(self, p):
        p.user("Sysop")
        p.pass_("syspw")
        count, _ = p.stat()
        self.assertGreater(count, 0)
        self.assertTrue(p.retr(1)[0].startswith(b"+OK"))
        p.dele(1)
        p.quit()
        poll_until(lambda: len(os.listdir(self.node.path("netmail"))) < self.before, "the deleted message")

    def setUp(self):
        super().setUp()
        self.before = len(os.listdir(self.node.path("netmail")))

    def test_pop3s_stat_retr_dele(self):
        p = poplib.POP3_SSL("localhost", self.node.ports["pop3s"], context=self.node.ca.context(),
                            timeout=WAIT_LIMIT)
        self.assertNotIn("STLS", p.capa())
        self.pop3_work(p)

    def test_stls_then_capa_anew_and_normal_work(self):
        p = poplib.POP3("localhost", self.node.ports["pop3"], timeout=WAIT_LIMIT)
        self.assertIn("STLS", p.capa())
        self.assertTrue(p.stls(self.node.ca.context()).startswith(b"+OK"))
        self.assertNotIn("STLS", p.capa())
        with self.assertRaisesRegex(poplib.error_proto, "not permitted when TLS active"):
            p._shortcmd("STLS")
        self.pop3_work(p)

    def test_stls_after_login_is_refused(self):
        p = poplib.POP3("localhost", self.node.ports["pop3"], timeout=WAIT_LIMIT)
        p.user("Sysop")
        p.pass_("syspw")
        self.assertNotIn("STLS", p.capa())
        with self.assertRaisesRegex(poplib.error_proto, "not permitted after login"):
            p._shortcmd("STLS")
        self.assertTrue(p.noop().startswith(b"+OK"))
        p.quit()


class SmtpTlsTest(TlsNodeCase):
    def smtp_work(self, s):
        s.login("Sysop", "syspw")
        s.sendmail("sysop@example.org", ["Ivan@p7.f1042.n5020.z2.fidonet.org"], MAIL)
        self.assertEqual(len(packets(self.node)), 1)

    def test_smtps_auth_and_data(self):
        with smtplib.SMTP_SSL("localhost", self.node.ports["smtps"], context=self.node.ca.context(),
                              timeout=WAIT_LIMIT) as s:
            s.ehlo()
            self.assertFalse(s.has_extn("starttls"))
            self.smtp_work(s)

    def test_starttls_then_ehlo_anew_and_normal_work(self):
        with smtplib.SMTP("localhost", self.node.ports["smtp"], timeout=WAIT_LIMIT) as s:
            s.ehlo()
            self.assertTrue(s.has_extn("starttls"))
            self.assertEqual(s.starttls(context=self.node.ca.context())[0], 220)
            s.ehlo()
            self.assertFalse(s.has_extn("starttls"))
            self.assertEqual(s.docmd("STARTTLS"), (503, b"TLS already active"))
            self.smtp_work(s)

    def test_starttls_refusals(self):
        with smtplib.SMTP("localhost", self.node.ports["smtp"], timeout=WAIT_LIMIT) as s:
            s.ehlo()
            self.assertEqual(s.docmd("STARTTLS", "now")[0], 501)
            s.login("Sysop", "syspw")
            self.assertEqual(s.docmd("STARTTLS"), (503, b"STARTTLS not permitted after AUTH"))


class PipelinedCommandTest(TlsNodeCase):
    # Bytes sent in clear behind STARTTLS in the same packet are thrown away:
    # after the handshake the first reply must answer the first command sent
    # inside TLS (QUIT), not the injected one.
    CASES = [
        ("nntp", "STARTTLS\r\nDATE\r\n", "382 ", "205 "),
        ("pop3", "STLS\r\nSTAT\r\n", "+OK Begin TLS", "+OK Pellam"),
        ("smtp", "STARTTLS\r\nRSET\r\n", "220 Ready to start TLS", "221 "),
    ]

    def test_injected_command_is_not_executed(self):
        for proto, sent, go_ahead, quit_reply in self.CASES:
            with self.subTest(proto):
                c = LineClient(self.node.connect(proto))
                c.line()  # greeting
                c.sock.sendall(sent.encode())
                self.assertTrue(c.line().startswith(go_ahead))
                self.assertEqual(c.buf, b"")
                c.sock = self.node.ca.context().wrap_socket(c.sock, server_hostname="localhost")
                self.assertTrue(c.cmd("QUIT").startswith(quit_reply))
                c.close()


class TlsRequiredForAuthTest(TlsNodeCase):
    keys = {"TLSRequiredForAuth": True}

    def test_plain_logins_are_refused_and_not_offered(self):
        n = LineClient(self.node.connect("nntp"))
        n.line()
        self.assertEqual(n.cmd("AUTHINFO USER Sysop"), "483 Encryption or stronger authentication required")
        self.assertEqual(n.cmd("AUTHINFO PASS syspw"), "483 Encryption or stronger authentication required")
        n.close()
        with nntplib.NNTP("localhost", self.node.ports["nntp"], timeout=WAIT_LIMIT) as s:
            self.assertEqual(s.getcapabilities()["AUTHINFO"], [])
            s.starttls(self.node.ca.context())
            self.assertEqual(s.getcapabilities()["AUTHINFO"], ["USER"])
            s.login("Sysop", "syspw")

        p = poplib.POP3("localhost", self.node.ports["pop3"], timeout=WAIT_LIMIT)
        self.assertNotIn("USER", p.capa())
        for command in ("USER Sysop", "PASS syspw", "AUTH PLAIN"):
            with self.assertRaisesRegex(poplib.error_proto, "Login only over TLS"):
                p._shortcmd(command)
        p.stls(self.node.ca.context())
        self.assertIn("USER", p.capa())
        p.user("Sysop")
        p.pass_("syspw")
        p.quit()

        with smtplib.SMTP("localhost", self.node.ports["smtp"], timeout=WAIT_LIMIT) as s:
            s.ehlo()
            with self.assertRaises(smtplib.SMTPAuthenticationError) as e:
                s.login("Sysop", "syspw")
            self.assertEqual(e.exception.smtp_code, 538)
            s.starttls(context=self.node.ca.context())
            s.login("Sysop", "syspw")
        self.assertNotIn("syspw", self.node.log("nntp") + self.node.log("pop3") + self.node.log("smtp"))

    def test_implicit_tls_logins_are_accepted(self):
        with nntplib.NNTP_SSL("localhost", self.node.ports["nntps"], ssl_context=self.node.ca.context(),
                              timeout=WAIT_LIMIT) as s:
            s.login("Sysop", "syspw")
        p = poplib.POP3_SSL("localhost", self.node.ports["pop3s"], context=self.node.ca.context(),
                            timeout=WAIT_LIMIT)
        p.user("Sysop")
        p.pass_("syspw")
        p.quit()


class CertificateRenewalTest(TlsNodeCase):
    def renew(self, cert, key):
        os.replace(key, self.node.keys["TLSKeyFile"])
        os.replace(cert, self.node.keys["TLSCertificateFile"])

    def test_changed_certificate_is_used_by_the_next_connection(self):
        first = self.node.connect("nntps")
        self.assertEqual(peer_common_name(first), "localhost")
        self.renew(*self.node.ca.issue("renewed", common_name="renewed.localhost"))
        second = self.node.connect("nntps")
        self.assertEqual(peer_common_name(second), "renewed.localhost")
        # The open connection keeps its own.
        c = LineClient(first)
        c.line()
        self.assertTrue(c.cmd("DATE").startswith("111"))
        c.close()
        second.close()

    def test_broken_renewal_keeps_the_certificate_in_use(self):
        # A certificate whose key is not the configured key: not taken.
        cert, _ = self.node.ca.issue("other")
        os.replace(cert, self.node.keys["TLSCertificateFile"])
        for _ in range(2):
            with self.node.connect("pop3s") as s:
                self.assertEqual(peer_common_name(s), "localhost")
        log = self.node.wait_log("pop3", r"TLSKeyFile: the key in .* does not match the certificate")
        self.assertEqual(log.count("the previous certificate stays in use"), 1)  # reported once


class StartTlsWithoutCertificateTest(unittest.TestCase):
    def test_no_certificate_no_tls_commands(self):
        cases = [("nntp", "CAPABILITIES", "STARTTLS", "503 Function not performed"),
                 ("pop3", "CAPA", "STLS", "-ERR Unknown command"),
                 ("smtp", "EHLO x", "STARTTLS", "500 Syntax error, command unrecognized")]
        with CorvaneNode() as node:
            for proto, listing, command, refusal in cases:
                with self.subTest(proto):
                    c = LineClient(node.connect(proto))
                    c.line()
                    c.send_line(listing)
                    text = b""
                    line = None
                    while line != b"." and not (line or b"").startswith(b"250 "):  # list ends
                        line = c.line_bytes()
                        text += line + b"\r\n"
                    self.assertNotIn(command.encode(), text)
                    self.assertEqual(c.cmd(command), refusal)
                    c.close()


class HandshakeErrorTest(unittest.TestCase):
    def test_failed_and_unfinished_handshakes_are_logged_and_dropped(self):
        with tls_node({"ThreadTimeout": 1}) as node:
            # Plain text to a TLS port.
            with socket.create_connection(("127.0.0.1", node.ports["smtps"])) as s:
                s.sendall(b"EHLO example.org\r\n")
                self.assertEqual(read_until_closed(s), b"")
            node.wait_log("smtp", r"TLS: handshake failed: .*wrong version number.*Remote host: \[127\.0\.0\.1\]")
            # A client that never starts its handshake.
            with socket.create_connection(("127.0.0.1", node.ports["nntps"])) as s:
                self.assertEqual(read_until_closed(s), b"")
            node.wait_log("nntp", r"TLS: handshake failed: time-out")
            # STARTTLS, then nothing.
            c = LineClient(node.connect("pop3"))
            c.line()
            self.assertEqual(c.cmd("STLS"), "+OK Begin TLS negotiation")
            self.assertEqual(read_until_closed(c.sock), b"")
            node.wait_log("pop3", r"TLS: handshake failed: time-out")
            # The servers go on.
            with node.connect("nntps") as s:
                self.assertTrue(s.recv(100).startswith(b"20"))

    def test_old_protocols_are_refused(self):
        with tls_node() as node:
            ctx = node.ca.context()
            ctx.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
            ctx.set_ciphers("ALL:@SECLEVEL=0")
            with socket.create_connection(("127.0.0.1", node.ports["pop3s"])) as raw:
                with self.assertRaises(ssl.SSLError):
                    ctx.wrap_socket(raw, server_hostname="localhost")
            node.wait_log("pop3", r"TLS: handshake failed: .*(unsupported protocol|version)")


class StartUpErrorTest(unittest.TestCase):
    def test_bad_certificate_settings_stop_start_up_naming_the_key(self):
        cases = [
            ("missing certificate", {"TLSCertificateFile": "nosuch.pem"}, "TLSCertificateFile: cannot read"),
            ("missing key", {"TLSKeyFile": "nosuch.key"}, "TLSKeyFile: cannot read"),
            ("key not named", {"TLSKeyFile": None}, "TLSKeyFile: no file named"),
            ("not a certificate", {"TLSCertificateFile": "areas.cfg"}, "TLSCertificateFile: no usable certificate"),
            ("key of another certificate", {"TLSKeyFile": "other.key"}, "TLSKeyFile: the key in"),
        ]
        for what, keys, message in cases:
            with self.subTest(what):
                node = tls_node(keys, start=False)
                try:
                    node.ca.issue("other")
                    node.start(wait=False)
                    self.assertEqual(node.wait_exit(), 1)
                    self.assertIn(message, node.stderr)
                    self.assertIn(message, node.debug_log())
                finally:
                    node.close()


class DemoCertificateTest(unittest.TestCase):
    SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo-certificate")

    def test_demo_node_is_served_over_tls_with_its_certificate(self):
        folder = tempfile.mkdtemp(prefix="corvane-demo-tls-")
        proc = None
        try:
            subprocess.run([TOOL, "demo", folder], check=True, stdout=subprocess.DEVNULL)
            for _ in range(2):  # a second run changes nothing
                subprocess.run([self.SCRIPT, folder], check=True)
            cfg = os.path.join(folder, "corvane.cfg")
            with open(cfg) as f:
                text = f.read()
            self.assertEqual(text.count("TLSCertificateFile"), 1)
            ports = {}
            for key in ("NNTPPort", "SMTPPort", "POP3Port", "NNTPSPort", "SMTPSPort", "POP3SPort"):
                ports[key] = free_port()
                text, n = re.subn(r"(?m)^%s\s+\d+" % key, "%s %d" % (key, ports[key]), text)
                self.assertEqual(n, 1, key)
            with open(cfg, "w") as f:
                f.write(text)
            proc = subprocess.Popen([BIN, "-c", cfg], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            ctx = ssl.create_default_context(cafile=os.path.join(folder, "demo-cert.pem"))

            def greeting():
                try:
                    with socket.create_connection(("127.0.0.1", ports["NNTPSPort"]), timeout=5) as raw:
                        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                            return s.recv(100)
                except ConnectionRefusedError:
                    return None
            self.assertTrue(poll_until(greeting, "NNTPS of the demo node").startswith(b"20"))
        finally:
            if proc is not None:
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=WAIT_LIMIT)
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
