#!/usr/bin/env python3
"""tqnode door32: a caller of another BBS, described by its DOOR32.SYS, runs
the door on the line that BBS handed over. Needs TQNODE and TQSTATS."""
import os
import socket
import struct
import subprocess
import tempfile
import threading
import unittest

TQNODE = os.environ.get("TQNODE", "tqnode")
TQSTATS = os.environ.get("TQSTATS", "tqstats")


def counted(data, offset):
    return data[offset + 1: offset + 1 + data[offset]]


class Door32Test(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = os.path.realpath(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def write_door32(self, lines):
        with open(os.path.join(self.dir, "DOOR32.SYS"), "w") as f:
            f.write("\r\n".join(lines) + "\r\n")

    def run_door32(self, pass_fds=(), *extra):
        env = dict(os.environ, HOSTPC_LINE_PACING="off")
        return subprocess.run([TQNODE, "door32", os.path.join(self.dir, "door32.sys"), "--door", TQSTATS, *extra],
                              capture_output=True, text=True, timeout=60, pass_fds=pass_fds, env=env)

    def drop_file(self, node):
        with open(os.path.join(self.dir, "TQDOOR.%d" % node), "rb") as f:
            return f.read()

    def test_telnet_caller_on_the_handed_over_socket(self):
        ours, theirs = socket.socketpair()
        self.addCleanup(ours.close)
        self.addCleanup(theirs.close)
        self.write_door32(["2", str(theirs.fileno()), "38400", "Other BBS", "7", "Ada Real", "ada", "80", "45", "1",
                           "3"])
        # The caller reads while the door runs, as a terminal does.
        received = bytearray()
        done = threading.Event()

        def read():
            ours.settimeout(0.2)
            while not done.is_set():
                try:
                    chunk = ours.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                received.extend(chunk)

        reader = threading.Thread(target=read)
        reader.start()
        try:
            result = self.run_door32((theirs.fileno(),))
        finally:
            done.set()
            reader.join(5)
        ours.setblocking(False)
        try:
            while True:
                chunk = ours.recv(65536)
                if not chunk:
                    break
                received.extend(chunk)
        except BlockingIOError:
            pass
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"Sysop Is Available", received)
        self.assertIn(b"\x1b[", received)  # emulation 1: ANSI
        data = self.drop_file(3)
        self.assertEqual(counted(data, 0x000), b"ada")  # the alias
        self.assertEqual(data[0x0D6], 80)  # securityLevel
        self.assertEqual(counted(data, 0x2F9), b"ANS")
        self.assertEqual(data[0x2FD], 0)  # not local
        left = struct.unpack_from("<i", data, 0x170)[0]
        self.assertTrue(45 * 60 - 30 <= left <= 45 * 60, left)

    def test_local_caller_and_ascii(self):
        self.write_door32(["0", "0", "0", "Other BBS", "1", "Bo Real", "", "300", "10", "0", "9"])
        result = self.run_door32()
        self.assertEqual(result.returncode, 0, result.stderr)
        data = self.drop_file(9)
        self.assertEqual(counted(data, 0x000), b"Bo Real")  # no alias: the real name
        self.assertEqual(data[0x0D6], 255)  # 300 does not fit a byte
        self.assertEqual(counted(data, 0x2F9), b"ASC")
        self.assertEqual(data[0x2FD], 1)

    def test_a_node_in_use_is_refused(self):
        # A door that waits until the test lets it go holds node 4.
        door = os.path.join(self.dir, "waiting-door")
        release = os.path.join(self.dir, "release")
        os.mkfifo(release)
        with open(door, "w") as f:
            f.write("#!/bin/sh\nread line < %s\n" % release)
        os.chmod(door, 0o700)
        self.write_door32(["0", "0", "0", "Other BBS", "1", "Bo Real", "", "10", "10", "0", "4"])
        first = subprocess.Popen([TQNODE, "door32", self.dir, "--door", door], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            with open(release, "w") as waiting:  # opens once the door waits on the other end
                second = self.run_door32()
                self.assertEqual(second.returncode, 1, second.stderr)
                self.assertIn("node 4 in %s is in use (pid %d, tqnode door32)" % (self.dir, first.pid), second.stderr)
                waiting.write("go\n")
            out, err = first.communicate(timeout=30)
        finally:
            if first.poll() is None:
                first.kill()
                first.communicate()
        self.assertEqual(first.returncode, 1, err)  # the door wrote no drop file back
        self.assertIn("did not run", err)
        # Free again once the first run is over.
        self.assertEqual(self.run_door32().returncode, 0)

    def test_refusals(self):
        cases = [
            ("no file", None),
            ("bad node", ["2", "5", "38400", "B", "1", "R", "A", "10", "5", "1", "0"]),
            ("handle not open", ["2", "987", "38400", "B", "1", "R", "A", "10", "5", "1", "1"]),
        ]
        for name, lines in cases:
            with self.subTest(name):
                path = os.path.join(self.dir, "DOOR32.SYS")
                if os.path.exists(path):
                    os.unlink(path)
                if lines:
                    self.write_door32(lines)
                result = self.run_door32()
                self.assertNotEqual(result.returncode, 0)
                self.assertTrue(result.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "TQDOOR.1")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
