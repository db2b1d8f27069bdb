#!/usr/bin/env python3
"""tqnode serve starting many doors: every caller who pressed Enter in the
same moment gets a door of its own, a caller still at the prompt keeps its
echo meanwhile, and the doors run at a lower scheduling priority than the
server.

Needs TQNODE. The doors are small shell scripts that tell their pid and wait
until the test ends them, so every step waits on a state, not on a time.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_serve import Caller  # noqa: E402
from test_serve_nodes import NodeLockCase  # noqa: E402

DOOR_NICENESS = 10  # how much nicer than the server its doors run
CALLERS = 40


def niceness(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[16])


class ServeStartTest(NodeLockCase):
    def test_doors_run_nicer_than_the_server(self):
        self.start("--door", self.door)
        self.call_as_guest(self.port)
        door = self.door_pid(1)
        self.assertEqual(niceness(door), min(niceness(self.server.pid) + DOOR_NICENESS, 19))

    def test_callers_pressing_enter_together_all_get_their_doors(self):
        self.start("--door", self.door, "--max-logins-per-address", str(CALLERS + 1),
                   "--max-doors-per-address", str(CALLERS), "--max-guest-doors-per-address", str(CALLERS))
        prompt = Caller(self.port)
        self.addCleanup(prompt.close)
        self.assertTrue(prompt.read_until(rb"Name: "), bytes(prompt.text))
        callers = [Caller(self.port) for _ in range(CALLERS)]
        for caller in callers:
            self.addCleanup(caller.close)
            self.assertTrue(caller.read_until(rb"Name: "), bytes(caller.text))
        for caller in callers:
            caller.send(b"\r\n")
        # The caller at the prompt is answered while those doors start.
        prompt.send(b"Ad")
        self.assertTrue(prompt.read_until(rb"Name: Ad"), bytes(prompt.text))
        # Each of them on a node of its own, with its own door.
        self.assertEqual(sorted(self.node_of(caller) for caller in callers), list(range(1, CALLERS + 1)))
        pids = {node: self.door_pid(node) for node in range(1, CALLERS + 1)}
        self.assertEqual(len(set(pids.values())), CALLERS)
        self.assertNotIn(b"node", bytes(prompt.text))


if __name__ == "__main__":
    unittest.main()
