#!/usr/bin/env python3
"""tqnode serve as a sysop watches it: the door checked at start, a door that
cannot be executed named in the node's log, one line per call on standard
output (calls refused because all nodes are busy too), the node's logs kept
call by call, and SIGTERM / SIGINT ending the server at once with a line
saying so, its callers told and hung up.

Needs TQNODE and TQSTATS.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_serve  # noqa: E402  (its telnet caller)
from bbsfiles import DoorInfo  # noqa: E402
from tqnode_serve import Server, stop_server  # noqa: E402

TQNODE = os.environ.get("TQNODE", "tqnode")
TQSTATS = os.environ.get("TQSTATS", "tqstats")
LINE = re.compile(r"^node=(\d+) user=\"([^\"]*)\" start=\S+ end=\S+ ended=(\S+)(?: login=\S+)? in=\d+ out=\d+ "
                  r"peer=\S+$")
run_tqnode = test_serve.run_tqnode


class ServeOutputTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.bbs = os.path.realpath(os.path.join(self.tmp.name, "bbs"))
        result = run_tqnode("init", self.bbs)
        self.assertEqual(result.returncode, 0, result.stderr)
        result = run_tqnode("user", "--bbs", self.bbs, "add", "Ada Lindqvist", "userLocation=Oslo\x01",
                            password=test_serve.ADA_PASSWORD)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.server = None

    def start(self, *extra, door=TQSTATS):
        served = Server(TQNODE, self.bbs, "--door", door, *extra, text=True,
                        env=dict(os.environ, HOSTPC_LINE_PACING="off"))
        self.server, self.port = served.proc, served.port
        self.addCleanup(stop_server, self.server, fail_if_stuck=True)

    def caller(self, name=None, password=None):
        c = test_serve.Caller(self.port)
        self.addCleanup(c.close)
        if name is not None:
            c.log_in(name, password)
        return c

    def stdout_line(self):
        """The next line the server prints, parsed."""
        line = self.server.stdout.readline().strip()
        match = LINE.match(line)
        self.assertTrue(match, line)
        return match.groups()

    def log_lines(self):
        with open(os.path.join(self.bbs, "sessions.log")) as f:
            return [l.strip() for l in f]

    def test_a_missing_door_is_refused_at_start(self):
        result = subprocess.run([TQNODE, "serve", "--listen", "127.0.0.1:0", "--bbs", self.bbs, "--door",
                                 os.path.join(self.tmp.name, "no-door")], capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertIn("the door %s cannot be run (No such file or directory); name it with --door PATH"
                      % os.path.join(self.tmp.name, "no-door"), result.stderr)

    def test_a_door_that_cannot_be_executed_is_named_in_the_node_log(self):
        door = os.path.join(self.tmp.name, "broken-door")
        with open(door, "w") as f:
            f.write("#!/nonexistent/interpreter\n")
        os.chmod(door, 0o755)
        self.start(door=door)
        guest = self.caller(b"")
        self.assertTrue(guest.read_to_hangup())
        self.assertIn(b"The door could not run", bytes(guest.text))
        node, user, ended = self.stdout_line()
        self.assertEqual((node, user, ended), ("1", "Guest", "door-exit-127"))
        with open(os.path.join(self.bbs, "logs", "node1.log")) as f:
            log = f.read()
        self.assertIn("cannot run the door %s: No such file or directory" % door, log)

    def test_one_line_per_call_and_logs_kept_per_call(self):
        self.start("--nodes", "1")
        first = self.caller(b"")
        self.assertTrue(first.read_to_hangup())
        self.assertEqual(self.stdout_line(), ("1", "Guest", "normal"))
        # Node 1 held by a caller at the pause prompt: the next one is refused, and that is a line too.
        waiting = self.caller(b"Ada Lindqvist", test_serve.ADA_PASSWORD)
        self.assertTrue(waiting.read_until(rb"Pause.*Space to Resume"), bytes(waiting.text)[-300:])
        refused = self.caller(b"")
        self.assertTrue(refused.read_to_hangup())
        self.assertIn(b"All nodes are busy", bytes(refused.text))
        self.assertEqual(self.stdout_line(), ("0", "Guest", "nodes-busy"))
        waiting.send(b" ")
        self.assertTrue(waiting.read_to_hangup())
        self.assertEqual(self.stdout_line(), ("1", "Ada Lindqvist", "normal"))
        lines = self.log_lines()
        self.assertEqual([LINE.match(l).group(3) for l in lines], ["normal", "nodes-busy", "normal"])
        # Each call on the node has its own log, newest first.
        logs = os.path.join(self.bbs, "logs")
        self.assertEqual(sorted(n for n in os.listdir(logs) if n.startswith("node1.log")), ["node1.log", "node1.log.1"])
        for name, user in (("node1.log", "Ada Lindqvist"), ("node1.log.1", "Guest")):
            with open(os.path.join(logs, name)) as f:
                self.assertRegex(f.readline(), r"^tqnode: \S+ node 1, %s: .*tqstats\n$" % user)

    def test_a_full_standard_output_holds_nothing_up(self):
        self.start()
        # Whoever reads the server's output has stopped: the pipe is full.
        pipe = os.open("/proc/%d/fd/1" % self.server.pid, os.O_WRONLY | os.O_NONBLOCK)
        try:
            while True:
                os.write(pipe, b"x" * 4096)
        except BlockingIOError:
            pass
        finally:
            os.close(pipe)
        for _ in range(2):
            guest = self.caller(b"")
            self.assertTrue(guest.read_until(rb"Goodbye!"), bytes(guest.text)[-200:])
            self.assertTrue(guest.read_to_hangup())
        self.assertEqual(len(self.log_lines()), 2)

    def test_a_signal_stops_the_server_at_once(self):
        for sig, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(signal=name):
                self.start()
                in_door = self.caller(b"Ada Lindqvist", test_serve.ADA_PASSWORD)
                self.assertTrue(in_door.read_until(rb"Pause.*Space to Resume"), bytes(in_door.text)[-300:])
                at_prompt = self.caller()
                self.assertTrue(at_prompt.read_until(rb"Name: "))
                sent = time.monotonic()
                self.server.send_signal(sig)
                code = self.server.wait(timeout=20)
                took = time.monotonic() - sent
                self.assertEqual(code, 0)
                self.assertLess(took, 10, "a stop waits for no caller")
                out = self.server.stdout.read().strip().split("\n")
                self.assertEqual(out[-1], "stopped by %s: 2 callers told and hung up" % name, out)
                self.assertEqual(sorted(LINE.match(l).group(3) for l in out[:-1]), ["bbs-stopped", "bbs-stopped"])
                for c in (in_door, at_prompt):
                    self.assertTrue(c.read_to_hangup(timeout=10))
                    self.assertIn(b"The BBS is going down now. Please call again later.", bytes(c.text))
                # The door ended in order, as for a lost carrier: it wrote its drop file back.
                with open(os.path.join(self.bbs, "TQDOOR.1"), "rb") as f:
                    self.assertEqual(DoorInfo(f.read()).get("carrierLost"), 1)
                os.unlink(os.path.join(self.bbs, "sessions.log"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
