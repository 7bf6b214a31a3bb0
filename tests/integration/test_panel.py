"""Desktop mode's control panel, driven over its JSON endpoints, and the
clean stop of service mode."""

import http.client
import os
import re
import socket
import unittest

from corvane_harness import CorvaneNode, free_port, poll_until, read_until_closed
from panel_client import PanelNode, accepts, version_title


def hosts(proto, addresses):
    return lambda s: s["servers"][proto]["hosts"] == addresses


class PanelStatusTest(unittest.TestCase):
    def test_page_and_figures(self):
        with PanelNode() as node:
            page = node.page()
            title = version_title()
            self.assertIn("<title>%s</title>" % title, page)
            status = node.status()
            self.assertEqual(status["title"], title)
            self.assertEqual([status["servers"][p]["caption"] for p in ("nntp", "smtp", "pop3")],
                             ["NNTP", "SMTP", "POP3"])
            for proto in ("nntp", "smtp", "pop3"):
                s = status["servers"][proto]
                self.assertTrue(s["active"], proto)
                self.assertEqual(s["port"], node.ports[proto])
                self.assertEqual(s["thread_cache_size"], 7)
            # the start-up probes have come and gone
            node.wait_status(hosts("nntp", []), "no NNTP client")
            before = node.server("nntp")["total_sessions"]

            # two connections from one address: the address is listed twice
            first, second = node.connect("nntp"), node.connect("nntp")
            first.recv(100), second.recv(100)
            s = node.wait_status(hosts("nntp", ["127.0.0.1", "127.0.0.1"]), "two NNTP entries")["servers"]["nntp"]
            self.assertEqual(s["active_connections"], 2)
            self.assertEqual(s["active_threads"], 2)
            self.assertEqual(s["total_sessions"], before + 2)
            self.assertEqual(node.server("smtp")["hosts"], [])

            # one disconnect removes one entry; the thread goes idle
            first.sendall(b"QUIT\r\n")
            read_until_closed(first)
            first.close()
            s = node.wait_status(hosts("nntp", ["127.0.0.1"]), "one NNTP entry")["servers"]["nntp"]
            poll_until(lambda: node.server("nntp")["active_connections"] == 1, "one active NNTP connection")
            second.close()
            node.wait_status(hosts("nntp", []), "no NNTP client")
            poll_until(lambda: node.server("nntp")["idle_threads"] >= 1, "an idle NNTP thread")


class PanelRequestSafetyTest(unittest.TestCase):
    def test_post_needs_the_token(self):
        with PanelNode() as node:
            for token in (None, "", "0" * 32, node.token()[:-1], node.token() + "0"):
                for path in ("/servers/nntp/stop", "/close"):
                    status, body = node.post(path, token=token)
                    self.assertEqual((status, body), (403, {"error": "Missing or wrong token"}), (path, token))
            self.assertTrue(node.server("nntp")["active"])
            self.assertTrue(accepts(node.ports["nntp"]))
            # the token as a form field works like the header
            status, _, _ = node.request("POST", "/servers/nntp/stop", body="token=" + node.token(),
                                        headers={"Content-Type": "application/x-www-form-urlencoded"})
            self.assertEqual(status, 200)
            self.assertFalse(accepts(node.ports["nntp"]))

    def test_foreign_host_name_refused(self):
        # A hostile name resolved to 127.0.0.1 must not read the page and
        # its token.
        with PanelNode() as node:
            for host in ("evil.example", "evil.example:%d" % node.control_port, "127.0.0.1.evil.example"):
                conn = http.client.HTTPConnection("127.0.0.1", node.control_port, timeout=60)
                conn.putrequest("GET", "/", skip_host=True)
                conn.putheader("Host", host)
                conn.endheaders()
                r = conn.getresponse()
                body = r.read()
                conn.close()
                self.assertEqual(r.status, 403, host)
                self.assertNotIn(node.token().encode(), body)
            for host in ("localhost:%d" % node.control_port, "[::1]:%d" % node.control_port):
                conn = http.client.HTTPConnection("127.0.0.1", node.control_port, timeout=60)
                conn.putrequest("GET", "/status", skip_host=True)
                conn.putheader("Host", host)
                conn.endheaders()
                self.assertEqual(conn.getresponse().status, 200, host)
                conn.close()

    def test_page_cannot_be_framed(self):
        with PanelNode() as node:
            status, headers, _ = node.request("GET", "/")
            self.assertEqual(headers.get("X-Frame-Options"), "DENY")


class PanelActionTest(unittest.TestCase):
    def test_stop_closes_sessions_and_start_accepts_again(self):
        with PanelNode() as node:
            port = node.ports["nntp"]
            client = node.connect("nntp")
            client.recv(100)
            status, body = node.action("nntp", "stop")
            self.assertEqual(status, 200)
            self.assertFalse(body["servers"]["nntp"]["active"])
            self.assertTrue(body["servers"]["smtp"]["active"])
            self.assertEqual(read_until_closed(client), b"")  # its session ended
            client.close()
            self.assertFalse(accepts(port))
            self.assertTrue(accepts(node.ports["smtp"]))
            node.wait_status(hosts("nntp", []), "the closed session gone from the list")
            # Stop on a stopped server changes nothing
            self.assertEqual(node.action("nntp", "stop")[0], 200)

            status, body = node.action("nntp", "start")
            self.assertEqual(status, 200)
            self.assertTrue(body["servers"]["nntp"]["active"])
            with node.connect("nntp") as s:
                self.assertTrue(s.recv(100).startswith(b"20"))

    def test_changed_port_then_stop_and_start_moves_the_server(self):
        with PanelNode() as node:
            old, new = node.ports["nntp"], free_port()
            node.keys["NNTPPort"] = new
            node.keys["ThreadCacheSize"] = 3
            node.write(node.config_name, node.config_text())
            # running servers keep their port until they are started again
            self.assertTrue(accepts(old))
            node.action("nntp", "stop")
            status, body = node.action("nntp", "start")
            self.assertEqual(status, 200)
            self.assertEqual(body["servers"]["nntp"]["port"], new)
            self.assertEqual(body["servers"]["nntp"]["thread_cache_size"], 3)
            self.assertEqual(body["servers"]["smtp"]["thread_cache_size"], 7)  # only that server re-read its keys
            self.assertTrue(accepts(new))
            self.assertFalse(accepts(old))

    def test_failed_start_reports_the_error_and_stays_stopped(self):
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as busy:
            busy.bind(("::", 0))
            busy.listen()
            busy_port = busy.getsockname()[1]
            # a configuration name that is not UTF-8 (byte 0xE9) still gives a readable error
            with PanelNode(config_name="corv\udce9ne.cfg") as node:
                node.keys["POP3Port"] = busy_port
                node.write(node.config_name, node.config_text())
                node.action("pop3", "stop")
                status, body = node.action("pop3", "start")
                self.assertEqual(status, 409)
                self.assertEqual(body["error"], "Unable listen on port %d: Address already in use" % busy_port)
                self.assertFalse(body["servers"]["pop3"]["active"])
                # a missing configuration is reported the same way
                os.remove(node.config_path)
                status, body = node.action("pop3", "start")
                shown = node.config_path.replace("\udce9", "\ufffd")
                self.assertEqual((status, body["error"]), (409, "Unable open file '%s'" % shown))
                self.assertTrue(node.running())

    def test_close_servers_ends_the_process(self):
        with PanelNode() as node:
            client = node.connect("smtp")
            client.recv(100)
            status, body = node.post("/close")
            self.assertEqual((status, body), (200, {"closing": True}))
            self.assertEqual(node.wait_exit(), 0)
            self.assertEqual(read_until_closed(client), b"")
            client.close()
            for port in list(node.ports.values()) + [node.control_port]:
                self.assertFalse(accepts(port))


class DesktopStartupTest(unittest.TestCase):
    def test_control_port_in_use(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            node = PanelNode({"ControlPort": port}, start=False)
            try:
                node.start(wait=False)
                self.assertEqual(node.wait_exit(), 1)
                message = "Unable listen on port %d: Address already in use" % port
                self.assertIn(message, node.stderr)
                self.assertIn(message + "\n", node.debug_log())
            finally:
                node.close()


class ServiceModeTest(unittest.TestCase):
    def test_sigterm_closes_all_three_servers_and_exits_0(self):
        with CorvaneNode({"ControlPort": free_port()}) as node:
            clients = {}
            for proto in ("nntp", "smtp", "pop3"):
                clients[proto] = node.connect(proto)
                clients[proto].recv(100)
            # no control panel without Win9X
            self.assertFalse(accepts(node.keys["ControlPort"]))
            self.assertEqual(node.stop(), 0)
            for proto, c in clients.items():
                self.assertEqual(read_until_closed(c), b"", proto)
                c.close()
                self.assertFalse(accepts(node.ports[proto]), proto)


ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def read_source(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return f.read()


class PackagingTest(unittest.TestCase):
    def test_systemd_unit_runs_the_documented_command(self):
        unit = read_source("dist/corvane.service")
        self.assertIn("\nRestart=on-failure\n", unit)
        exec_start = re.search(r"^ExecStart=(.+)$", unit, re.M).group(1)
        self.assertIn("`%s`" % exec_start, read_source("README.md"))

    def test_sample_configuration_has_every_documented_key(self):
        readme = read_source("README.md")
        table = re.findall(r"^\| (`.*?) \|", readme, re.M)
        documented = set()
        for cell in table:
            documented.update(re.findall(r"`([A-Za-z0-9]+)`", cell))
        self.assertIn("ControlPort", documented)
        sample = read_source("dist/corvane.cfg.sample")
        in_sample = set(re.findall(r"^;?([A-Za-z][A-Za-z0-9]+)(?=[ \t\n])", sample, re.M))
        self.assertEqual(documented - in_sample, set())


if __name__ == "__main__":
    unittest.main()
