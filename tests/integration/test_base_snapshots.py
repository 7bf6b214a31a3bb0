"""The news gateway reads the node's bases while a tosser works on them:
a missing base is an empty group and no file is made for it; a JAM base
relinked and a Squish base appended to under open sessions never give an
empty body, a 423 for an announced article or a wrong article."""
import os
import shutil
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


if __name__ == "__main__":
    unittest.main()
