"""corvane-tool mkbase: the synthetic bases the benchmarks run on.

The files are read back here byte by byte, independently of the writers, so a
base that a real reader would reject (wrong offsets, subfield lengths that do
not add up, a count that disagrees with the index) fails here first.
"""
import filecmp
import json
import os
import struct
import subprocess
import tempfile
import unittest
import zlib

TOOL = os.environ.get("CORVANE_TOOL", "corvane-tool")


def mkbase(*args, cwd=None):
    p = subprocess.run([TOOL, "mkbase"] + [str(a) for a in args], capture_output=True, text=True,
                       cwd=cwd)
    if p.returncode != 0:
        raise AssertionError("mkbase %s: %s" % (args, p.stderr))


def jam_crc(data):
    return zlib.crc32(data.lower()) ^ 0xFFFFFFFF


def read(path):
    with open(path, "rb") as f:
        return f.read()


def read_jam(path):
    jhr, jdx, jdt = read(path + ".jhr"), read(path + ".jdx"), read(path + ".jdt")
    assert jhr[:4] == b"JAM\0"
    active = struct.unpack_from("<I", jhr, 12)[0]
    msgs = []
    for i in range(len(jdx) // 8):
        crc, off = struct.unpack_from("<II", jdx, i * 8)
        assert jhr[off:off + 4] == b"JAM\0", "index entry %d points at no header" % i
        sublen, = struct.unpack_from("<I", jhr, off + 8)
        replyto, = struct.unpack_from("<I", jhr, off + 24)
        number, = struct.unpack_from("<I", jhr, off + 48)
        txt_off, txt_len = struct.unpack_from("<II", jhr, off + 60)
        subs, p, end = [], off + 76, off + 76 + sublen
        while p < end:
            lo, _hi, n = struct.unpack_from("<HHI", jhr, p)
            subs.append((lo, jhr[p + 8:p + 8 + n]))
            p += 8 + n
        assert p == end, "subfields of message %d overrun their length" % number
        assert txt_off + txt_len <= len(jdt)
        msgs.append(dict(crc=crc, number=number, replyto=replyto, subs=subs,
                         text=jdt[txt_off:txt_off + txt_len]))
    return active, msgs


def squish_hash(name):
    h = 0
    for c in name:  # bytes taken unsigned, as Squish tossers hash them
        if 65 <= c <= 90:
            c += 32
        h = (h * 16 + c) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h |= (g >> 24) | g
    return h & 0x7FFFFFFF


def read_squish(path):
    sqd, sqi = read(path + ".sqd"), read(path + ".sqi")
    count, = struct.unpack_from("<I", sqd, 4)
    uid, = struct.unpack_from("<I", sqd, 20)
    first, last, free_head, free_tail, end = struct.unpack_from("<5I", sqd, 104)
    assert struct.unpack_from("<HH", sqd, 128)[1] == 28
    assert (free_head, free_tail, end) == (0, 0, len(sqd))
    assert len(sqi) == 12 * count and uid == count + 1
    msgs, off, prev = [], first, 0
    while off:
        ident, nxt, prv, flen, mlen, clen, ftype = struct.unpack_from("<7IH", sqd, off)[:7]
        assert ident == 0xAFAE4453 and prv == prev and flen >= mlen
        frame_off, umsgid, hashed = struct.unpack_from("<3I", sqi, 12 * len(msgs))
        assert frame_off == off and umsgid == len(msgs) + 1
        body = sqd[off + 28:off + 28 + mlen]
        to = body[40:76].split(b"\0")[0]
        assert hashed == squish_hash(to)
        control = body[238:238 + clen]
        assert control.endswith(b"\0") and body.endswith(b"\0")
        msgs.append(dict(to=to, control=control[:-1], text=body[238 + clen:-1],
                         replyto=struct.unpack_from("<I", body, 174)[0]))
        prev, off = off, nxt
    assert prev == last and len(msgs) == count
    return msgs


class MkBaseTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_same_seed_same_bytes_other_seed_other_bytes(self):
        for name, seed in (("a", 5), ("b", 5), ("c", 6)):
            mkbase("--type", "jam", "--count", 300, "--seed", seed, os.path.join(self.dir, name))
        for ext in (".jhr", ".jdx", ".jdt"):
            a, b, c = (os.path.join(self.dir, n + ext) for n in "abc")
            self.assertTrue(filecmp.cmp(a, b, shallow=False), ext)
            self.assertFalse(filecmp.cmp(a, c, shallow=False), ext)

    def test_jam_base_is_consistent_and_realistic(self):
        path = os.path.join(self.dir, "sub", "echo")
        mkbase("--type", "jam", "--count", 500, "--seed", 3, path)
        active, msgs = read_jam(path)
        self.assertEqual(active, 500)
        self.assertEqual([m["number"] for m in msgs], list(range(1, 501)))
        msgids, replies, high = {}, 0, 0
        for m in msgs:
            subs = {}
            for sid, data in m["subs"]:
                subs.setdefault(sid, []).append(data)
            self.assertEqual(m["crc"], jam_crc(subs[3][0]))  # index CRC of the receiver
            msgid = subs[4][0]
            self.assertNotIn(msgid, msgids)
            msgids[msgid] = m["number"]
            self.assertIn(7, subs)  # PID
            self.assertTrue(subs.get(2001) and subs.get(2002))  # SEEN-BY and PATH
            if 5 in subs:  # a reply names an earlier message both ways
                replies += 1
                self.assertEqual(msgids.get(subs[5][0]), m["replyto"])
                self.assertTrue(subs[6][0].startswith(b"Re: "))
            self.assertTrue(800 <= len(m["text"]) <= 3500, len(m["text"]))
            self.assertIn(b" * Origin: ", m["text"])
            self.assertNotIn(b"\n", m["text"])
            high += any(b >= 0x80 for b in m["text"])
        self.assertGreater(replies, 150)
        self.assertGreater(high, 450)  # code page 866 text

    def test_squish_base_is_consistent(self):
        path = os.path.join(self.dir, "echo")
        mkbase("--type", "squish", "--count", 300, "--seed", 4, path)
        msgs = read_squish(path)
        self.assertEqual(len(msgs), 300)
        ids = {}
        for n, m in enumerate(msgs, 1):
            kludges = dict(k.split(b" ", 1) for k in m["control"].split(b"\x01")[1:])
            ids[kludges[b"MSGID:"]] = n
            if b"REPLY:" in kludges:
                self.assertEqual(ids[kludges[b"REPLY:"]], m["replyto"])
            self.assertIn(b"\rSEEN-BY: ", m["text"])
            self.assertIn(b"\r\x01PATH: ", m["text"])

    def test_one_pass_squish_writer_equals_posting_through_the_base(self):
        # Same relative name in two folders: the base header holds the path.
        for sub, writer in (("posted", "base"), ("direct", "direct")):
            os.mkdir(os.path.join(self.dir, sub))
            mkbase("--type", "squish", "--writer", writer, "--count", 400, "--seed", 8, "area",
                   cwd=os.path.join(self.dir, sub))
        for ext in (".sqd", ".sqi"):
            self.assertTrue(filecmp.cmp(os.path.join(self.dir, "posted", "area" + ext),
                                        os.path.join(self.dir, "direct", "area" + ext),
                                        shallow=False), ext)

    def test_the_product_readers_read_every_message(self):
        for kind in ("squish", "jam"):
            path = os.path.join(self.dir, kind)
            mkbase("--type", kind, "--count", 200, "--seed", 2, path)
            p = subprocess.run([TOOL, "base", path, "--type", kind], capture_output=True,
                               text=True, check=True)
            rows = [json.loads(line) for line in p.stdout.splitlines()]
            self.assertEqual(len(rows), 200, kind)
            for n, r in enumerate(rows, 1):
                self.assertNotIn("error", r, kind)
                self.assertEqual(r["msgid"], n, kind)
                self.assertIn("MSGID: ", r["kludges"], kind)
                self.assertIn(" * Origin: ", r["text"], kind)

    def test_netmail_folder_gives_the_owner_his_share(self):
        folder = os.path.join(self.dir, "netmail")
        mkbase("--type", "msg", "--count", 400, "--mine", 20, "--to", "2:5020/1042.3",
               "--to-name", "Some Owner", "--seed", 9, folder)
        names = os.listdir(folder)
        self.assertEqual(len(names), 400)
        mine = 0
        for n in names:
            data = read(os.path.join(folder, n))
            self.assertGreater(len(data), 190)
            self.assertEqual(data[-1:], b"\0")
            to = data[36:72].split(b"\0")[0]
            dest_node, = struct.unpack_from("<H", data, 166)
            dest_net, = struct.unpack_from("<H", data, 174)
            text = data[190:]
            self.assertTrue(text.startswith(b"\x01INTL "))
            if b"\x01TOPT 3\r" in text and dest_net == 5020 and dest_node == 1042:
                mine += 1
                self.assertEqual(to, b"Some Owner")
        self.assertEqual(mine, 20)

    def test_bad_arguments_are_refused(self):
        for args in (["--type", "zip", "--count", 1, "x"], ["--type", "jam", "x"],
                     ["--type", "jam", "--count", "ten", "x"], ["--type", "jam", "--count", 1]):
            p = subprocess.run([TOOL, "mkbase"] + [str(a) for a in args], capture_output=True)
            self.assertNotEqual(p.returncode, 0, args)


if __name__ == "__main__":
    unittest.main()
