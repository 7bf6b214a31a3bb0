"""The news gateway reads the node's bases while a tosser works on them:
a missing base is an empty group and no file is made for it; a JAM base
relinked and a Squish base appended to under open sessions never give an
empty body, a 423 for an announced article or a wrong article."""
import os
import random
import shutil
import struct
import threading
import time
import unittest

from corvane_harness import CorvaneNode, FIXTURES, LineClient

AREAS = """\
EchoArea TALK bases/talk -$ -$gA
EchoArea JAMTALK bases/jamtalk -j -$gA
EchoArea NOSQUISH bases/typo/nosquish -$ -$gA
EchoArea NOJAM bases/nojam -j -$gA
"""


def make_node(areas=AREAS, **keys):
    conf = {"DefaultGroups": "A", "NNTPLogLevel": 1}
    conf.update(keys)
    node = CorvaneNode(conf, start=False)
    node.write("areas.cfg", areas)
    os.makedirs(node.path("bases"), exist_ok=True)
    for name in os.listdir(os.path.join(FIXTURES, "bases")):
        if name.startswith(("talk.", "jamtalk.")) and not name.endswith(".txt"):
            shutil.copy(os.path.join(FIXTURES, "bases", name), node.path("bases"))
    return node


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


def read_block(c):
    lines = []
    while True:
        line = c.line()
        if line == ".":
            return lines
        lines.append(line[1:] if line.startswith("..") else line)


class MissingBaseTest(unittest.TestCase):
    def test_missing_bases_are_empty_groups_and_no_file_is_made(self):
        with make_node() as node:
            node.start()
            before = files_under(node.path("bases"))
            for _ in range(2):  # two sessions: the absence is logged once
                c = LineClient(node.connect("nntp"))
                c.line()
                self.assertTrue(c.cmd("LIST ACTIVE").startswith("215"))
                active = {l.split()[0].lower(): l.lower() for l in read_block(c)}
                self.assertEqual(active["nosquish"], "nosquish 0 0 y")
                self.assertEqual(active["nojam"], "nojam 0 0 y")
                for group in ("nosquish", "nojam"):
                    self.assertEqual(c.cmd("GROUP " + group), "211 0 0 0 %s group selected" % group)
                    r = c.cmd("XOVER 1-")
                    if r.startswith("224"):
                        self.assertEqual(read_block(c), [])
                    else:
                        self.assertTrue(r.startswith("420"), r)
                    self.assertTrue(c.cmd("ARTICLE 1").startswith("423"))
                # The real bases still read.
                self.assertTrue(c.cmd("GROUP talk").startswith("211 12 "))
                c.cmd("QUIT")
                c.close()
            self.assertEqual(files_under(node.path("bases")), before)
            self.assertFalse(os.path.exists(node.path("bases/typo")))
            log = node.wait_log("nntp", r"Area NOJAM: base '.*' is missing")
            self.assertEqual(log.count("Area NOSQUISH: base 'bases/typo/nosquish' is missing"), 1, log)
            self.assertEqual(log.count("Area NOJAM: base 'bases/nojam' is missing"), 1, log)

            # The tosser makes the base later: the group shows it at once.
            for ext in ("jhr", "jdx", "jdt"):
                shutil.copy(node.path("bases/jamtalk." + ext), node.path("bases/nojam." + ext))
            c = LineClient(node.connect("nntp"))
            c.line()
            r = c.cmd("GROUP nojam")
            self.assertTrue(r.startswith("211 12 "), r)
            c.close()


# ---- bases written the way a tosser and a linker write them ----

def body_of(n):
    return b"Body of message %d\rsecond line of %d\r" % (n, n)


def jam_message(n, extra=b""):
    """Header (with subfields) and text of message n; `extra` adds a kludge
    subfield, as a linker's rewrite adds reply links."""
    subs = b""
    for lo, data in ((0, b"2:9999/1"), (2, b"Writer %d" % n), (3, b"All"), (4, b"2:9999/1 %08x" % n),
                     (6, b"Subject %d" % n)) + (((2000, extra),) if extra else ()):
        subs += struct.pack("<HHI", lo, 0, len(data)) + data
    return subs, body_of(n)


def jam_header(subs_len, n, txt_offset, txt_len, attr=0x01000000):
    return struct.pack("<4sHH17I", b"JAM\0", 1, 0, subs_len, 0, 0, 0, 0, 0, 0, 1700000000 + n, 0, 0, n, attr, 0,
                       txt_offset, txt_len, 0xFFFFFFFF, 0)


def write_jam(path, count):
    jhr = bytearray(struct.pack("<4s5I", b"JAM\0", 1700000000, 1, count, 0xFFFFFFFF, 1).ljust(1024, b"\0"))
    jdx, jdt = b"", b""
    for n in range(1, count + 1):
        subs, text = jam_message(n)
        jdx += struct.pack("<II", 0, len(jhr))
        jhr += jam_header(len(subs), n, len(jdt), len(text)) + subs
        jdt += text
    for ext, data in (("jhr", jhr), ("jdx", jdx), ("jdt", jdt)):
        with open(path + "." + ext, "wb") as f:
            f.write(data)


def pause(slow):
    """A tosser is slower than this test: a short pause between two of its
    writes lets the readers meet each half-done state."""
    if slow:
        time.sleep(0.0005)


def relink_jam(path, n, pass_no, slow=False):
    """Rewrites message n's header as a linker does: a new header with a new
    subfield appended to .jhr, the index pointed at it, the old header marked
    deleted with text length 0; every write in place."""
    jhr = os.open(path + ".jhr", os.O_RDWR)
    jdx = os.open(path + ".jdx", os.O_RDWR)
    try:
        old = struct.unpack("<I", os.pread(jdx, 4, (n - 1) * 8 + 4))[0]
        head = os.pread(jhr, 76, old)
        txt_offset, txt_len = struct.unpack("<II", head[60:68])
        subs, _ = jam_message(n, b"LINK: pass %d" % pass_no)
        end = os.fstat(jhr).st_size
        os.pwrite(jhr, jam_header(len(subs), n, txt_offset, txt_len) + subs, end)
        pause(slow)
        os.pwrite(jdx, struct.pack("<I", end), (n - 1) * 8 + 4)
        pause(slow)
        attr = struct.unpack("<I", head[52:56])[0] | 0x80000000
        os.pwrite(jhr, struct.pack("<I", attr), old + 52)
        os.pwrite(jhr, struct.pack("<I", 0), old + 64)
    finally:
        os.close(jhr)
        os.close(jdx)


def squish_frame(n, prev):
    ctrl = b"\x01MSGID: 2:9999/1 %08x\0" % n
    text = body_of(n) + b"\0"
    xmsg = struct.pack("<I36s36s72s4H4HIIHI9II20s", 0x00020000, b"Writer %d" % n, b"All", b"Subject %d" % n,
                       2, 9999, 1, 0, 2, 9999, 99, 0, 0, 0, 0, 0, *([0] * 9), n, b"01 Jan 26  10:00:00")
    length = len(xmsg) + len(ctrl) + len(text)
    header = struct.pack("<6IHH", 0xAFAE4453, 0, prev, length, length, len(ctrl), 0, 0)
    return header, xmsg + ctrl, text


def squish_header(count, last_frame, end):
    return struct.pack("<HHIIIII80sIIIIIIHH", 256, 0, count, count, 0, 0, count + 1, b"talk",
                       256 if count else 0, last_frame, 0, 0, end, 0, 0, 28).ljust(256, b"\0")


class SquishAppender:
    """Appends messages to a Squish base piece by piece, announcing each in
    the index and the base header before its frame is written."""

    def __init__(self, path):
        self.path = path
        self.count, self.last_frame, self.end = 0, 0, 256
        with open(path + ".sqd", "wb") as f:
            f.write(squish_header(0, 0, 256))
        open(path + ".sqi", "wb").close()

    def append(self, slow=False):
        n = self.count + 1
        header, xmsg, text = squish_frame(n, self.last_frame)
        ofs = self.end
        sqd = os.open(self.path + ".sqd", os.O_RDWR)
        sqi = os.open(self.path + ".sqi", os.O_RDWR)
        try:
            os.pwrite(sqi, struct.pack("<III", ofs, n, 0), (n - 1) * 12)
            os.pwrite(sqd, squish_header(n, ofs, ofs + len(header) + len(xmsg) + len(text)), 0)
            pause(slow)
            os.pwrite(sqd, header, ofs)
            pause(slow)
            os.pwrite(sqd, xmsg, ofs + len(header))
            pause(slow)
            os.pwrite(sqd, text, ofs + len(header) + len(xmsg))
            if self.last_frame:
                os.pwrite(sqd, struct.pack("<I", ofs), self.last_frame + 4)
        finally:
            os.close(sqd)
            os.close(sqi)
        self.count, self.last_frame, self.end = n, ofs, ofs + len(header) + len(xmsg) + len(text)


class Reader:
    """A news session that checks everything GROUP announces: every article
    reads whole and is the article asked for, XOVER has a line for each."""

    def __init__(self, node, group, errors):
        self.c = LineClient(node.connect("nntp"))
        self.c.line()
        self.group, self.errors = group, errors

    def check_article(self, n):
        r = self.c.cmd("ARTICLE %d" % n)
        if not r.startswith("220 %d " % n):
            self.errors.append("ARTICLE %d in %s: %s" % (n, self.group, r))
            return
        text = "\n".join(read_block(self.c))
        body = text.split("\n\n", 1)[1] if "\n\n" in text else ""
        if "Body of message %d\n" % n not in body + "\n":
            self.errors.append("ARTICLE %d in %s has the body %r" % (n, self.group, body))

    def select(self):
        r = self.c.cmd("GROUP " + self.group)
        if not r.startswith("211 "):
            self.errors.append("GROUP %s: %s" % (self.group, r))
            return None
        count, first, last = (int(x) for x in r.split()[1:4])
        return (first, last) if count else None

    def round(self, rng, announced):
        """XOVER and some articles of what the last GROUP announced; the
        session holds the group meanwhile."""
        if announced is None:
            return
        first, last = announced
        r = self.c.cmd("XOVER %d-%d" % (first, last))
        if not r.startswith("224"):
            self.errors.append("XOVER %s: %s" % (self.group, r))
            return
        listed = [int(line.split("\t")[0]) for line in read_block(self.c)]
        if listed != list(range(first, last + 1)):
            missing = sorted(set(range(first, last + 1)) - set(listed))
            self.errors.append("XOVER %d-%d in %s lacks %s" % (first, last, self.group, missing[:10]))
        for n in sorted({last, max(first, last - 1), rng.randint(first, last), rng.randint(first, last)}):
            self.check_article(n)

    def close(self):
        self.c.cmd("QUIT")
        self.c.close()


class TosserAtWorkTest(unittest.TestCase):
    AREAS = "EchoArea JAMECHO bases/jamecho -j -$gA\nEchoArea SQECHO bases/sqecho -$ -$gA\n"

    def test_relinked_jam_base_under_an_open_session(self):
        # Deterministic: the session's view predates every rewrite.
        with make_node(self.AREAS) as node:
            write_jam(node.path("bases/jamecho"), 30)
            node.start()
            errors = []
            reader = Reader(node, "jamecho", errors)
            self.assertTrue(reader.c.cmd("GROUP jamecho").startswith("211 30 1 30"))
            for n in range(1, 31):
                relink_jam(node.path("bases/jamecho"), n, 1)
            for n in range(1, 31):
                reader.check_article(n)
            self.assertEqual(errors, [])
            self.assertTrue(reader.c.cmd("XOVER 1-30").startswith("224"))
            self.assertEqual([int(l.split("\t")[0]) for l in read_block(reader.c)], list(range(1, 31)))
            # The Message-ID lookup follows the rewrite too.
            for n in range(1, 31):
                relink_jam(node.path("bases/jamecho"), n, 2)
            r = reader.c.cmd("ARTICLE <%08x@p0.f1.n9999.z2.ftn>" % 7)
            self.assertTrue(r.startswith("220 7 "), r)
            self.assertIn("Body of message 7", "\n".join(read_block(reader.c)))
            reader.close()

    def test_sessions_read_while_the_tosser_appends_and_the_linker_rewrites(self):
        with make_node(self.AREAS) as node:
            jam = node.path("bases/jamecho")
            write_jam(jam, 40)
            squish = SquishAppender(node.path("bases/sqecho"))
            for _ in range(5):
                squish.append()
            node.start()
            errors, done = [], threading.Event()

            def tosser():
                try:
                    for pass_no in range(1, 4):
                        for n in range(1, 41):
                            relink_jam(jam, n, pass_no, slow=True)
                            squish.append(slow=True)
                finally:
                    done.set()

            def read(group, seed):
                rng = random.Random(seed)
                reader = Reader(node, group, errors)
                rounds = 0
                while not done.is_set() or rounds < 3:
                    if rounds % 4 == 0:
                        announced = reader.select()
                    reader.round(rng, announced)
                    rounds += 1
                reader.close()

            threads = [threading.Thread(target=tosser)] + [
                threading.Thread(target=read, args=(g, i)) for i, g in enumerate(["jamecho", "sqecho"] * 2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(errors[:20], [])
            r = Reader(node, "sqecho", errors)
            self.assertTrue(r.c.cmd("GROUP sqecho").startswith("211 125 1 125"))
            r.close()


if __name__ == "__main__":
    unittest.main()
