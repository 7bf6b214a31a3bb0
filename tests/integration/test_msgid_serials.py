"""MSGID serials stay unique across restarts and across two gateway
processes of one node: posts are made over NNTP as fast as the server takes
them and the serials are read back from the packets in PktDir."""
import glob
import json
import os
import shutil
import subprocess
import threading
import unittest

from corvane_harness import CorvaneNode, FIXTURES, TOOL, LineClient

AREAS = "EchoArea TALK bases/talk -$ -$gA\n"


def make_node(config_name="corvane.cfg", **keys):
    conf = {"DefaultGroups": "A", "PktOrigAddress": "2:9999/99"}
    conf.update(keys)
    node = CorvaneNode(conf, start=False, config_name=config_name)
    node.write("areas.cfg", AREAS)
    os.makedirs(node.path("bases"), exist_ok=True)
    for ext in ("sqd", "sqi"):
        shutil.copy(os.path.join(FIXTURES, "bases", "talk." + ext), node.path("bases"))
    return node


def serials(node):
    """The MSGID serials of every message in the node's packets."""
    found = []
    for path in sorted(glob.glob(node.path("out/*.pkt"))):
        p = subprocess.run([TOOL, "pkt", path], capture_output=True, timeout=60, check=True)
        for line in p.stdout.decode("ascii").splitlines()[1:]:
            for name, value in json.loads(line)["kludges"]:
                if name.rstrip(":").upper() == "MSGID":
                    found.append(int(value.split()[1], 16))
    return found


def post_many(node, count, tag):
    """Posts `count` articles on one connection as fast as they are taken."""
    c = LineClient(node.connect("nntp"))
    c.line()
    for i in range(count):
        assert c.cmd("POST").startswith("340")
        c.sock.sendall(("From: Tester <t@example.org>\r\nNewsgroups: talk\r\nSubject: %s %d\r\n\r\n"
                        "body %d\r\n.\r\n" % (tag, i, i)).encode("ascii"))
        reply = c.line()
        assert reply.startswith("240"), reply
    c.cmd("QUIT")
    c.close()


class SerialTest(unittest.TestCase):
    def test_bursts_across_restarts_and_a_lost_state_file_give_distinct_serials(self):
        with make_node() as node:
            node.start()
            post_many(node, 50, "first")
            self.assertEqual(node.stop(), 0)
            self.assertTrue(os.path.exists(node.path("corvane.msgid")))
            node.start()
            post_many(node, 50, "second")
            self.assertEqual(node.stop(), 0)
            got = serials(node)
            self.assertEqual(len(got), 100)
            self.assertEqual(len(set(got)), 100)
            # A lost state file: the packets still in PktDir carry the
            # newest serials, and the restart continues above them.
            os.remove(node.path("corvane.msgid"))
            node.start()
            post_many(node, 5, "third")
            self.assertEqual(node.stop(), 0)
            after = serials(node)
            self.assertEqual(len(set(after)), 105)
            self.assertGreater(min(set(after) - set(got)), max(got))
            self.assertIn("MSGID state file", node.debug_log())
            self.assertIn("is missing", node.debug_log())

    def test_state_file_key_names_the_file(self):
        with make_node(MsgIdStateFile="state/serials") as node:
            os.makedirs(node.path("state"))
            node.start()
            post_many(node, 3, "named")
            self.assertTrue(os.path.exists(node.path("state/serials")))
            self.assertFalse(os.path.exists(node.path("corvane.msgid")))

    def test_two_processes_on_one_configuration_folder(self):
        first = make_node()
        # The second configuration lives in the same folder (same state
        # file, same PktDir) with ports of its own.
        second = CorvaneNode({"DefaultGroups": "A", "PktOrigAddress": "2:9999/99", "PktDir": "out",
                              "AreasCfg": "areas.cfg"}, start=False, config_name="second.cfg")
        shutil.rmtree(second.dir)
        second.dir = first.dir
        with first, second:
            first.start()
            second.start()
            errors = []

            def run(node, tag):
                try:
                    post_many(node, 40, tag)
                except Exception as e:  # reported below
                    errors.append(e)

            threads = [threading.Thread(target=run, args=(n, t)) for n, t in ((first, "a"), (second, "b"))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(errors, [])
            got = serials(first)
            self.assertEqual(len(got), 80)
            self.assertEqual(len(set(got)), 80)


if __name__ == "__main__":
    unittest.main()
