#!/usr/bin/env python3
"""tqnode door32: a caller of another BBS, described by its DOOR32.SYS, runs
the door on the line that BBS handed over. Needs TQNODE and TQSTATS."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screens  # noqa: E402
import tmux_pane  # noqa: E402

TQNODE = os.environ.get("TQNODE", "tqnode")
TQSTATS = os.environ.get("TQSTATS", "tqstats")
DOS_EXE = os.path.join(os.environ.get("TQ_BUILD_DIR", "build"), "platform", "dos", "TQSTATS.EXE")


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
        result, received = self.read_while(ours, lambda: self.run_door32((theirs.fileno(),)))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"Sysop Is Not Available", received)  # DOOR32.SYS does not say the sysop is there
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

    def read_while(self, sock, run):
        """Runs `run` while a reader thread takes what arrives on `sock`, as a terminal does."""
        received = bytearray()
        done = threading.Event()

        def read():
            sock.settimeout(0.2)
            while not done.is_set():
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                received.extend(chunk)

        reader = threading.Thread(target=read)
        reader.start()
        try:
            result = run()
        finally:
            done.set()
            reader.join(5)
        sock.setblocking(False)  # and what is left once the door has ended
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                received.extend(chunk)
        except BlockingIOError:
            pass
        return result, bytes(received)

    def test_neutral_values_for_what_door32_sys_does_not_tell(self):
        self.write_door32(["0", "0", "0", "Other BBS", "1", "Bo Real", "", "300", "10", "0", "9"])
        self.assertEqual(self.run_door32().returncode, 0)
        data = self.drop_file(9)
        self.assertEqual(counted(data, 0x0CA), b"")  # confAccess
        self.assertEqual((data[0x0D4], data[0x0D5]), (0, 4))  # ratio 0, ratio type Disabled
        self.assertEqual(struct.unpack_from("<i", data, 0x0D7)[0], 0)  # timesOn
        self.assertEqual(counted(data, 0x01F), b"")  # userLocation
        self.assertEqual(data[0x2F3], 0)  # sysopAvailable

    @unittest.skipUnless(tmux_pane.have_tmux(), "tmux is missing")
    def test_a_local_caller_sees_the_door_in_the_sysops_terminal(self):
        self.write_door32(["0", "0", "0", "Other BBS", "1", "Bo Real", "bo", "50", "10", "1", "5"])
        dump = os.path.join(self.dir, "screen")
        command = ["env", "HOSTPC_SCREEN_DUMP=" + dump, "HOSTPC_CLOCK=virtual", TQNODE, "door32", self.dir,
                   "--door", TQSTATS]
        pane = tmux_pane.Pane(command, rows=27, columns=80)
        self.addCleanup(pane.close)
        pane.wait_for(lambda rows: pane.dead(), timeout=60, what="tqnode door32 to end")
        self.assertEqual(pane.exit_status(), 0, "\n".join(pane.text()))
        rows = pane.text()
        self.assertTrue(any("node 5: bo, " in r and "seconds left" in r for r in rows), "\n".join(rows))
        dumped = screens.read_dump(dump).cells()
        seen = pane.cells(25)
        for row in range(25):
            expected = dumped[row]
            if "node 5: bo" in rows[row]:  # tqnode's own line, below the door's last row
                self.assertTrue(all(ch == " " for ch, _ in expected))
                continue
            self.assertEqual(seen[row], expected, "row %d" % (row + 1))
        self.assertIn("TARKON Stats", rows[3])

    def test_dos_for_a_telnet_caller(self):
        if not shutil.which("dosbox") or not os.path.exists(DOS_EXE):
            self.skipTest("no dosbox or no DOS program")
        ours, theirs = socket.socketpair()
        self.addCleanup(ours.close)
        self.addCleanup(theirs.close)
        self.write_door32(["2", str(theirs.fileno()), "38400", "Other BBS", "7", "Ada Real", "ada", "80", "45", "1",
                           "6"])
        result, received = self.read_while(
            ours, lambda: self.run_door32((theirs.fileno(),), "--dos", "--dos-exe", DOS_EXE))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"TARKON Stats", received)
        self.assertIn(b"Sysop Is", received)
        self.assertRegex(result.stdout, r"^node 6: ada, \d+ seconds left\n$")
        theirs.send(b"")  # the BBS's copy of the line still works
        self.assertEqual(os.get_blocking(theirs.fileno()), True, "the descriptor's flags are given back")

    def test_dos_for_a_local_caller_is_refused(self):
        self.write_door32(["0", "0", "0", "Other BBS", "1", "Bo Real", "", "10", "10", "0", "2"])
        result = self.run_door32((), "--dos", "--dos-exe", DOS_EXE)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--dos is for a caller on a line", result.stderr)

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
