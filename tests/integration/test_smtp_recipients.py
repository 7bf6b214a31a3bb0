"""SMTP recipients through the real server: one netmail per person however
the address is given (header and envelope, repeated RCPT, the Internet forms
of node and point addresses), each with its own recipient's name. Envelope
addresses go raw (RCPT TO:<2:5020/1>) so that no client rewrites them."""
import glob
import json
import subprocess
import unittest

from corvane_harness import CorvaneNode, TOOL, LineClient


def messages(node):
    out = []
    for path in sorted(glob.glob(node.path("out/*.pkt"))):
        p = subprocess.run([TOOL, "pkt", path], capture_output=True, timeout=60, check=True)
        out += [json.loads(line) for line in p.stdout.decode("ascii").splitlines()[1:]]
    return out


def dest(msg):
    """The 4D destination of a netmail (INTL/TOPT kludges complete it)."""
    k = dict((name.rstrip(":").upper(), value) for name, value in msg["kludges"])
    zone = k["INTL"].split()[0].split(":")[0] if "INTL" in k else "2"
    point = k.get("TOPT")
    return "%s:%d/%d%s" % (zone, msg["dest_net"], msg["dest_node"], "." + point if point else "")


class SmtpRecipientTest(unittest.TestCase):
    def send(self, rcpts, headers):
        with CorvaneNode({"Address": "2:5020/100", "PktOrigAddress": "2:5020/100"}) as node:
            c = LineClient(node.connect("smtp"))
            c.line()
            self.assertTrue(c.cmd("HELO test").startswith("250"))
            self.assertTrue(c.cmd("MAIL FROM:<ivan@example.com>").startswith("250"))
            for r in rcpts:
                reply = c.cmd("RCPT TO:<%s>" % r)
                self.assertTrue(reply.startswith("250"), reply)
            self.assertTrue(c.cmd("DATA").startswith("354"))
            c.sock.sendall(("".join(h + "\r\n" for h in headers) + "Subject: s\r\n\r\nbody\r\n.\r\n").encode("latin-1"))
            reply = c.line()
            self.assertTrue(reply.startswith("250"), reply)
            c.cmd("QUIT")
            c.close()
            return [(m["to"], dest(m)) for m in messages(node)]

    def test_one_netmail_per_person(self):
        cases = [
            ("named header, bare envelope", ["2:5020/1042.1"], ["To: Sysop <2:5020/1042.1>"],
             [("Sysop", "2:5020/1042.1")]),
            ("repeated RCPT", ["2:5020/9", "2:5020/9", "Sysop@p0.f9.n5020.z2.fidonet.org"], [],
             [("Sysop", "2:5020/9")]),
            ("node form is FTN, not the Internet gate", ["Walter_Mitty@f889.n5040.z2.fidonet.org"], [],
             [("Walter Mitty", "2:5040/889")]),
            ("bare To list, own names", [],
             ["To: Anna_Smirnova@f1.n5020.z2.fidonet.org, Boris.Ivanov@P2.F1.N5020.Z2.FTN"],
             [("Boris Ivanov", "2:5020/1.2"), ("Anna Smirnova", "2:5020/1")]),
        ]
        for what, rcpts, headers, want in cases:
            with self.subTest(what):
                self.assertEqual(self.send(rcpts, headers), want)


if __name__ == "__main__":
    unittest.main()
