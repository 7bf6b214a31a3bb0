"""Start-up, listening, refusals and robustness of the running gateway."""

import os
import re
import shutil
import socket
import unittest

from corvane_harness import BIN, CorvaneNode, poll_until, read_until_closed

ACCEPT = r"^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d:\d{3} TCP/IP: Accept port=%d socket handle=\d+ " \
         r"New connection created\. Remote host: \[127\.0\.0\.1\]$"


class ListeningTest(unittest.TestCase):
    def test_each_port_logs_accepts_and_stops_cleanly(self):
        with CorvaneNode() as node:
            for proto in ("nntp", "smtp", "pop3"):
                with node.connect(proto) as s:
                    s.recv(100)
                # start() already made one connection per port to see it listening
                node.wait_log(proto, ACCEPT % node.ports[proto], count=2)
                self.assertIn("TCP/IP: Listen socket ", node.log(proto))
            self.assertEqual(node.stop(), 0)

    def test_twit_refused_and_logged(self):
        with CorvaneNode({"TwitIpAddr": "127.0.0.*", "NNTPLogLevel": 1}, start=False) as node:
            node.start(wait=False)
            port = node.ports["nntp"]

            def refused():
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                        return read_until_closed(s) == b""
                except OSError:
                    return False

            poll_until(refused, "a refused connection")
            log = node.wait_log("nntp", r"TCP/IP: Connection refused by twit condition\. Socket handle=\d+ "
                                        r"Remote host: \[127\.0\.0\.1\]$")
            # every accept, refused ones included, is logged and counted
            self.assertGreaterEqual(len(re.findall(ACCEPT % port, log, re.M)), 1)
            self.assertEqual(node.stop(), 0)

    def test_same_address_limit(self):
        with CorvaneNode({"POP3NumSameConnections": 1}) as node:
            # the start-up probe's connection must be gone before it counts
            node.wait_log("pop3", r"TCP/IP: Connection dropped\.")
            first = node.connect("pop3")
            self.assertTrue(first.recv(100).startswith(b"+OK"))
            second = node.connect("pop3")
            self.assertEqual(read_until_closed(second), b"")
            node.wait_log("pop3", r"TCP/IP: Connection refused - limit was exhausted\. Socket handle=\d+ "
                                  r"Remote host: \[127\.0\.0\.1\]$")
            second.close()
            first.sendall(b"QUIT\r\n")
            read_until_closed(first)
            first.close()


class StartupFailureTest(unittest.TestCase):
    def assertFailedWith(self, node, message):
        code = node.wait_exit()
        self.assertNotEqual(code, 0)
        self.assertIn(message, node.stderr)
        self.assertIn(message + "\n", node.debug_log())

    def test_missing_main_configuration(self):
        node = CorvaneNode(start=False)
        try:
            missing = os.path.join(node.dir, "absent.cfg")
            node.start(wait=False, args=["-c", missing])
            self.assertFailedWith(node, "Unable open file '%s'" % missing)
        finally:
            node.close()

    def test_missing_area_file(self):
        node = CorvaneNode({"AreasCfg": "nowhere/areas.cfg"}, start=False)
        try:
            node.start(wait=False)
            self.assertFailedWith(node, "Unable open file 'nowhere/areas.cfg'")
            # The key is named, and the debug log line carries date and time.
            self.assertRegex(node.debug_log(), r"(?m)^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d:\d{3} "
                                               r"AreasCfg: Unable open file 'nowhere/areas\.cfg'$")
        finally:
            node.close()

    def test_port_in_use(self):
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as busy:
            busy.bind(("::", 0))
            busy.listen()
            port = busy.getsockname()[1]
            node = CorvaneNode({"SMTPPort": port}, start=False)
            try:
                node.start(wait=False)
                self.assertFailedWith(node, "Unable listen on port %d: Address already in use" % port)
            finally:
                node.close()

    def test_default_configuration_beside_the_executable(self):
        # Without -c the configuration is the executable's path with ".cfg".
        node = CorvaneNode(start=False, config_name="gw.cfg")
        try:
            node.write(node.config_name, node.config_text())
            exe = node.path("gw")
            shutil.copy(BIN, exe)
            node.start(args=[], binary=exe)
            self.assertEqual(node.stop(), 0)
            self.assertIn("TCP/IP: Listen socket", node.log("nntp"))
        finally:
            node.close()


class RobustnessTest(unittest.TestCase):
    def test_huge_line_without_line_feed(self):
        with CorvaneNode() as node:
            before = node.rss_kb()
            s = node.connect("nntp")
            s.recv(100)
            chunk = b"x" * (1 << 20)
            for _ in range(10):
                s.sendall(chunk)
            # the server is still serving others while that line goes on
            with node.connect("nntp") as other:
                self.assertTrue(other.recv(100).startswith(b"20"))
            s.sendall(b"\r\nQUIT\r\n")
            reply = read_until_closed(s)
            s.close()
            self.assertTrue(reply.startswith(b"500"), reply)
            self.assertTrue(reply.endswith(b"\r\n205 Closing connection - goodbye!\r\n"), reply)
            growth = node.rss_kb() - before
            if not node.sanitized():
                self.assertLess(growth, 8 * 1024, "RSS grew by %d KiB" % growth)

    def test_thousand_connect_drop_cycles(self):
        with CorvaneNode({"NNTPLogLevel": 1}) as node:
            port = node.ports["nntp"]
            warm = 50
            for _ in range(warm):
                socket.create_connection(("127.0.0.1", port)).close()
            node.wait_log("nntp", r"TCP/IP: Connection dropped\.", count=warm + 1)
            before = node.rss_kb()
            cycles = 1000
            for _ in range(cycles):
                socket.create_connection(("127.0.0.1", port)).close()
            node.wait_log("nntp", r"TCP/IP: Connection dropped\.", count=warm + cycles + 1)
            with node.connect("nntp") as s:
                self.assertTrue(s.recv(100).startswith(b"20"))
            growth = node.rss_kb() - before
            if not node.sanitized():
                self.assertLess(growth, 16 * 1024, "RSS grew by %d KiB" % growth)
            poll_until(lambda: node.threads() <= 4 + 3 * 7, "idle threads to be trimmed to the cache (%d)" % node.threads())


if __name__ == "__main__":
    unittest.main()
