"""The control panel's real page in headless Chromium: tabs, live figures,
Stop and Start clicked like a user would.

Needs Debian's chromium (scripts/setup installs it); skipped without it.
Screenshots of the page are written to a directory that is kept after the
test; its path is printed (run with -v to see it among the results)."""

import json
import os
import socket
import sys
import tempfile
import unittest

from corvane_harness import poll_until, read_until_closed
from devtools_client import HeadlessChromium, find_chromium
from panel_client import PanelNode, accepts, version_title

CHROMIUM = find_chromium()


@unittest.skipIf(CHROMIUM is None, "chromium is not installed (scripts/setup installs it: apt-get install chromium)")
class PanelInBrowserTest(unittest.TestCase):
    def text(self, browser, element_id):
        return browser.evaluate("document.getElementById(%s).textContent" % json.dumps(element_id))

    def wait_text(self, browser, element_id, predicate, what):
        poll_until(lambda: predicate(self.text(browser, element_id)), what)

    def wait_page(self, browser, element_id):
        """Waits for the page to have built its panels; a page that never
        does fails with where the browser is and what it shows."""
        expression = "!!document.getElementById(%s)" % json.dumps(element_id)
        try:
            poll_until(lambda: browser.evaluate(expression), "the page")
        except AssertionError:
            state = browser.evaluate("JSON.stringify([location.href, document.readyState,"
                                     " document.body ? document.body.innerText.slice(0, 300) : null])")
            raise AssertionError("timed out waiting for the page; the browser shows " + str(state))

    def disabled(self, browser, element_id):
        return browser.evaluate("document.getElementById(%s).disabled" % json.dumps(element_id))

    def test_stop_and_start_from_the_page(self):
        # One folder, written over by each run: the screenshots are there for
        # a look after the run, and runs do not pile folders up.
        shots = os.path.join(tempfile.gettempdir(), "corvane-panel-screenshots")
        os.makedirs(shots, exist_ok=True)
        with PanelNode() as node:
            port = node.ports["nntp"]
            node.wait_status(lambda s: s["servers"]["nntp"]["hosts"] == [], "start-up probes gone")
            with HeadlessChromium(node.url) as browser:
                self.wait_page(browser, "nntp-stop")
                poll_until(lambda: browser.evaluate("document.readyState") == "complete", "the page loaded")
                self.assertEqual(browser.evaluate("document.title"), version_title())
                tabs = browser.evaluate("[...document.querySelectorAll('[role=tab]')].map(t => t.textContent)")
                self.assertEqual(tabs, ["NNTP", "SMTP", "POP3"])
                labels = browser.evaluate("[...document.querySelectorAll('#panel-nntp dt')].map(t => t.textContent)")
                self.assertEqual(labels, ["Active Threads:", "Idle Threads:", "Thread Cache Size",
                                          "Active Connections:", "Total Sessions"])
                # servers run from the start: Start disabled, Stop enabled
                self.assertTrue(self.disabled(browser, "nntp-start"))
                self.assertFalse(self.disabled(browser, "nntp-stop"))

                # the figures follow a client without reloading the page
                self.wait_text(browser, "nntp-active_connections", lambda t: t == "0", "no connection shown")
                sessions = int(self.text(browser, "nntp-total_sessions"))
                client = node.connect("nntp")
                client.recv(100)
                self.wait_text(browser, "nntp-active_connections", lambda t: t == "1", "one connection shown")
                self.wait_text(browser, "nntp-total_sessions", lambda t: int(t) == sessions + 1, "one more session")
                self.wait_text(browser, "nntp-hosts", lambda t: t == "127.0.0.1", "the client's address")
                print("\nscreenshot: " + browser.screenshot(os.path.join(shots, "panel-client-connected.png")),
                      file=sys.stderr)

                # Stop: the port refuses, the session ends, the buttons swap
                browser.click("#nntp-stop")
                poll_until(lambda: not accepts(port), "the NNTP port to refuse connections")
                self.assertEqual(read_until_closed(client), b"")
                client.close()
                poll_until(lambda: not self.disabled(browser, "nntp-start") and self.disabled(browser, "nntp-stop"),
                           "Start enabled and Stop disabled")
                self.wait_text(browser, "nntp-hosts", lambda t: t == "", "the address list emptied")
                self.assertTrue(accepts(node.ports["smtp"]))
                print("screenshot: " + browser.screenshot(os.path.join(shots, "panel-nntp-stopped.png")),
                      file=sys.stderr)

                # Start: it accepts again
                browser.click("#nntp-start")
                poll_until(lambda: accepts(port), "the NNTP port to accept again")
                poll_until(lambda: self.disabled(browser, "nntp-start") and not self.disabled(browser, "nntp-stop"),
                           "Start disabled and Stop enabled")
                with node.connect("nntp") as s:
                    self.assertTrue(s.recv(100).startswith(b"20"))

                # another tab shows its own server
                browser.click("#tab-smtp")
                poll_until(lambda: browser.evaluate("!document.getElementById('panel-smtp').hidden"), "the SMTP tab")
                self.assertTrue(browser.evaluate("document.getElementById('panel-nntp').hidden"))

    def test_notimer_keeps_the_figures_of_the_page_load(self):
        with PanelNode(switches=("/win9x", "-NOTIMER")) as node:
            node.wait_status(lambda s: s["servers"]["nntp"]["hosts"] == [], "start-up probes gone")
            client = node.connect("nntp")
            client.recv(100)
            node.wait_status(lambda s: s["servers"]["nntp"]["active_connections"] == 1, "one connection")
            with HeadlessChromium(node.url) as browser:
                self.wait_page(browser, "nntp-stop")
                self.assertEqual(self.text(browser, "nntp-active_connections"), "1")
                # Stop ends the session; the buttons follow, the figures do not
                browser.click("#nntp-stop")
                poll_until(lambda: not self.disabled(browser, "nntp-start"), "Start enabled")
                self.assertEqual(read_until_closed(client), b"")
                client.close()
                self.assertEqual(node.server("nntp")["active_connections"], 0)
                self.assertEqual(self.text(browser, "nntp-active_connections"), "1")
                self.assertEqual(self.text(browser, "nntp-hosts"), "127.0.0.1")

    def test_failed_start_shows_the_error(self):
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as busy:
            busy.bind(("::", 0))
            busy.listen()
            busy_port = busy.getsockname()[1]
            with PanelNode() as node:
                with HeadlessChromium(node.url) as browser:
                    self.wait_page(browser, "pop3-stop")
                    browser.click("#tab-pop3")
                    node.keys["POP3Port"] = busy_port
                    node.write(node.config_name, node.config_text())
                    browser.click("#pop3-stop")
                    poll_until(lambda: not self.disabled(browser, "pop3-start"), "Start enabled")
                    browser.click("#pop3-start")
                    message = "Unable listen on port %d: Address already in use" % busy_port
                    self.wait_text(browser, "error", lambda t: t == message, "the error on the page")
                    self.assertFalse(browser.evaluate("document.getElementById('error').hidden"))
                    # the buttons are as they were
                    self.assertFalse(self.disabled(browser, "pop3-start"))
                    self.assertTrue(self.disabled(browser, "pop3-stop"))


if __name__ == "__main__":
    unittest.main()
