#!/usr/bin/env python3
"""tqnode serve on a machine shared with other users, set up carelessly: a
node's directory that is a symlink, another user's or writable by others
gets no console socket; tqnode console attaches only to a socket of the
BBS's user (another user's in its place is refused); sessions.log is never
written through a symlink; a BBS made by tqnode init and served is its
user's and group's alone (directories 0750, files 0640, the node's
directory 0700), which tqnode nodes tells another user.

Needs TQNODE and TQSTATS. Parts that need another user (uid 65534) run as
root, as CI does; without root they are skipped.
"""
import os
import shutil
import socket
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_serve import ADA_PASSWORD, TQNODE, Caller, ServeCase, run_tqnode, stop_server  # noqa: E402

NOBODY = 65534
AS_ROOT = os.geteuid() == 0


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class LocalCase(ServeCase):
    def setUp(self):
        super().setUp()
        # The door waits at a pause prompt (the \x01 in Ada's location), so
        # its console is there to look at.
        result = run_tqnode("user", "--bbs", self.bbs, "set", "Ada Lindqvist", "userLocation=Bergen\x01")
        self.assertEqual(result.returncode, 0, result.stderr)

    def ada_in_the_door(self):
        caller = Caller(self.port)
        self.addCleanup(caller.close)
        caller.log_in(b"Ada Lindqvist", ADA_PASSWORD)
        self.assertTrue(caller.read_until(rb"Pause.*Space to Resume"), bytes(caller.text)[-300:])
        return caller


class NodeDirectoryTest(LocalCase):
    def test_a_node_directory_that_is_not_the_servers_own_gets_no_console(self):
        elsewhere = os.path.join(self.tmp.name, "elsewhere")
        node_dir = os.path.join(self.bbs, "node1")
        cases = [  # (name, how node1 is made, where a console would land, the reason told)
            ("the server's own", lambda: None, node_dir, None),
            ("a symlink", lambda: os.symlink(elsewhere, node_dir), elsewhere, "is a symlink"),
            ("writable by others", lambda: (os.mkdir(node_dir), os.chmod(node_dir, 0o777)), node_dir,
             "may be written by others (mode 0777)"),
        ]
        if AS_ROOT:
            cases.append(("another user's", lambda: (os.mkdir(node_dir, 0o700), os.chown(node_dir, NOBODY, NOBODY)),
                          node_dir, "belongs to uid %d" % NOBODY))
        for name, make, landing, reason in cases:
            with self.subTest(name):
                if self.server:  # the case before failed on the way
                    stop_server(self.server)
                    self.server = None
                if os.path.lexists(node_dir):  # as the case before left it
                    subprocess.run(["rm", "-rf", node_dir], check=True)
                subprocess.run(["rm", "-rf", elsewhere], check=True)
                os.makedirs(elsewhere)
                make()
                self.start(pacing="off")
                caller = self.ada_in_the_door()
                console = os.path.join(landing, "console")
                if reason is None:
                    self.assertTrue(stat.S_ISSOCK(os.lstat(console).st_mode))
                    self.assertEqual(mode(node_dir), 0o700)
                else:
                    self.assertFalse(os.path.lexists(console), "a console was made in %s" % landing)
                caller.send(b" ")
                self.assertTrue(caller.read_to_hangup())
                self.server.send_signal(15)
                self.server.wait(timeout=30)
                said = self.server.stderr.read().decode()
                if reason:
                    self.assertIn("%s %s" % (node_dir, reason), said)
                    self.assertIn("the door runs without a console", said)
                self.server.stderr.close()
                self.server.stdout.close()
                self.server = None

    @unittest.skipUnless(AS_ROOT, "needs another user to listen")
    def test_the_console_refuses_a_socket_of_another_user(self):
        for way in (self.tmp.name, self.bbs):
            os.chmod(way, 0o711)  # the other user may pass through to the node's directory
        node_dir = os.path.join(self.bbs, "node1")
        os.mkdir(node_dir)
        os.chmod(node_dir, 0o777)  # careless: anyone may put a socket there
        path = os.path.join(node_dir, "console")
        # Another user's process listens where the door's console would be.
        # The system's Python, which the other user may run.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        impostor = subprocess.Popen(
            [python, "-c",
             "import socket, sys\n"
             "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen()\n"
             "print('ready', flush=True)\n"
             "c, _ = s.accept(); c.sendall(b'x' * 64); print('accepted', flush=True)\n"
             "c.settimeout(2)\n"
             "try:\n    print('heard %d' % len(c.recv(4096)), flush=True)\n"
             "except OSError:\n    print('heard nothing', flush=True)\n", path],
            user=NOBODY, group=NOBODY, stdout=subprocess.PIPE, text=True)
        self.addCleanup(impostor.kill)
        self.assertEqual(impostor.stdout.readline().strip(), "ready")
        result = subprocess.run([TQNODE, "console", "1", "--bbs", self.bbs], input=b"typed by the sysop",
                                capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 1, result)
        self.assertIn(b"is not the door's: the process listening there runs as uid %d" % NOBODY, result.stderr)
        impostor.kill()
        impostor.wait()


class LogTest(LocalCase):
    def test_sessions_log_is_never_written_through_a_symlink(self):
        victim = os.path.join(self.tmp.name, "someone-elses-file")
        with open(victim, "w") as f:
            f.write("theirs\n")
        os.symlink(victim, os.path.join(self.bbs, "sessions.log"))
        self.start(pacing="off")
        guest = Caller(self.port)
        self.addCleanup(guest.close)
        guest.log_in(b"")
        self.assertTrue(guest.read_to_hangup())
        self.server.send_signal(15)
        self.server.wait(timeout=30)
        with open(victim) as f:
            self.assertEqual(f.read(), "theirs\n")
        self.assertIn(b"sessions.log cannot be written (sessions.log: it is a symlink)", self.server.stderr.read())


class ModesTest(LocalCase):
    def test_a_bbs_is_its_users_and_groups_alone(self):
        old = os.umask(0o022)  # the usual one: the modes are the server's doing
        self.addCleanup(os.umask, old)
        bbs = os.path.join(self.tmp.name, "fresh")
        result = run_tqnode("init", bbs)
        self.assertEqual(result.returncode, 0, result.stderr)
        result = run_tqnode("user", "--bbs", bbs, "add", "Ada Lindqvist", "userLocation=Bergen\x01",
                            password=ADA_PASSWORD)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.bbs = bbs
        self.start(pacing="off")
        caller = self.ada_in_the_door()
        expected = {
            ".": 0o750, "CONFIG.1": 0o640, "TQDOOR.1": 0o640, "users.db": 0o600,
            "locks": 0o750, "locks/serve.lock": 0o640, "locks/node1.lock": 0o640,
            "logs": 0o750, "logs/node1.log": 0o640, "node1": 0o700,
        }
        self.assertEqual({name: oct(mode(os.path.join(bbs, name))) for name in expected},
                         {name: oct(m) for name, m in expected.items()})
        if AS_ROOT:
            # Anyone else is told the nodes are not theirs to see, though
            # the way to the BBS is open to all.
            os.chmod(self.tmp.name, 0o755)
            # A copy the other user can reach: the build may sit in a
            # directory only we may enter (a clone in mktemp -d).
            tqnode = os.path.join(self.tmp.name, "tqnode")
            shutil.copy(TQNODE, tqnode)
            os.chmod(tqnode, 0o755)
            other = subprocess.run([tqnode, "nodes", "--bbs", bbs], capture_output=True, text=True, timeout=30,
                                   user=NOBODY, group=NOBODY)
            self.assertEqual(other.returncode, 2, other)
            self.assertIn("--bbs names a directory that cannot be read: Permission denied", other.stderr)
            # A BBS of an earlier version, open to all: its locks are not.
            os.chmod(bbs, 0o755)
            other = subprocess.run([tqnode, "nodes", "--bbs", bbs], capture_output=True, text=True, timeout=30,
                                   user=NOBODY, group=NOBODY)
            self.assertEqual(other.returncode, 1, other)
            self.assertIn("cannot read %s/locks: Permission denied" % bbs, other.stderr)
        caller.send(b" ")
        self.assertTrue(caller.read_to_hangup())
        self.wait_for_log(1)
        self.assertEqual(mode(os.path.join(bbs, "sessions.log")), 0o640)


if __name__ == "__main__":
    unittest.main(verbosity=2)
