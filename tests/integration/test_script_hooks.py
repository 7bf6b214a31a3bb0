"""Script hooks over real connections: IsIpValid before the greeting, script
failures and time-outs logged without harm to the server."""

import os
import re
import time
import unittest

from corvane_harness import CorvaneNode, poll_until, read_until_closed

GREETING = {"nntp": b"20", "smtp": b"220", "pop3": b"+OK"}  # NNTP: 200 or 201


def scripting_node(bindings, script=None, **keys):
    """A node with scripting on, the given WSHFUNCTION lines and hooks.js."""
    settings = {"EnableWshSupport": True, "WshTimeout": 1,
                "NNTPLogLevel": 1, "SMTPLogLevel": 1, "POP3LogLevel": 1}
    settings.update(keys)
    for line in bindings:
        settings["WSHFUNCTION " + line] = True
    node = CorvaneNode(settings, start=False)
    if script is not None:
        node.write("hooks.js", script)
    return node


def greeting(node, proto):
    """The first bytes the server sends, or b"" when it closes at once."""
    with node.connect(proto) as s:
        data = b""
        while b"\n" not in data:
            chunk = s.recv(1024)
            if not chunk:
                break
            data += chunk
        return data


def replace_script(node, text):
    """Writes a new hooks.js whose modification time surely differs."""
    path = node.write("hooks.js", text)
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))


class IsIpValidTest(unittest.TestCase):
    def test_true_proceeds_on_every_protocol(self):
        node = scripting_node(["IsIpValid,JScript,hooks.js,CheckIp,REMOTE_IP,SERVICENAME"],
                              "function CheckIp(ip, service) { return ip == '127.0.0.1'; }\n")
        with node:
            node.start()
            for proto in ("nntp", "smtp", "pop3"):
                self.assertTrue(greeting(node, proto).startswith(GREETING[proto]), proto)

    def test_refusals_close_before_the_greeting(self):
        cases = {
            "false": (["IsIpValid,JScript,hooks.js,CheckIp"], "function CheckIp() { return false; }"),
            "zero": (["IsIpValid,javascript,hooks.js,CheckIp"], "function CheckIp() { return 0; }"),
            "undefined": (["IsIpValid,JSCRIPT,hooks.js,CheckIp"], "function CheckIp() { }"),
            "no binding": (["IsUserValid,JScript,hooks.js,CheckIp"], "function CheckIp() { return true; }"),
        }
        for name, (bindings, script) in cases.items():
            with self.subTest(name), scripting_node(bindings, script) as node:
                node.start()
                for proto in ("nntp", "smtp", "pop3"):
                    with node.connect(proto) as s:
                        self.assertEqual(read_until_closed(s), b"", proto)

    def test_arguments_reach_the_function(self):
        # The function throws its arguments, so that the log shows them.
        node = scripting_node(
            ["IsIpValid,JScript,hooks.js,Dump,REMOTE_IP,SERVICENAME,THREAD_ID,COMMAND,ACC_NAME,NEVER_SET"],
            "function Dump(ip, service, tid, command, name, never) {\n"
            "  throw new Error([ip, service, typeof tid, tid > 0, '[' + command + ']', '[' + name + ']', typeof never, never].join('|'));\n"
            "}\n")
        with node:
            node.start()
            for proto in ("nntp", "pop3"):
                with node.connect(proto) as s:
                    self.assertEqual(read_until_closed(s), b"")
                log = node.wait_log(proto, r"JavaScript runtime error\. Error: 127\.0\.0\.1\|%s\|"
                                           % proto.upper())
                self.assertRegex(
                    log, r"(?m)^\S+ \S+ \[\d+\] JavaScript runtime error\. Error: 127\.0\.0\.1\|%s\|"
                         r"number\|true\|\[\]\|\[\]\|number\|0 \(file: hooks\.js line: 2 column: 0\) "
                         r"throw new Error\(\[ip, service, typeof tid, .*\.join\('\|'\)\); $"
                         % proto.upper())


class ScriptFailureTest(unittest.TestCase):
    def test_failures_are_logged_and_the_server_goes_on(self):
        """One node; the script file is edited between connections, each
        edit taking effect at the next connection without a restart."""
        good = "function CheckIp() { return true; }\n"
        cases = [
            ("endless loop", "function CheckIp() { for (;;) {} }\n",
             r"\[\d+\] Script timeout\. file:hooks\.js$"),
            ("throws", "function CheckIp() {\n  throw new TypeError('bad address');\n}\n",
             r"\[\d+\] JavaScript runtime error\. TypeError: bad address \(file: hooks\.js line: 2 column: 0\) "
             r"throw new TypeError\('bad address'\); $"),
            ("syntax error", "function CheckIp( {\n  return true;\n}\n",
             r"\[\d+\] JavaScript compilation error\. SyntaxError: .* \(file: hooks\.js line: \d column: 0\) "),
            ("missing function", "function CheckIP2() { return true; }\n",
             r"\[\d+\] JavaScript runtime error\. Unknown function: CheckIp \(file: hooks\.js line: 0 column: 0\)  $"),
            ("missing file", None, r"\[\d+\] Unable open script file: hooks\.js$"),
        ]
        node = scripting_node(["IsIpValid,JScript,hooks.js,CheckIp"], good, NNTPLogLevel=1)
        with node:
            node.start()
            self.assertTrue(greeting(node, "nntp").startswith(GREETING["nntp"]))
            for name, script, logged in cases:
                with self.subTest(name):
                    if script is None:
                        os.remove(node.path("hooks.js"))
                    else:
                        replace_script(node, script)
                    started = time.monotonic()
                    with node.connect("nntp") as s:
                        self.assertEqual(read_until_closed(s), b"")
                    if name == "endless loop":
                        # WshTimeout is 1: reported, not asserted (no timed assertions)
                        print("\n  endless loop cut off after %.2f s" % (time.monotonic() - started))
                    node.wait_log("nntp", "(?m)" + logged)
                    # the next connection is served normally
                    replace_script(node, good)
                    self.assertTrue(greeting(node, "nntp").startswith(GREETING["nntp"]))
            self.assertTrue(node.running())

    def test_unsupported_language(self):
        with scripting_node(["IsIpValid,VBScript,hooks.js,CheckIp"], "function CheckIp() { return true; }") as node:
            node.start()
            with node.connect("smtp") as s:
                self.assertEqual(read_until_closed(s), b"")
            node.wait_log("smtp", r"(?m)\[\d+\] Unsupported script language: VBScript$")

    def test_bad_binding_stops_start_up(self):
        node = scripting_node(["IsIpValid,JScript,hooks.js"], "function CheckIp() { return true; }")
        with node:
            node.start(wait=False)
            self.assertNotEqual(node.wait_exit(), 0)
            self.assertIn("Bad Script command!", node.debug_log())


if __name__ == "__main__":
    unittest.main()
