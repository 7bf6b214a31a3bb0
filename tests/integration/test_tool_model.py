"""corvane-tool's FTN model subcommands: addr, pkt, areas, users.

two_messages.pkt is the packet that the packet writer produces byte for byte
(unit test PacketTest.WritesTheFixtureByteForByte), so reading it here checks
that a written packet reads back with every field it was given.
"""
import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

TOOL = os.environ.get("CORVANE_TOOL", "corvane-tool")
FIXTURES = os.environ.get("CORVANE_FIXTURES", os.path.join(os.path.dirname(__file__), "..", "fixtures"))
PACKET = os.path.join(FIXTURES, "model", "two_messages.pkt")


def run(*args):
    p = subprocess.run([TOOL, *args], capture_output=True, timeout=60)
    text = p.stdout.decode("ascii")  # output is plain ASCII JSON
    return p.returncode, [json.loads(line) for line in text.splitlines()]


def b(s):
    """JSON text back to the bytes it stands for."""
    return s.encode("latin-1")


class AddrTest(unittest.TestCase):
    def test_forms(self):
        rc, (a,) = run("addr", "Mary Smith <3:33/44.5@othernet>")
        self.assertEqual(rc, 0)
        self.assertEqual(a, {
            "name": "Mary Smith", "user": "", "host": "", "domain": "othernet",
            "zone": 3, "net": 33, "node": 44, "point": 5, "is_ftn": True,
            "as_4d": "3:33/44.5", "as_5d": "3:33/44.5@othernet",
            "as_rfc": "Mary_Smith@p5.f44.n33.z3.othernet (Mary Smith)",
            "as_string": "3:33/44.5@othernet"})
        rc, (a,) = run("addr", '"Joe" <joe@example.com>')
        self.assertEqual((a["name"], a["user"], a["host"], a["is_ftn"]), ("Joe", "joe", "example.com", False))
        self.assertEqual(a["as_string"], "joe@example.com (Joe)")
        rc, (a,) = run("addr", "Sysop@p0.f44.n33.z3")
        self.assertEqual((a["as_5d"], a["domain"], a["host"], a["is_ftn"]), ("3:33/44", "", "", True))

    def test_high_bit_bytes_are_lossless(self):
        p = subprocess.run([TOOL, "addr", b"\x8f\xe0 <2:5020/1>"], capture_output=True, timeout=60)
        self.assertIn(b"\\u008f\\u00e0", p.stdout)
        self.assertEqual(b(json.loads(p.stdout)["name"]), b"\x8f\xe0")


class PktTest(unittest.TestCase):
    def test_fixture_packet(self):
        rc, objs = run("pkt", PACKET)
        self.assertEqual(rc, 0)
        header, echo, net = objs
        self.assertEqual(header, {"orig": "2:5020/1042.7", "dest": "2:5020/1",
                                  "date": "2026-12-09 13:45:30", "password": "SECRET12",
                                  "type": 2, "capability": 1})
        self.assertEqual((echo["orig_node"], echo["dest_node"], echo["orig_net"], echo["dest_net"]),
                         (1042, 1, 5020, 5020))
        self.assertEqual((echo["attr"], echo["cost"], echo["date"]), (0x100, 0, "09 Dec 26  13:45:30"))
        self.assertEqual((echo["to"], echo["from"]), ("All", "Ivan Petrov"))
        self.assertEqual(b(echo["subject"]), b"\x8f\xe0\xa8\xa2\xa5\xe2 (hello)")
        self.assertEqual(echo["kludges"], [
            ["AREA:", "R50.TEST"], ["MSGID:", "2:5020/1042.7 6757a2b1"], ["PID:", "Corvane 0.1"],
            ["FMPT", "7"], ["SEEN-BY:", "5020/1 1042"], ["PATH:", "5020/1042"]])
        self.assertEqual(b(echo["body"]), b"First line\r\x8f\xe0\xa8\xa2\xa5\xe2 \x8d\r")
        self.assertEqual(echo["tear"], "Corvane")
        self.assertEqual(echo["origin"], " * Origin: Test Station (2:5020/1042.7)")
        self.assertEqual((net["to"], net["subject"], net["attr"], net["body"], net["tear"]),
                         ("Sysop", "Netmail", 0x101, "Hello Sysop", ""))
        self.assertEqual(net["kludges"][0], ["INTL", "2:5020/1 2:5020/1042"])
        self.assertEqual(net["kludges"][-1], ["Via", "Corvane 2:5020/1042.7 @20261209.134531"])

    def test_damaged_packets(self):
        with open(PACKET, "rb") as f:
            data = f.read()
        with tempfile.TemporaryDirectory() as tmp:
            cases = {
                "cut in second message": (data[:400], 2),
                "no end marker": (data[:-2], 3),
                "bad message type": (data[:58] + b"\x07\x00" + data[60:], 1),
                "cut in header": (data[:30], 0),
            }
            for name, (content, readable) in cases.items():
                with self.subTest(name):
                    path = os.path.join(tmp, "bad.pkt")
                    with open(path, "wb") as f:
                        f.write(content)
                    rc, objs = run("pkt", path)
                    self.assertNotEqual(rc, 0)
                    self.assertEqual(len(objs), readable + 1)
                    self.assertIn("error", objs[-1])
            rc, objs = run("pkt", os.path.join(tmp, "missing.pkt"))
            self.assertNotEqual(rc, 0)
            self.assertIn("error", objs[-1])


class CfgTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_squish_areas(self):
        path = self.write("squish.cfg",
                          b"; tosser areas\n"
                          b"NetArea NETMAIL /fido/netmail -$\n"
                          b"EchoArea R50.SYSOP /fido/r50 -$ -$gB -$n\"Sysops here\"\n"
                          b"EchoArea PASS Passthrough -0\n"
                          b"BadArea BAD /fido/bad -j\n")
        rc, areas = run("areas", path)
        self.assertEqual(rc, 0)
        self.assertEqual(areas[0], {"list": "echo", "tag": "R50.SYSOP", "path": "/fido/r50",
                                    "description": "Sysops here", "base_type": 2,
                                    "group": ord("B"), "passthrough": False})
        self.assertEqual([(a["list"], a["tag"]) for a in areas],
                         [("echo", "R50.SYSOP"), ("echo", "PASS"), ("net", "NETMAIL"), ("bad", "BAD")])
        self.assertEqual((areas[1]["path"], areas[1]["passthrough"], areas[1]["group"]), ("", True, 0))

    def fastecho(self, records, area_count=None):
        header = bytearray(4644)
        struct.pack_into("<HH", header, 6, 1, len(records) if area_count is None else area_count)
        struct.pack_into("<HI", header, 4638, 16, 8)
        data = bytes(header) + b"\x11" * 16 + b"\x22" * 8
        for tag, kind, storage, group, path, desc in records:
            r = bytearray(190)
            r[0:len(tag)] = tag
            struct.pack_into("<H", r, 52, 0x4000)
            r[61] = group
            r[62] = storage | kind << 4
            r[82:82 + len(path)] = path
            r[138:138 + len(desc)] = desc
            data += bytes(r)
        return data

    def test_fastecho_areas(self):
        data = self.fastecho([(b"R50.SYSOP", 0, 2, 1, b"/fido/r50", b"Sysops"),
                              (b"NETMAIL", 1, 3, 0, b"/fido/net", b"")])
        rc, areas = run("areas", self.write("fe.cfg", data), "--fastecho")
        self.assertEqual(rc, 0)
        self.assertEqual(areas, [
            {"list": "echo", "tag": "R50.SYSOP", "path": "/fido/r50", "description": "Sysops",
             "base_type": 2, "group": ord("B"), "passthrough": False},
            {"list": "net", "tag": "NETMAIL", "path": "/fido/net", "description": "",
             "base_type": 3, "group": ord("A"), "passthrough": False}])
        path = self.write("short.cfg", data[:-100])
        rc, objs = run("areas", "--fastecho", path)
        self.assertNotEqual(rc, 0)
        self.assertEqual([o.get("tag") for o in objs[:-1]], ["R50.SYSOP"])
        self.assertEqual(objs[-1], {"error": "Scan file error. Filename: " + path})

    def test_users(self):
        path = self.write("users.cfg",
                          b"; users\n"
                          b"link 2:9999/99.1 ~\"Test User\" #secret $AB $-B &ANSI\n"
                          b"link 2:9999/99.2 #nameless\n"
                          b"LINK 2:9999/99.3 ~\"\x88\xa2\xa0\xad\" &OEM\n"
                          # bytes above 0x7F end an unquoted word: no name, no user
                          b"link 2:9999/99.4 ~\x88\xa2\xa0\xad\n")
        rc, users = run("users", path)
        self.assertEqual(rc, 0)
        self.assertEqual(users[0], {"name": "Test User", "address": "2:9999/99.1", "password": "secret",
                                    "groups": "AB", "ro_groups": "B", "charset": "ANSI"})
        self.assertEqual(len(users), 2)
        self.assertEqual(b(users[1]["name"]), b"\x88\xa2\xa0\xad")
        rc, objs = run("users", os.path.join(self.tmp, "missing.cfg"))
        self.assertNotEqual(rc, 0)
        self.assertIn("Unable open file", objs[-1]["error"])


if __name__ == "__main__":
    unittest.main()
