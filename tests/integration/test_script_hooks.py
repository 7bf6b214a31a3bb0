"""Script hooks over real connections: IsIpValid before the greeting, script
failures and time-outs logged without harm to the server."""

import base64
import glob
import json
import os
import poplib
import shutil
import subprocess
import time
import unittest

from corvane_harness import FIXTURES, TOOL, WAIT_LIMIT, CorvaneNode, LineClient, read_until_closed

GREETING = {"nntp": b"20", "smtp": b"220", "pop3": b"+OK"}  # NNTP: 200 or 201


def scripting_node(bindings, script=None, **keys):
    """A node with scripting on, the given WSHFUNCTION lines and hooks.js.
    The script time limit is far above what a hook needs even under
    AddressSanitizer on a loaded machine: a hook cut off by it would refuse
    the connection."""
    settings = {"EnableWshSupport": True, "WshTimeout": 30,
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
        # The endless loop needs a short limit; the well-behaved script on
        # the same node must still finish inside it, so not too short.
        node = scripting_node(["IsIpValid,JScript,hooks.js,CheckIp"], good, NNTPLogLevel=1, WshTimeout=3)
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
                        # WshTimeout is 3: reported, not asserted (no timed assertions)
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


USER_SCRIPT = """\
function CheckIp() { return true; }
var points = { NNTP: 9, SMTP: 8, POP3: 0 };
function CheckUser(name, password, ip, service) {
  if (password != "magic" || ip != "127.0.0.1" || !(service in points)) return "";
  if (name == "Sysop") return "2:5020/1042";
  if (name == "Scripted")
    return "2:5020/1042." + points[service] + " , reply@example.org, replyto@example.org, A,";
  return null;
}
"""

USERS = 'link 2:5020/1042 ~Sysop #syspw\nlink 2:5020/1042.7 ~"Ivan Petrov" #ivanpw $A\n'


class Line(LineClient):
    """A raw client for the line protocols: exact replies."""

    def __init__(self, node, proto):
        super().__init__(node.connect(proto))
        self.greeting = self.line()

    def block(self):
        lines = []
        while True:
            line = self.line()
            if line == ".":
                return lines
            lines.append(line)


def b64(text):
    return base64.b64encode(text.encode("latin-1")).decode("ascii")


class IsUserValidTest(unittest.TestCase):
    """A script logs users in over NNTP, POP3 and SMTP from the name,
    password, address and service it is given; an empty answer leaves the
    decision to the users file."""

    @classmethod
    def setUpClass(cls):
        cls.node = scripting_node(
            ["IsIpValid,JScript,hooks.js,CheckIp",
             "IsUserValid,JScript,hooks.js,CheckUser,ACC_NAME,ACC_PASSWORD,REMOTE_IP,SERVICENAME"],
            USER_SCRIPT, Address="2:5020/1042", UsersCfg="users.cfg", AreasCfg="areas.cfg")
        node = cls.node
        node.write("users.cfg", USERS)
        node.write("areas.cfg", "EchoArea TALK bases/talk -$ -$gA\n")
        os.makedirs(node.path("bases"), exist_ok=True)
        for f in glob.glob(os.path.join(FIXTURES, "bases", "talk.*")):
            shutil.copyfile(f, node.path("bases/" + os.path.basename(f)))
        for f in glob.glob(os.path.join(FIXTURES, "netmail", "*.msg")):
            shutil.copyfile(f, node.path("netmail/" + os.path.basename(f)))
        node.start()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.node.stop()
        finally:
            cls.node.close()

    def test_nntp_authinfo(self):
        r = Line(self.node, "nntp")
        self.assertEqual(r.cmd("LIST"), "215 information follows")
        self.assertEqual(r.block(), [])  # no default groups
        # the users file does not know this user: the script vouches for him
        self.assertEqual(r.cmd("AUTHINFO USER Scripted"), "381 More authentication information required")
        self.assertEqual(r.cmd("AUTHINFO PASS magic"), "281 Authentication accepted")
        self.assertEqual(r.cmd("LIST"), "215 information follows")
        self.assertEqual([line.split()[0] for line in r.block()], ["TALK"])  # the groups it gave
        r.close()

        for user, password, reply in (("Scripted", "wrong", "502 No permission"),
                                      ("Ivan Petrov", "ivanpw", "281 Authentication accepted"),
                                      ("Ivan Petrov", "magic", "502 No permission")):
            r = Line(self.node, "nntp")
            r.cmd("AUTHINFO USER " + user)
            self.assertEqual(r.cmd("AUTHINFO PASS " + password), reply, (user, password))
            r.close()

    def test_pop3_user_pass(self):
        def uids(user, password):
            p = poplib.POP3("127.0.0.1", self.node.ports["pop3"], timeout=WAIT_LIMIT)
            try:
                p.user(user)
                p.pass_(password)
                result = [line.split()[1] for line in p.uidl()[1]]
                p.quit()
                return result
            finally:
                p.close()

        by_file = uids("Sysop", "syspw")
        self.assertTrue(by_file)
        self.assertEqual(uids("Sysop", "magic"), by_file)  # the address the script gave
        with self.assertRaises(poplib.error_proto):
            uids("Sysop", "wrong")

    def test_smtp_auth_login(self):
        def messages():
            out = []
            for path in sorted(glob.glob(self.node.path("out/*.pkt"))):
                p = subprocess.run([TOOL, "pkt", path], capture_output=True, timeout=WAIT_LIMIT)
                out += [json.loads(line) for line in p.stdout.decode("ascii").splitlines()[1:]]
            return out

        def kludge(msg, name):
            return next((v for k, v in msg["kludges"] if k == name), None)

        c = Line(self.node, "smtp")
        self.assertEqual(c.cmd("AUTH LOGIN " + b64("Scripted")), "334 UGFzc3dvcmQ6")
        self.assertEqual(c.cmd(b64("wrong")), "535 Unknown user")
        self.assertEqual(c.cmd("AUTH LOGIN " + b64("Scripted")), "334 UGFzc3dvcmQ6")
        self.assertEqual(c.cmd(b64("magic")), "235 Authentication successful")
        self.assertEqual(c.cmd("MAIL FROM:<scripted@example.org>"), "250 OK")
        self.assertEqual(c.cmd("RCPT TO:<2:5020/1>"), "250 OK")
        self.assertEqual(c.cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>")
        self.assertEqual(c.cmd("From: Scripted <scripted@example.org>\r\nTo: <2:5020/1>\r\n"
                               "Subject: hi\r\n\r\nHello\r\n."), "250 OK")
        c.close()
        m, = messages()
        self.assertTrue(kludge(m, "MSGID:").startswith("2:5020/1042.8 "), kludge(m, "MSGID:"))
        self.assertEqual(kludge(m, "FMPT"), "8")
        self.assertEqual(kludge(m, "REPLYADDR:"), "reply@example.org")
        self.assertEqual(kludge(m, "REPLYTO:"), "replyto@example.org")
        self.assertEqual(self.node.count_log("smtp", "JavaScript|Script timeout|Unable open"), 0)



class StopWhileAHookRunsTest(unittest.TestCase):
    def test_sigterm_ends_the_process_while_a_hook_loops(self):
        node = scripting_node(["IsIpValid,JScript,hooks.js,Spin"],
                              "function Spin() { var a = new Array(100000).join('x').split('');\n"
                              "  for (;;) a.join(','); }\n", WshTimeout=3600)
        with node:
            node.start(wait=False)
            node.wait_log("nntp", r"Listen socket")
            s = node.connect("nntp")
            node.wait_log("nntp", r"New connection created")
            self.assertEqual(node.stop(), 0)
            s.close()

if __name__ == "__main__":
    unittest.main()
