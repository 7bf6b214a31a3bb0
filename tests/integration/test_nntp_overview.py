"""Overview lines of large groups through a real socket: ranges that cross
the server's chunks of prepared lines give exactly the lines it makes one
article at a time, for Squish and JAM, also while several clients read the
same cold group at once, and after the tosser appended to the base."""
import os
import socket
import subprocess
import threading
import unittest

from corvane_harness import WAIT_LIMIT, CorvaneNode, LineClient

TOOL = os.environ.get("CORVANE_TOOL", "corvane-tool")


class Client(LineClient):
    """Exact bytes of status and data lines."""

    def __init__(self, port):
        super().__init__(socket.create_connection(("127.0.0.1", port), timeout=WAIT_LIMIT))
        self.line()

    def line(self):
        return self.line_bytes()

    def block(self, text):
        status = self.cmd(text)
        if not status.startswith(b"224"):
            raise AssertionError("%s: %r" % (text, status))
        lines = []
        while True:
            line = self.line()
            if line == b".":
                return lines
            lines.append(line[1:] if line.startswith(b"..") else line)


def mkbase(kind, count, path, seed):
    subprocess.run([TOOL, "mkbase", "--type", kind, "--count", str(count), "--seed", str(seed), path],
                   check=True, capture_output=True)


class OverviewOfLargeGroups(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = CorvaneNode(keys={"DefaultGroups": "*"}, start=False)
        bases = cls.node.path("bases")
        os.makedirs(bases)
        mkbase("squish", 2600, os.path.join(bases, "big"), 5)
        mkbase("jam", 1500, os.path.join(bases, "bigjam"), 6)
        cls.node.write("areas.cfg", "EchoArea BIG %s -$ -$gA\nEchoArea BIGJAM %s -j -$gA\n" % (
            os.path.join(bases, "big"), os.path.join(bases, "bigjam")))
        cls.node.start()

    @classmethod
    def tearDownClass(cls):
        cls.node.__exit__(None, None, None)

    def client(self):
        c = Client(self.node.ports["nntp"])
        self.addCleanup(c.close)
        return c

    def one_at_a_time(self, client, number):
        """The line the server makes for the current article alone."""
        self.assertTrue(client.cmd("STAT %d" % number).startswith(b"223"))
        lines = client.block("XOVER")
        self.assertEqual(len(lines), 1)
        return lines[0]

    def test_ranges_equal_single_articles(self):
        for group in ("BIG", "BIGJAM"):
            with self.subTest(group=group):
                c = self.client()
                status = c.cmd("GROUP " + group).split()
                count, first, last = int(status[1]), int(status[2]), int(status[3])
                everything = c.block("XOVER %d-" % first)
                self.assertEqual(len(everything), count)
                numbers = [int(line.split(b"\t", 1)[0]) for line in everything]
                self.assertEqual(numbers, sorted(numbers))
                self.assertEqual((numbers[0], numbers[-1]), (first, last))
                for line in everything:
                    fields = line.split(b"\t")
                    self.assertEqual(len(fields), 9, line)
                    self.assertTrue(fields[6].isdigit() and fields[7].isdigit(), line)
                    self.assertTrue(fields[8].startswith(b"Xref: ") and fields[8].endswith(
                        b" %s:%s" % (group.encode(), fields[0])), line)
                # Around the chunk boundaries, and the ends.
                for i in (0, 1, 1022, 1023, 1024, 1025, 2047, 2048, count - 1):
                    if i < count:
                        self.assertEqual(everything[i], self.one_at_a_time(c, numbers[i]), numbers[i])
                # Ranges that start and end inside chunks.
                for a, b in ((1000, 1100), (1023, 1024), (5, 5), (count - 3, count + 50)):
                    a, b = min(a, count - 1), min(b, count - 1)
                    want = everything[a:b + 1]
                    self.assertEqual(c.block("XOVER %d-%d" % (numbers[a], numbers[b])), want)
                self.assertEqual(c.block("XOVER %d-%d" % (last + 1, last + 100)), [])

    def test_clients_reading_a_cold_group_together(self):
        # A group nobody read yet in this server: BIGJAM in a fresh node.
        results, errors = [None] * 4, []

        def read(k):
            try:
                c = Client(node.ports["nntp"])
                c.cmd("GROUP BIG")
                results[k] = c.block("XOVER 1-")
                c.close()
            except Exception as e:  # reported below
                errors.append(e)

        with CorvaneNode(keys={"DefaultGroups": "*"}, start=False) as node:
            node.write("areas.cfg", "EchoArea BIG %s -$ -$gA\n" % self.node.path("bases/big"))
            node.start()
            threads = [threading.Thread(target=read, args=(k,)) for k in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        self.assertEqual(errors, [])
        self.assertEqual(len(results[0]), 2600)
        for r in results[1:]:
            self.assertEqual(r, results[0])

    def test_appended_base_is_seen_by_the_next_group(self):
        with CorvaneNode(keys={"DefaultGroups": "*"}, start=False) as node:
            base = node.path("grow")
            mkbase("squish", 1030, base, 9)
            node.write("areas.cfg", "EchoArea GROW %s -$ -$gA\n" % base)
            node.start()
            c = Client(node.ports["nntp"])
            self.addCleanup(c.close)
            self.assertTrue(c.cmd("GROUP GROW").startswith(b"211 1030 "))
            before = c.block("XOVER 1-")
            # The tosser rewrites the area with more messages.
            for ext in (".sqd", ".sqi"):
                os.remove(base + ext)
            mkbase("squish", 1040, base, 10)
            self.assertTrue(c.cmd("GROUP GROW").startswith(b"211 1040 "))
            after = c.block("XOVER 1-")
            self.assertEqual(len(after), 1040)
            self.assertNotEqual(after[:1030], before)
            self.assertEqual(after[1035], self.one_at_a_time(c, int(after[1035].split(b"\t")[0])))


if __name__ == "__main__":
    unittest.main()
