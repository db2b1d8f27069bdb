#!/usr/bin/env python3
"""A BBS's user base backed up while callers come and go, and restored:
tqnode backup copies users.db in the middle of logins, with the sysop's
commands at work too, and the copy is whole and the BBS goes on; restore is
refused while the server runs, and once it has stopped puts the copy back
(the base it replaces kept aside), after which the users log in with the
passwords of the copy.

Needs TQNODE and TQSTATS. Loopback only; every wait is bounded.
"""
import os
import sqlite3
import stat
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_serve import ADA_PASSWORD, Caller, ServeCase, run_tqnode  # noqa: E402
from tqnode_serve import stop_server  # noqa: E402


class BackupTest(ServeCase):
    def call_as_guest(self, port):
        caller = Caller(port)
        try:
            caller.log_in(b"")
            return caller.read_to_hangup() and b"Goodbye" in caller.text
        finally:
            caller.close()

    def test_backed_up_during_calls_and_restored(self):
        # Four guests at once, all from this address.
        self.start("--max-guest-doors-per-address", "4", pacing="off")
        copy = os.path.join(self.tmp.name, "users-copy.db")
        # Callers keep logging in (each login writes the base) while the sysop
        # adds a user and takes the copy.
        done, results = threading.Event(), []

        def callers():
            while not done.is_set():
                results.append(self.call_as_guest(self.port))

        threads = [threading.Thread(target=callers) for _ in range(4)]
        for t in threads:
            t.start()
        try:
            while len(results) < 4:
                threading.Event().wait(0.05)
            self.assertEqual(run_tqnode("user", "--bbs", self.bbs, "add", "Bo Sund", password="Bo's password").returncode, 0)
            backup = run_tqnode("backup", "--bbs", self.bbs, copy)
            during = len(results)
            while len(results) < during + 4:  # the BBS goes on after the copy
                threading.Event().wait(0.05)
        finally:
            done.set()
            for t in threads:
                t.join(120)
        self.assertEqual(backup.returncode, 0, backup.stderr)
        self.assertRegex(backup.stdout, r"^backed up 3 users \(\d+ bytes\) from %s/users\.db to %s\n$" % (self.bbs, copy))
        self.assertTrue(all(results), "every call ran to its goodbye")
        self.assertEqual(stat.S_IMODE(os.stat(copy).st_mode), 0o600)
        db = sqlite3.connect("file:%s?mode=ro" % copy, uri=True)
        self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        guest_calls_in_copy = db.execute("SELECT timesOn FROM users WHERE userName = 'Guest'").fetchone()[0]
        db.close()
        self.assertFalse(os.path.exists(copy + "-wal"))
        guest_calls_now = self.user("Guest")["timesOn"]
        self.assertLess(guest_calls_in_copy, guest_calls_now, "the copy is of a moment during the calls")

        # Later, Ada's password changes and Bo goes.
        self.assertEqual(run_tqnode("user", "--bbs", self.bbs, "passwd", "Ada Lindqvist",
                                    password="a newer password").returncode, 0)
        self.assertEqual(run_tqnode("user", "--bbs", self.bbs, "delete", "Bo Sund").returncode, 0)
        refused = run_tqnode("restore", "--bbs", self.bbs, copy)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("tqnode serve (pid %d) is serving %s: stop it first" % (self.server.pid, self.bbs), refused.stderr)
        self.assertEqual(run_tqnode("user", "--bbs", self.bbs, "list").stdout, "Guest\nAda Lindqvist\n")

        stop_server(self.server, fail_if_stuck=True)
        restored = run_tqnode("restore", "--bbs", self.bbs, copy)
        self.assertEqual(restored.returncode, 0, restored.stderr)
        self.assertEqual(restored.stdout, "restored 3 users from %s into %s/users.db (the 2 users it replaced: "
                                          "%s/users.db.before-restore)\n" % (copy, self.bbs, self.bbs))
        self.assertEqual(run_tqnode("user", "--bbs", self.bbs, "list").stdout, "Guest\nAda Lindqvist\nBo Sund\n")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.bbs, "users.db.before-restore")).st_mode), 0o600)

        # The BBS again, with the passwords of the copy.
        self.start(pacing="off")
        ada = Caller(self.port)
        self.addCleanup(ada.close)
        ada.log_in(b"Ada Lindqvist", ADA_PASSWORD)
        self.assertTrue(ada.read_until(rb"Hello, Ada Lindqvist!"), bytes(ada.text))
        self.assertTrue(ada.read_to_hangup())
        self.assertEqual(self.wait_for_log(len(results) + 1)[-1]["login"], "password")


if __name__ == "__main__":
    unittest.main(verbosity=2)
