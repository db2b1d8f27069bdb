#!/usr/bin/env python3
"""tqnode serve as a sysop watches it: the door and every node's
configuration checked at start, every listener open before the server says
it listens, a door that cannot be executed named in the node's log, one line
per call on standard output (calls refused because all nodes are busy too),
calls in which no name was tried summed up instead, the node's logs kept
call by call, standard output and error that nobody reads holding nothing
up, and SIGTERM / SIGINT / SIGHUP ending the server at once with a line
saying so, its callers told and hung up.

Needs TQNODE and TQSTATS.
"""
import os
import re
import signal
import socket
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

    def test_a_node_configuration_the_door_cannot_use_is_refused_at_start(self):
        config1 = os.path.join(self.bbs, "CONFIG.1")
        with open(config1, "rb") as f:
            good = f.read()
        cases = [  # (what is done to the files, --nodes, the fault named, or None: it starts)
            ("CONFIG.1 cut to 5000 bytes", "2", "%s is shorter than a node configuration (5000 bytes" % config1),
            ("CONFIG.2 names COM5", "2", "%s names COM5; the door's machine has COM1 to COM4"
             % os.path.join(self.bbs, "CONFIG.2")),
            ("CONFIG.3 names COM5, beyond --nodes", "2", None),
        ]
        for what, nodes, fault in cases:
            with self.subTest(what):
                with open(config1, "wb") as f:
                    f.write(good[:5000] if what.startswith("CONFIG.1") else good)
                for n in (2, 3):
                    path = os.path.join(self.bbs, "CONFIG.%d" % n)
                    if os.path.exists(path):
                        os.unlink(path)
                if "COM5" in what:
                    node = what[len("CONFIG."):what.index(" ")]
                    with open(os.path.join(self.bbs, "CONFIG." + node), "wb") as f:
                        f.write(good)
                    result = run_tqnode("set", os.path.join(self.bbs, "CONFIG." + node), "comPort=5")
                    self.assertEqual(result.returncode, 0, result.stderr)
                if fault is None:
                    self.start("--nodes", nodes)
                    stop_server(self.server)
                    self.assertEqual(self.server.returncode, 0)
                    continue
                result = subprocess.run([TQNODE, "serve", "--listen", "127.0.0.1:0", "--bbs", self.bbs, "--door",
                                         TQSTATS, "--nodes", nodes], capture_output=True, text=True, timeout=30)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertIn(fault, result.stderr)

    def test_a_node_whose_configuration_went_bad_is_passed_over(self):
        self.start("--nodes", "2")
        config1 = os.path.join(self.bbs, "CONFIG.1")
        with open(config1, "rb") as f:
            good = f.read()
        with open(config1, "wb") as f:
            f.write(good[:5000])
        guest = self.caller(b"")
        self.assertTrue(guest.read_to_hangup())
        self.assertIn(b"You are on node 2.", bytes(guest.text))
        self.assertNotIn(b"out of order", bytes(guest.text))
        with open(config1, "wb") as f:
            f.write(good)
        again = self.caller(b"")
        self.assertTrue(again.read_to_hangup())
        self.assertIn(b"You are on node 1.", bytes(again.text))
        _, said = self.stop_and_read()
        self.assertIn("tqnode: node 1 is out of order: %s is shorter than a node configuration" % config1, said)
        self.assertIn("tqnode: node 1 is in order again", said)

    def test_every_listener_is_open_before_the_server_says_it_listens(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = subprocess.run([TQNODE, "serve", "--listen", "127.0.0.1:0", "--bbs", self.bbs, "--door", TQSTATS,
                                 "--web", "127.0.0.1:%d" % port], capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertIn("--web", result.stderr)
        self.assertIn("127.0.0.1:%d" % port, result.stderr)

    def stop_and_read(self):
        """Stops the server (SIGTERM) and returns the rest of what it said
        on standard output and standard error."""
        self.server.send_signal(signal.SIGTERM)
        self.server.wait(timeout=30)
        said = []
        for stream in (self.server.stdout, self.server.stderr):
            os.set_blocking(stream.fileno(), True)
            said.append(stream.read())
        return said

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

    def test_calls_in_which_no_name_was_tried_are_summed_up(self):
        self.start()
        # Connect, wait for the prompt, hang up: from four addresses, the
        # first of them the busiest.
        for i in range(200):
            c = test_serve.Caller(self.port, source="127.0.1.%d" % (1 + min(i % 5, 3)))
            self.assertTrue(c.read_until(rb"Name: "), bytes(c.text))
            c.close()
        guest = self.caller(b"")
        self.assertTrue(guest.read_to_hangup())
        # The guest's call is the first line since the server said it listens.
        self.assertEqual(self.stdout_line(), ("1", "Guest", "normal"))
        self.assertEqual(len(self.log_lines()), 1)
        out, _ = self.stop_and_read()
        summary = out.splitlines()[0]
        self.assertRegex(summary, r"^calls=200 user=\"\" start=\S+ end=\S+ ended=hung-up-at-login:200 login=none "
                                  r"addresses=4 busiest=127\.0\.1\.4 busiestCalls=80$")
        self.assertEqual(self.log_lines()[1], summary)

    def test_standard_output_and_error_that_nobody_reads_hold_nothing_up(self):
        # A door that loses its drop file: each call is a line on standard
        # output and one on standard error.
        door = os.path.join(self.tmp.name, "careless-door")
        with open(door, "w") as f:
            f.write("#!/bin/sh\nrm -f %s/TQDOOR.*\n" % self.bbs)
        os.chmod(door, 0o755)
        self.start(door=door)
        # Whoever reads them has stopped: both pipes are full to the last
        # byte (written through a write end opened from the read end this
        # test holds: the server's own descriptors are closed to others).
        for stream in (self.server.stdout, self.server.stderr):
            pipe = os.open("/proc/self/fd/%d" % stream.fileno(), os.O_WRONLY | os.O_NONBLOCK)
            try:
                for size in (4096, 1):
                    try:
                        while True:
                            os.write(pipe, b"x" * size)
                    except BlockingIOError:
                        pass
            finally:
                os.close(pipe)
        for _ in range(2):
            guest = self.caller(b"")
            self.assertTrue(guest.read_until(rb"Goodbye!", timeout=15), bytes(guest.text)[-200:])
            self.assertTrue(guest.read_to_hangup(timeout=15))
        self.assertEqual(len(self.log_lines()), 2)
        # Read again: the next line of each says what was dropped.
        for stream in (self.server.stdout, self.server.stderr):
            os.set_blocking(stream.fileno(), False)
            try:
                while os.read(stream.fileno(), 1 << 20):
                    pass
            except BlockingIOError:
                pass
        guest = self.caller(b"")
        self.assertTrue(guest.read_to_hangup(timeout=15))
        self.assertEqual(len(self.log_lines()), 3)
        for said, name, then in zip(self.stop_and_read(), ("output", "error"), ("node=1 ", "tqnode: node 1: ")):
            lines = said.splitlines()
            with self.subTest(stream=name):
                self.assertEqual(lines[0], "tqnode: 2 lines of standard %s dropped here: nobody read them in time"
                                 % name, lines)
                self.assertTrue(lines[1].startswith(then), lines)

    def test_a_signal_stops_the_server_at_once(self):
        # SIGHUP too: the sysop's terminal closed, or the ssh session lost.
        for sig, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT"), (signal.SIGHUP, "SIGHUP")):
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
