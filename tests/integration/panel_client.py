"""Starts corvane in desktop mode and talks to its control panel over HTTP.

    with PanelNode() as node:          # servers and panel listening
        node.status()["servers"]["nntp"]["hosts"]
        node.action("nntp", "stop")    # POST with the page's token
"""

import http.client
import json
import re
import socket
import subprocess

from corvane_harness import BIN, WAIT_LIMIT, CorvaneNode, free_port, poll_until


class PanelNode(CorvaneNode):
    def __init__(self, keys=None, start=True, switches=("Win9X",), config_name="corvane.cfg"):
        self.control_port = self.picked_control = free_port()
        merged = {"ControlPort": self.control_port}
        merged.update(keys or {})
        self.switches = list(switches)
        super().__init__(merged, start=False, config_name=config_name)
        self._token = None
        if start:
            self.start()

    def start(self, wait=True, args=None, binary=None):
        if args is None:
            args = ["-c", self.config_path] + self.switches
        return super().start(wait=wait, args=args, binary=binary)

    def ports_to_wait(self):
        return super().ports_to_wait() + [self.control_port]

    def repick_ports(self):
        changed = super().repick_ports()
        if self.keys.get("ControlPort") == self.picked_control:
            self.keys["ControlPort"] = self.control_port = self.picked_control = free_port()
            changed = True
        return changed

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.control_port

    def request(self, method, path, body=None, headers=None):
        """(status, headers, body bytes) of one request to the panel."""
        conn = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=60)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            conn.close()

    def page(self):
        status, _, body = self.request("GET", "/")
        assert status == 200, status
        return body.decode("utf-8")

    def token(self):
        if self._token is None:
            self._token = re.search(r'const TOKEN = "([0-9a-f]+)"', self.page()).group(1)
        return self._token

    def status(self):
        status, _, body = self.request("GET", "/status")
        assert status == 200, status
        return json.loads(body)

    def server(self, proto):
        return self.status()["servers"][proto]

    def post(self, path, token=True):
        headers = {"X-Corvane-Token": self.token()} if token is True else ({"X-Corvane-Token": token} if token else {})
        status, _, body = self.request("POST", path, body=b"", headers=headers)
        return status, json.loads(body)

    def action(self, proto, what):
        return self.post("/servers/%s/%s" % (proto, what))

    def wait_status(self, predicate, what):
        """Polls /status until predicate(status) holds; returns that status."""
        found = {}

        def check():
            s = self.status()
            if predicate(s):
                found["s"] = s
                return True
            return False

        poll_until(check, what)
        return found["s"]


def accepts(port):
    """True when the port takes a connection, False when it refuses one. A
    listener closed during the handshake resets the connection instead: that
    is no answer yet, so it asks again."""
    def answer():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=WAIT_LIMIT):
                return "accepted"
        except ConnectionRefusedError:
            return "refused"
        except ConnectionResetError:
            return None

    return poll_until(answer, "port %d to accept or refuse" % port) == "accepted"


def version_title():
    out = subprocess.run([BIN, "--version"], capture_output=True, text=True, check=True).stdout.strip()
    return out  # "Corvane <version>"
