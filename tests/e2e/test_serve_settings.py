#!/usr/bin/env python3
"""tqnode serve from the BBS's settings file, as a sysop runs it: serve.conf
in the BBS directory gives where callers and browsers call, the nodes, the
BBS's name and the wait for a key; an option on the command line wins over
its line; --print-config tells each value and where it came from; a file
others could change is refused. The greeting and the farewell carry the
BBS's name.

Needs TQNODE and TQSTATS. Loopback only; every wait is bounded.
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_serve import Caller, run_tqnode  # noqa: E402
from tqnode_serve import listening_port, stop_server, wait_for_sessions  # noqa: E402

TQNODE = os.environ.get("TQNODE", "tqnode")
TQSTATS = os.environ.get("TQSTATS", "tqstats")

SETTINGS = """# The Fjord Line's settings
listen = 127.0.0.1:0
web = 127.0.0.1:0
nodes = 1
bbs-name = The Fjord Line
key-wait = 0
door = %s
"""


class ServeSettingsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.bbs = os.path.realpath(os.path.join(self.tmp.name, "bbs"))
        self.assertEqual(run_tqnode("init", self.bbs).returncode, 0)
        os.unlink(os.path.join(self.bbs, "welcome.txt"))  # the greeting then names the BBS
        self.settings = os.path.join(self.bbs, "serve.conf")
        with open(self.settings, "w") as f:
            f.write(SETTINGS % TQSTATS)
        # The guest's door waits at a pause mark, so its callers hold their nodes.
        self.assertEqual(run_tqnode("user", "--bbs", self.bbs, "set", "Guest", "userLocation=Bergen\x01").returncode, 0)

    def test_print_config_tells_each_value_and_where_it_came_from(self):
        result = run_tqnode("serve", "--bbs", self.bbs, "--print-config", "--nodes", "2")
        self.assertEqual(result.returncode, 0, result.stderr)
        shown = {m.group(1): (m.group(2).strip(), m.group(3)) for m in
                 re.finditer(r"(?m)^([a-z-]+) = (.*?)\s+# (.*)$", result.stdout)}
        at = lambda line: "%s line %d" % (self.settings, line)
        self.assertEqual(shown["listen"], ("127.0.0.1:0", at(2)))
        self.assertEqual(shown["web"], ("127.0.0.1:0", at(3)))
        self.assertEqual(shown["nodes"], ("2", "command line"))
        self.assertEqual(shown["bbs-name"], ("The Fjord Line", at(5)))
        self.assertEqual(shown["door"], (TQSTATS, at(7)))
        self.assertEqual(shown["login-timeout"], ("60", "default"))
        self.assertEqual(shown["dos"], ("no", "default"))
        self.assertIn("# bbs = %s" % self.bbs, result.stdout)

    def test_the_file_serves_and_the_command_line_wins(self):
        # The file says one node; the command line two.
        server = subprocess.Popen([TQNODE, "serve", "--bbs", self.bbs, "--nodes", "2"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=dict(os.environ, HOSTPC_LINE_PACING="off"))
        self.addCleanup(stop_server, server)
        port = listening_port(server)
        self.assertTrue(listening_port(server, "listening for browsers on"))
        # The third from another address: one address has two guests on nodes at most.
        callers = [Caller(port), Caller(port), Caller(port, source="127.0.0.2")]
        for c in callers:
            self.addCleanup(c.close)
        for c in callers[:2]:
            self.assertTrue(c.read_until(rb"Welcome to The Fjord Line!\r\n"), bytes(c.text))
            c.log_in(b"")
            self.assertTrue(c.read_until(rb"Space to Resume"), bytes(c.text)[-300:])
        # key-wait = 0: no "press a key" before the door.
        self.assertNotIn(b"Press any key", callers[0].text)
        callers[2].log_in(b"")
        self.assertTrue(callers[2].read_to_hangup(timeout=30))
        self.assertIn(b"All nodes are busy", callers[2].text)
        for c in callers[:2]:
            c.send(b" ")
            self.assertTrue(c.read_until(rb"seconds left\. Thank you for calling The Fjord Line\. Goodbye!"),
                            bytes(c.text)[-300:])
        rows = wait_for_sessions(self.bbs, 3)
        self.assertEqual(sorted(r["ended"] for r in rows), ["nodes-busy", "normal", "normal"])

    def test_a_file_others_could_change_is_refused(self):
        os.chmod(self.settings, 0o664)
        result = run_tqnode("serve", "--bbs", self.bbs)
        self.assertEqual(result.returncode, 1)
        self.assertIn("%s can be written by its group (mode 0664)" % self.settings, result.stderr)
        self.assertIn("chmod go-w", result.stderr)
        self.assertNotIn("listening", result.stdout)

    def test_a_wrong_line_is_named_and_nothing_serves(self):
        with open(self.settings, "a") as f:
            f.write("max-login = 10\n")
        result = run_tqnode("serve", "--bbs", self.bbs)
        self.assertEqual(result.returncode, 2)
        self.assertIn('%s line 8: there is no setting "max-login" (did you mean "max-logins"?)' % self.settings,
                      result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
