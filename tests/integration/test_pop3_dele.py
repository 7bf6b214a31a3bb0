"""POP3 DELE as RFC 1939 has it, driven by poplib against a copy of the
fixture netmail folder: a message marked deleted is not counted, not listed
and not retrieved until RSET, and only QUIT removes it."""
import glob
import os
import poplib
import shutil
import unittest

from corvane_harness import FIXTURES, CorvaneNode

USERS = "link 2:5020/1042.7 ~\"Ivan Petrov\" #ivanpw &OEM\n"


class Pop3DeleTest(unittest.TestCase):
    def setUp(self):
        self.node = CorvaneNode({"Address": "2:5020/1042", "UsersCfg": "users.cfg"}, start=False)
        self.node.write("users.cfg", USERS)
        for f in sorted(glob.glob(os.path.join(FIXTURES, "netmail", "*.msg"))):
            shutil.copyfile(f, self.node.path("netmail/" + os.path.basename(f)))
        self.node.start()

    def tearDown(self):
        self.node.close()

    def pop(self):
        p = poplib.POP3("127.0.0.1", self.node.ports["pop3"], timeout=60)
        p.user("Ivan Petrov")
        p.pass_("ivanpw")
        return p

    def test_marked_message_is_gone_until_rset_and_removed_at_quit(self):
        p = self.pop()
        count, size = p.stat()
        self.assertGreaterEqual(count, 2)
        listed = {int(l.split()[0]): int(l.split()[1]) for l in p.list()[1]}
        uids = {int(l.split()[0]): l.split()[1].decode() for l in p.uidl()[1]}
        second = sorted(listed)[1]
        p.dele(second)
        self.assertEqual(p.stat(), (count - 1, size - listed[second]))
        self.assertNotIn(second, [int(l.split()[0]) for l in p.list()[1]])
        self.assertNotIn(second, [int(l.split()[0]) for l in p.uidl()[1]])
        for call in (lambda: p.retr(second), lambda: p.top(second, 0), lambda: p.dele(second),
                     lambda: p.list(second), lambda: p.uidl(second)):
            with self.assertRaises(poplib.error_proto) as e:
                call()
            self.assertIn(b"already deleted", e.exception.args[0])
        # The others keep their numbers.
        self.assertTrue(p.retr(sorted(listed)[0])[0].startswith(b"+OK"))
        p.rset()
        self.assertEqual(p.stat(), (count, size))
        self.assertTrue(p.retr(second)[0].startswith(b"+OK"))
        p.dele(second)
        p.quit()
        self.assertNotIn(uids[second], os.listdir(self.node.path("netmail")))
        p = self.pop()
        self.assertEqual(p.stat()[0], count - 1)
        p.quit()


if __name__ == "__main__":
    unittest.main()
