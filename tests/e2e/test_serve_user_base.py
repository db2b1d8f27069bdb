#!/usr/bin/env python3
"""tqnode serve and its user base as the sysop changes it under a running
server: a base another program holds locked, users deleted, added and given
new passwords while callers are at the prompts or in their doors, and a disk
that fills up (a small tmpfs) while calls end.

Needs TQNODE and TQSTATS. Mounting the tmpfs needs root; without it the
disk test runs itself again in a user and mount namespace of its own
(unshare), where it may mount one.
"""
import errno
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_serve import ADA_PASSWORD, TQNODE, TQSTATS, Caller, ServeCase, run_tqnode  # noqa: E402
from tqnode_serve import Server, stop_server, wait_for_sessions  # noqa: E402

PAUSE_MARK = "\u263a"  # code page 437's byte 1: the door waits at a pause prompt


class UserBaseCase(ServeCase):
    def caller(self, source="127.0.0.1"):
        caller = Caller(self.port, source=source)
        self.addCleanup(caller.close)
        return caller

    def add_user(self, name, password, *fields):
        result = run_tqnode("user", "--bbs", self.bbs, "add", name, *fields, password=password)
        self.assertEqual(result.returncode, 0, result.stderr)

    def tqnode(self, *args, password=None):
        result = run_tqnode("user", "--bbs", self.bbs, *args, password=password)
        self.assertEqual(result.returncode, 0, result.stderr)

    def at_password_prompt(self, name, source="127.0.0.1"):
        caller = self.caller(source)
        self.assertTrue(caller.read_until(rb"Name: $"), bytes(caller.text))
        caller.send(name + b"\r\n")
        self.assertTrue(caller.read_until(rb"Password: $"), bytes(caller.text))
        return caller


class LockedBaseTest(UserBaseCase):
    def test_a_base_held_locked_delays_only_the_logins_that_write_and_never_the_echo(self):
        self.start("--door", "/bin/true")
        # A sysop's sqlite3 shell left in a transaction that has written.
        db = sqlite3.connect(os.path.join(self.bbs, "users.db"), isolation_level=None)
        self.addCleanup(db.close)
        db.execute("BEGIN IMMEDIATE")
        db.execute("UPDATE users SET userLocation = userLocation WHERE id = 1")
        probe, guest = self.caller("127.0.0.2"), self.caller()
        for c in (probe, guest):
            self.assertTrue(c.read_until(rb"Name: $"))
        guest.send(b"\r\n")  # the guest's login counts the call: it must write
        time.sleep(0.2)
        # Meanwhile the probe's typing is echoed at once, and a name is
        # looked up at once (reading is not held up by the lock).
        waits = []
        for key in b"Ada Lindqvist":
            mark = len(probe.text)
            sent = time.monotonic()
            probe.send(bytes([key]))
            self.assertTrue(probe.read_until(re.escape(bytes([key])), timeout=15, since=mark))
            waits.append(time.monotonic() - sent)
            time.sleep(0.05)
        sent = time.monotonic()
        probe.send(b"\r\n")
        self.assertTrue(probe.read_until(rb"Password: $", timeout=15))
        waits.append(time.monotonic() - sent)
        self.assertLess(max(waits), 0.5, waits)
        # The waiting login is told why, and goes on once the lock is gone.
        self.assertTrue(guest.read_until(rb"the user base is busy", timeout=8), bytes(guest.text))
        self.assertNotIn(b"You are on node", guest.text)
        db.execute("COMMIT")
        self.assertTrue(guest.read_until(rb"Hello, Guest! You are on node 1", timeout=10), bytes(guest.text))


class ChangedUnderACallerTest(UserBaseCase):
    def test_a_deleted_user_is_never_the_next_user_added(self):
        self.add_user("Bob Strand", "Bobs-old-password", "userLocation=Oslo" + PAUSE_MARK)
        self.start(pacing="off")
        # Bob waits at Password:; the sysop deletes him and adds Carol, who
        # would get his row id if ids were used again.
        bob = self.at_password_prompt(b"Bob Strand")
        self.tqnode("delete", "Bob Strand")
        self.add_user("Carol Vik", "Carols-password")
        bob.send(b"Bobs-old-password\r\n")
        self.assertTrue(bob.read_until(rb"Login incorrect", timeout=20), bytes(bob.text))
        self.assertNotIn(b"Hello", bob.text)
        bob.close()

        # Dave's call runs while the sysop deletes him and adds Erin: when
        # his door ends, nothing of it goes into Erin's record, and the node's
        # log says so.
        self.add_user("Dave Holm", "Daves-password", "userLocation=Oslo" + PAUSE_MARK)
        dave = self.at_password_prompt(b"Dave Holm")
        dave.send(b"Daves-password\r\n")
        self.assertTrue(dave.read_until(rb"Space to Resume"), bytes(dave.text[-300:]))
        self.tqnode("delete", "Dave Holm")
        self.add_user("Erin Lund", "Erins-password", "timeLeftSecs=600", "flagS=0")
        erin_id = self.user("Erin Lund")["id"]
        dave.send(b" ")
        self.assertTrue(dave.read_to_hangup(), bytes(dave.text[-300:]))
        erin = self.user("Erin Lund")
        self.assertEqual((erin["id"], erin["timeLeftSecs"], erin["timesOn"]), (erin_id, 600, 0))
        row = [r for r in self.wait_for_log(2) if r["user"] == '"Dave Holm"'][0]
        self.assertEqual((row["ended"], row.get("record")), ("normal", "account-gone"))
        with open(os.path.join(self.bbs, "logs", "node%s.log" % row["node"])) as f:
            self.assertRegex(f.read(), r'"Dave Holm" \(id \d+\), is no longer in the user base')

    def test_a_new_password_holds_for_a_caller_already_past_the_name(self):
        self.start("--door", "/bin/true")
        caller = self.at_password_prompt(b"Ada Lindqvist")
        self.tqnode("passwd", "Ada Lindqvist", password="Brand-new-one")
        caller.send(ADA_PASSWORD.encode() + b"\r\n")
        self.assertTrue(caller.read_until(rb"Login incorrect.*Name: $"), bytes(caller.text))
        mark = len(caller.text)
        caller.send(b"Ada Lindqvist\r\nBrand-new-one\r\n")
        self.assertTrue(caller.read_until(rb"You are on node", since=mark), bytes(caller.text))


def fill(path):
    """Writes `path` until its disk is full."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        while True:
            os.write(fd, b"\0" * 65536)
    except OSError as e:
        if e.errno != errno.ENOSPC:
            raise
    finally:
        os.close(fd)
    # Whatever room is left in the last pages goes too.
    fd = os.open(path + ".rest", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        while True:
            os.write(fd, b"\0" * 512)
    except OSError:
        pass
    finally:
        os.close(fd)


class DiskFullTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tq-disk-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.disk = os.path.join(self.tmp, "disk")
        os.mkdir(self.disk)
        self.mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", self.disk],
                                      capture_output=True).returncode == 0
        if self.mounted:
            self.addCleanup(subprocess.run, ["umount", "-l", self.disk], capture_output=True)

    def run_in_own_namespace(self):
        """No right to mount here: the test again, as root of a user and
        mount namespace of its own (which may mount a tmpfs)."""
        if os.environ.get("TQ_OWN_MOUNT_NAMESPACE") or not shutil.which("unshare"):
            self.skipTest("no tmpfs can be mounted here, not even in a namespace of its own")
        env = dict(os.environ, TQ_OWN_MOUNT_NAMESPACE="1")
        result = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", sys.executable,
                                 os.path.abspath(__file__), "DiskFullTest"], env=env, capture_output=True, text=True,
                                timeout=240)
        if "no tmpfs can be mounted" in result.stderr:
            self.skipTest("no tmpfs can be mounted here, not even in a namespace of its own")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def serve(self, bbs):
        served = Server(TQNODE, bbs, "--door", TQSTATS, text=True,
                        env=dict(os.environ, HOSTPC_LINE_PACING="off"))
        self.addCleanup(served.stop)
        return served

    def call_at_the_pause(self, port):
        caller = Caller(port)
        self.addCleanup(caller.close)
        caller.log_in(b"Ada Lindqvist", ADA_PASSWORD)
        self.assertTrue(caller.read_until(rb"Space to Resume"), bytes(caller.text[-300:]))
        time.sleep(2)  # the door's clock moves on: the time left it writes back is not the login's
        return caller

    def record(self, bbs):
        shown = run_tqnode("user", "--bbs", bbs, "show", "Ada Lindqvist", "--json")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        return re.search(r'"timeLeftSecs": (\d+)', shown.stdout).group(1)

    def end_on_a_full_disk(self, served, caller):
        """The call ends with the disk full; the time left it was told, and
        the server's line for it."""
        filler = os.path.join(self.disk, "filler")
        fill(filler)
        caller.send(b" ")
        self.assertTrue(caller.read_to_hangup(), bytes(caller.text[-300:]))
        told = re.search(rb"You have (\d+) minutes and (\d+) seconds left", caller.text)
        self.assertTrue(told, bytes(caller.text[-300:]))
        line = served.proc.stdout.readline()
        return str(int(told.group(1)) * 60 + int(told.group(2))), line, filler

    def test_a_record_the_full_disk_did_not_take_is_stored_later(self):
        if not self.mounted:
            self.run_in_own_namespace()
            return
        bbs = os.path.join(self.disk, "bbs")
        self.assertEqual(run_tqnode("init", bbs).returncode, 0)
        result = run_tqnode("user", "--bbs", bbs, "add", "Ada Lindqvist", "userLocation=Oslo" + PAUSE_MARK,
                            "dailySecs=2400", password=ADA_PASSWORD)
        self.assertEqual(result.returncode, 0, result.stderr)

        # Stored once the disk has room again, while the server runs.
        served = self.serve(bbs)
        caller = self.call_at_the_pause(served.port)
        left, line, filler = self.end_on_a_full_disk(served, caller)
        self.assertRegex(line, r"ended=normal .* record=unsaved$")
        self.assertNotEqual(self.record(bbs), left)
        os.unlink(filler)
        os.unlink(filler + ".rest")
        deadline = time.monotonic() + 20
        while self.record(bbs) != left and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.record(bbs), left)
        rows = wait_for_sessions(bbs, 1, timeout=20)
        self.assertEqual([(r["ended"], r.get("record")) for r in rows], [("normal", "unsaved")])
        with open(os.path.join(bbs, "logs", "node1.log")) as f:
            self.assertIn("the record of this call could not be stored (", f.read())
        self.assertEqual(os.listdir(os.path.join(bbs, "unsaved")), [])

        # Stored at the next start, when the server ended with the disk full.
        caller = self.call_at_the_pause(served.port)
        left, line, filler = self.end_on_a_full_disk(served, caller)
        self.assertIn("record=unsaved", line)
        served.stop()
        self.assertEqual(len(os.listdir(os.path.join(bbs, "unsaved"))), 1)
        os.unlink(filler)
        os.unlink(filler + ".rest")
        again = self.serve(bbs)
        deadline = time.monotonic() + 20
        while self.record(bbs) != left and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.record(bbs), left)
        again.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
