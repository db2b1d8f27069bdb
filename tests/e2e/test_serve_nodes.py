#!/usr/bin/env python3
"""tqnode serve and the node locks of its BBS directory: one server per
directory, and a node held for as long as its door runs, even when the
server that started the door was killed.

Needs TQNODE. The doors here are small shell scripts that wait until the
test ends them, so every step waits on a state, not on a time.
"""
import os
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_serve import TQNODE, Caller, ServeCase  # noqa: E402
from tqnode_serve import listening_port  # noqa: E402


class NodeLockCase(ServeCase):
    def setUp(self):
        super().setUp()
        self.extra_servers = []
        # A door that tells its pid and node, then waits to be killed.
        self.door = os.path.join(self.tmp.name, "waiting-door")
        with open(self.door, "w") as f:
            f.write("#!/bin/sh\necho $$ > %s/door$1.pid\nexec sleep 600\n" % self.tmp.name)
        os.chmod(self.door, stat.S_IRWXU)

    def tearDown(self):
        for server in self.extra_servers:
            if server.poll() is None:
                server.kill()
            server.wait()
            server.stdout.close()
            server.stderr.close()
        for name in os.listdir(self.tmp.name):
            if name.startswith("door") and name.endswith(".pid"):
                try:
                    with open(os.path.join(self.tmp.name, name)) as f:
                        os.kill(int(f.read()), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        super().tearDown()

    def spawn(self):
        server = subprocess.Popen(
            [TQNODE, "serve", "--listen", "127.0.0.1:0", "--bbs", self.bbs, "--door", self.door],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.extra_servers.append(server)
        return server

    def door_pid(self, node, timeout=20):
        path = os.path.join(self.tmp.name, "door%d.pid" % node)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(path):
                with open(path) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            time.sleep(0.02)
        self.fail("the door of node %d did not start" % node)

    def wait_until_ended(self, pid, timeout=20):
        """Until the process has exited (a zombie has closed its files too)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/stat" % pid) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        return
            except FileNotFoundError:
                return
            time.sleep(0.02)
        self.fail("process %d did not end" % pid)

    def call_as_guest(self, port):
        caller = Caller(port)
        self.addCleanup(caller.close)
        caller.log_in(b"")
        self.assertTrue(caller.read_until(rb"node \d+"), bytes(caller.text))
        return caller


class NodeLockTest(NodeLockCase):
    def test_a_second_server_on_the_same_directory_is_refused(self):
        self.start("--door", self.door)
        second = self.spawn()
        out, err = second.communicate(timeout=20)
        self.assertEqual(second.returncode, 1, err)
        self.assertNotIn(b"listening", out)
        self.assertIn(b"served already by another tqnode serve (pid %d, listening on 127.0.0.1:%d)"
                      % (self.server.pid, self.port), err)
        # The first one still serves.
        self.call_as_guest(self.port)
        self.door_pid(1)

    def test_init_leaves_a_node_in_use_alone(self):
        self.start("--door", self.door)
        self.call_as_guest(self.port)
        self.door_pid(1)
        drop = os.path.join(self.bbs, "TQDOOR.1")
        with open(drop, "rb") as f:
            before = f.read()
        result = subprocess.run([TQNODE, "init", self.bbs, "--node", "1"], capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("node 1 in %s is in use (pid %d)" % (self.bbs, self.server.pid), result.stderr)
        with open(drop, "rb") as f:
            self.assertEqual(f.read(), before)
        result = subprocess.run([TQNODE, "init", self.bbs, "--node", "2"], capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_killed_servers_nodes_are_free_once_its_doors_have_ended(self):
        first = self.spawn()
        port = listening_port(first)
        self.call_as_guest(port)
        orphan = self.door_pid(1)
        first.kill()
        first.wait()

        # The next server starts at once; the door the killed one left
        # behind still runs on node 1, so a caller gets node 2.
        self.start("--door", self.door)
        caller = self.call_as_guest(self.port)
        self.assertEqual(self.node_of(caller), 2, bytes(caller.text))
        self.door_pid(2)

        # Once that door has ended, node 1 is free again.
        os.kill(orphan, signal.SIGKILL)
        os.remove(os.path.join(self.tmp.name, "door1.pid"))
        self.wait_until_ended(orphan)
        again = self.call_as_guest(self.port)
        self.assertEqual(self.node_of(again), 1, bytes(again.text))
        self.door_pid(1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
