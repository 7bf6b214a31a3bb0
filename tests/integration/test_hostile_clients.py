"""What a hostile client can do to the running server, over real sockets:
idle and trickling clients, more connections than the server takes, a
process out of descriptors, listen addresses, log lines forged with control
bytes, logins of users-file entries without a password, and oversized or
compressed control panel requests."""

import base64
import os
import poplib
import smtplib
import socket
import time
import unittest
import warnings

from corvane_harness import BIN, CorvaneNode, LineClient, WAIT_LIMIT, poll_until, read_until_closed
from panel_client import PanelNode

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import nntplib

FAREWELLS = {
    "nntp": b"400 Idle timeout, closing connection\r\n",
    "pop3": b"-ERR Idle timeout, closing connection\r\n",
    "smtp": b" Idle timeout, closing transmission channel\r\n",
}
BUSY = {
    "nntp": b"400 Too many connections, try again later\r\n",
    "pop3": b"-ERR Too many connections, try again later\r\n",
    "smtp": b"421 Too many connections, try again later\r\n",
}


def greeted(sock):
    """Reads the greeting line; returns the socket."""
    LineClient(sock).line_bytes()
    return sock


class IdleTimeoutTest(unittest.TestCase):
    def test_idle_and_trickling_clients_are_dropped_with_a_farewell(self):
        with CorvaneNode({"IdleTimeout": 1, "NNTPLogLevel": 1}) as node:
            for proto, farewell in FAREWELLS.items():
                with self.subTest(proto):
                    s = greeted(node.connect(proto))
                    self.assertTrue(read_until_closed(s).endswith(farewell))
                    s.close()
                    # A byte now and then is not a command line: the line as
                    # a whole must come within the time-out.
                    s = greeted(node.connect(proto))
                    start = time.monotonic()
                    sent = b""
                    try:
                        while time.monotonic() - start < 4 * WAIT_LIMIT:
                            s.sendall(b"N")
                            sent += b"N"
                            s.settimeout(0.3)
                            try:
                                data = s.recv(4096)
                            except socket.timeout:
                                continue
                            self.assertTrue(data.endswith(farewell) or data == b"", data)
                            break
                    except (BrokenPipeError, ConnectionResetError):
                        pass
                    s.close()
            node.wait_log("nntp", r"Idle time-out \(1 s\): connection closed", 2)

    def test_an_active_client_is_not_dropped(self):
        with CorvaneNode({"IdleTimeout": 2}) as node:
            c = LineClient(greeted(node.connect("nntp")))
            for _ in range(3):
                self.assertTrue(c.cmd("DATE").startswith("111"))
            self.assertTrue(c.cmd("QUIT").startswith("205"))
            c.close()


class ConnectionCapTest(unittest.TestCase):
    def test_connections_over_the_cap_get_busy_and_the_others_go_on(self):
        with CorvaneNode({"MaxConnections": 3, "NNTPLogLevel": 1}) as node:
            for proto, busy in BUSY.items():
                with self.subTest(proto):
                    held = [greeted(node.connect(proto)) for _ in range(3)]
                    extra = node.connect(proto)
                    self.assertEqual(read_until_closed(extra), busy)
                    extra.close()
                    # The sessions held are served as before.
                    c = LineClient(held[0])
                    self.assertTrue(c.cmd("QUIT")[:1] in "+22")
                    for s in held:
                        s.close()
                    # Once they are gone a new client is greeted again.
                    poll_until(lambda: self._greets(node, proto), "%s greets again" % proto)
            node.wait_log("nntp", r"Connection refused - server busy \(3 connections\)")

    @staticmethod
    def _greets(node, proto):
        s = node.connect(proto)
        try:
            line = LineClient(s).line_bytes()
            return not line.startswith(BUSY[proto][:4])
        finally:
            s.close()

    def test_out_of_descriptors_the_listener_goes_on(self):
        node = CorvaneNode({"NNTPLogLevel": 1}, start=False)
        # A process allowed 64 descriptors: the clients below take the rest.
        node.start(binary="/usr/bin/prlimit", args=["--nofile=64:64", BIN, "-c", node.config_path])
        try:
            if node.sanitized():
                # GCC's UBSan vptr check aborts falsely when no descriptor is
                # free; the normal build runs this test.
                self.skipTest("sanitizer build")
            held = []
            for _ in range(80):
                try:
                    s = node.connect("nntp", timeout=5)
                    s.settimeout(5)
                    held.append(s)
                except OSError:
                    break
            node.wait_log("nntp", r"accept failed: Too many open files")
            # The process neither spins nor dies, and serves again once
            # descriptors are free.
            self.assertTrue(node.running())
            for s in held:
                s.close()
            with nntplib.NNTP("127.0.0.1", node.ports["nntp"], timeout=WAIT_LIMIT) as n:
                self.assertTrue(n.getwelcome().startswith("20"))
            self.assertEqual(node.stop(), 0)
        finally:
            node.close()


class ListenAddressTest(unittest.TestCase):
    def test_servers_listen_on_the_configured_address_only(self):
        with CorvaneNode({"NNTPAddress": "127.0.0.1", "SMTPAddress": "127.0.0.1", "POP3Address": "127.0.0.1"}) as node:
            for proto in ("nntp", "smtp", "pop3"):
                greeted(socket.create_connection(("127.0.0.1", node.ports[proto]), timeout=WAIT_LIMIT)).close()
                with self.assertRaises(OSError, msg=proto):
                    socket.create_connection(("127.0.0.2", node.ports[proto]), timeout=WAIT_LIMIT)

    def test_an_address_that_is_not_an_ip_address_fails_start_up(self):
        node = CorvaneNode({"SMTPAddress": "mail.example.org"}, start=False)
        try:
            node.start(wait=False)
            self.assertEqual(node.wait_exit(), 1)
            self.assertIn("'mail.example.org' is not an IP address", node.stderr)
        finally:
            node.close()


class LogForgingTest(unittest.TestCase):
    def test_control_bytes_cannot_start_a_log_line(self):
        with CorvaneNode({"NNTPLogLevel": 4, "POP3LogLevel": 4}) as node:
            c = LineClient(greeted(node.connect("nntp")))
            c.send_line("DATE\r01.01.2030 00:00:00:000 [1] In: forged\x1b[2J")
            c.line()
            c.send_line("QUIT")
            c.line()
            c.close()
            p = LineClient(greeted(node.connect("pop3")))
            p.send_line("USER x")
            p.line()
            p.send_line("PASS\tsecret")
            p.line()
            p.close()
            log = node.wait_log("nntp", r"In: QUIT")
            self.assertNotIn("\x1b", log)
            forged = [line for line in log.split("\n") if "forged" in line]
            self.assertEqual(len(forged), 1, forged)
            self.assertIn("In: DATE\\r01.01.2030 00:00:00:000 [1] In: forged\\x1b[2J", log)
            pop = node.wait_log("pop3", r"In: PASS \*\*\*\*")
            self.assertNotIn("secret", pop)


USERS = (
    "link 2:9999/99.7 ~Nopass\n"
    "link 2:9999/99.8 ~\"Empty Hash\" #\n"
)


class EmptyPasswordTest(unittest.TestCase):
    def test_entries_without_a_password_log_in_nowhere(self):
        node = CorvaneNode({"UsersCfg": "users.cfg", "SMTPAuthRequired": True}, start=False)
        node.write("users.cfg", USERS)
        node.start()
        try:
            for user in ("Nopass", "Empty Hash"):
                with self.subTest(user):
                    with self.assertRaises(poplib.error_proto):
                        p = poplib.POP3("127.0.0.1", node.ports["pop3"], timeout=WAIT_LIMIT)
                        try:
                            p.user(user)
                            p.pass_("")
                        finally:
                            p.close()
                    c = LineClient(greeted(node.connect("nntp")))
                    c.cmd("AUTHINFO USER " + user)
                    self.assertEqual(c.cmd("AUTHINFO PASS")[:3], "502")
                    c.close()
                    c = LineClient(greeted(node.connect("smtp")))
                    c.cmd("EHLO me")
                    while True:
                        line = c.line()
                        if line[3:4] == " ":
                            break
                    self.assertEqual(c.cmd("AUTH LOGIN " + base64.b64encode(user.encode()).decode())[:3], "334")
                    self.assertEqual(c.cmd("=")[:3], "535")
                    c.close()
        finally:
            node.close()


def vm_hwm_kb(node):
    with open("/proc/%d/status" % node.proc.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class PanelBodyTest(unittest.TestCase):
    def raw_post(self, node, headers, body_chunks):
        """Sends a POST with the given extra headers and body; returns the
        status line (the server may answer and close before the body ends)."""
        s = socket.create_connection(("127.0.0.1", node.control_port), timeout=WAIT_LIMIT)
        head = "POST /servers/nntp/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
        s.sendall((head + "".join("%s: %s\r\n" % h for h in headers) + "\r\n").encode())
        try:
            for chunk in body_chunks:
                s.sendall(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        try:
            data = read_until_closed(s)
        except ConnectionResetError:
            data = b""
        s.close()
        return data.split(b"\r\n", 1)[0]

    def test_large_or_compressed_bodies_are_refused_without_being_kept(self):
        with PanelNode() as node:
            before = vm_hwm_kb(node)
            mib = b"x" * (1 << 20)
            status = self.raw_post(node, [("Content-Length", str(200 << 20))], (mib for _ in range(200)))
            self.assertIn(status, (b"HTTP/1.1 413 Payload Too Large", b""))
            if not node.sanitized():
                self.assertLess(vm_hwm_kb(node) - before, 50 * 1024)
            status = self.raw_post(node, [("Transfer-Encoding", "chunked")],
                                   [b"%x\r\n%s\r\n" % (len(mib), mib)] * 8 + [b"0\r\n\r\n"])
            self.assertIn(status, (b"HTTP/1.1 411 Length Required", b""))
            status = self.raw_post(node, [("Content-Length", "20"), ("Content-Encoding", "gzip")],
                                   [b"\x1f\x8b" + b"\0" * 18])
            self.assertEqual(status, b"HTTP/1.1 415 Unsupported Media Type")
            # Nothing of it reached a route: the server still runs.
            self.assertTrue(node.server("nntp")["active"])


if __name__ == "__main__":
    unittest.main()
