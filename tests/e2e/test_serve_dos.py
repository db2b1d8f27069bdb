#!/usr/bin/env python3
"""tqnode serve --dos: the DOS build in DOSBox for each node, its serial port
bridged to the caller. Two callers at once on DOS nodes get the same stats
screen as callers of the Linux door with the same user records; the time
left the door writes back lands in the user base; a caller who hangs up ends
DOSBox's run; DOSBox logs no access to memory the machine does not have; and
a missing dosbox or TQSTATS.EXE is refused with a message, by serve and
door32 alike.

Needs TQNODE, TQSTATS and TQ_BUILD_DIR (TQSTATS.EXE in platform/dos/ there);
skipped without dosbox or TQSTATS.EXE. Loopback only, every wait bounded.
"""
import json
import os
import re
import shutil
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_serve import ADA_PASSWORD, Caller  # noqa: E402
from dosbox_log import MEMSIZE_MB, stray_memory_lines  # noqa: E402
import tqnode_serve  # noqa: E402

TQNODE = os.environ.get("TQNODE", "tqnode")
TQSTATS = os.environ.get("TQSTATS", "tqstats")
DOS_EXE = os.path.join(os.environ.get("TQ_BUILD_DIR", ""), "platform", "dos", "TQSTATS.EXE")
DOSBOX = shutil.which("dosbox")
TIME_LEFT = 0x170  # timeLeftSecs in the drop file
CALL_TIMEOUT = 60
USERS = [b"ada lindqvist", b""]  # Enter alone: the guest
PASSWORDS = {b"ada lindqvist": ADA_PASSWORD}


def run_tqnode(*args, env=None, password=None):
    return tqnode_serve.run_tqnode(TQNODE, *args, env=env, password=password)


def make_bbs(root):
    os.makedirs(root, exist_ok=True)  # tqnode init makes the BBS directory, not its parents
    bbs = os.path.join(root, "bbs")
    for args in (["init", bbs],
                 ["user", "--bbs", bbs, "add", "Ada Lindqvist", "userLocation=Bergen", "securityLevel=80",
                  "dailySecs=2400", "sysopAvailable=0"]):
        result = run_tqnode(*args, password=ADA_PASSWORD if "add" in args else None)
        assert result.returncode == 0, result.stderr
    return bbs


def stand_in_dosbox(tmp, script):
    """`script` as a stand-in for dosbox in TMP/bin, and a TQSTATS.EXE in
    TMP that is only copied into the node's directory. Returns the PATH with
    the stand-in first and the DOS program's path."""
    bin_dir = os.path.join(tmp, "bin")
    os.mkdir(bin_dir)
    fake = os.path.join(bin_dir, "dosbox")
    with open(fake, "w") as f:
        f.write(script)
    os.chmod(fake, 0o755)
    dos_exe = os.path.join(tmp, "TQSTATS.EXE")
    with open(dos_exe, "wb") as f:
        f.write(b"MZ")
    return bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"), dos_exe


class Server(tqnode_serve.Server):
    def __init__(self, bbs, *extra):
        super().__init__(TQNODE, bbs, "--charset", "cp437", *extra)

    def dosbox_log(self, node):
        """What DOSBox printed during the node's last call."""
        with open(os.path.join(self.bbs, "logs", "node%d.log" % node), encoding="latin-1") as f:
            return f.read()


def call(port, name, hang_up_after=None):
    """Logs in and reads to the server's hang-up (or hangs up itself once
    `hang_up_after` has arrived). Returns the caller."""
    caller = Caller(port)
    assert caller.read_until(rb"Name: "), bytes(caller.text)
    caller.send(name + b"\r\n")
    if name in PASSWORDS:
        assert caller.read_until(rb"Password: "), bytes(caller.text)
        caller.send(PASSWORDS[name].encode() + b"\r\n")
    if hang_up_after is not None:
        caller.read_until(hang_up_after)
        caller.close()
        return caller
    caller.read_to_hangup(CALL_TIMEOUT)
    caller.close()
    return caller


def door_part(text):
    """What the door sent: from the line after the server's greeting to the
    server's closing words."""
    start = text.index(b".\r\n", text.index(b"You are on node ")) + 3
    end = text.rindex(b"\r\nYou have ")
    return bytes(text[start:end])


@unittest.skipUnless(DOSBOX and os.path.exists(DOS_EXE), "dosbox or TQSTATS.EXE not available")
class ServeDos(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tqserve-dos-")
        cls.linux = Server(make_bbs(os.path.join(cls.tmp, "linux")), "--door", TQSTATS)
        cls.dos = Server(make_bbs(os.path.join(cls.tmp, "dos")), "--dos", "--dos-exe", DOS_EXE)
        # All four calls at once: two on DOS nodes, the same two on Linux ones.
        cls.calls = {}
        started = time.monotonic()

        def run(kind, server, name):
            cls.calls[kind, name] = call(server.port, name)

        threads = [threading.Thread(target=run, args=(kind, server, name))
                   for kind, server in (("linux", cls.linux), ("dos", cls.dos)) for name in USERS]
        for t in threads:
            t.start()
        for t in threads:
            t.join(CALL_TIMEOUT + 10)
        cls.seconds = time.monotonic() - started
        cls.dos_log = cls.dos.wait_for_sessions(2, CALL_TIMEOUT)
        cls.linux_log = cls.linux.wait_for_sessions(2, CALL_TIMEOUT)
        # The drop files and records as these calls left them (a later test
        # calls again).
        cls.written, cls.records = {}, {}
        for row in cls.dos_log:
            user, node = row["user"].strip('"'), int(row["node"])
            with open(os.path.join(cls.dos.bbs, "dos", "node%d" % node, "BBS", "TQDOOR.%d" % node), "rb") as f:
                cls.written[user] = struct.unpack_from("<i", f.read(), TIME_LEFT)[0]
            result = run_tqnode("user", "--bbs", cls.dos.bbs, "show", user, "--json")
            cls.records[user] = json.loads(result.stdout) if result.returncode == 0 else {}
        # DOSBox's own logs and configurations of these calls (a later call
        # on the same node writes them anew).
        cls.dosbox_logs, cls.dosbox_confs = {}, {}
        for row in cls.dos_log:
            node = int(row["node"])
            cls.dosbox_logs[node] = cls.dos.dosbox_log(node)
            with open(os.path.join(cls.dos.bbs, "dos", "node%d" % node, "dosbox.conf")) as f:
                cls.dosbox_confs[node] = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.linux.stop()
        cls.dos.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_same_screen_as_the_linux_door(self):
        self.assertEqual(len(self.calls), 4)
        for name in USERS:
            dos, linux = self.calls["dos", name], self.calls["linux", name]
            self.assertTrue(dos.closed_by_server and linux.closed_by_server, name)
            self.assertGreater(len(door_part(linux.text)), 3000, name)
            self.assertEqual(door_part(dos.text), door_part(linux.text), name)
        self.assertIn(b"Bergen", door_part(self.calls["dos", USERS[0]].text))
        # Two callers at once, on two nodes.
        self.assertEqual(sorted(int(row["node"]) for row in self.dos_log), [1, 2])

    def test_no_stray_memory_access(self):
        self.assertEqual(sorted(self.dosbox_logs), [1, 2])
        for node, log in self.dosbox_logs.items():
            self.assertIn("DOSBox", log, node)
            self.assertEqual(stray_memory_lines(log), [], node)
            # The DOS tests of platform/dos run with this memory too.
            self.assertIn("\nmemsize=%d\n" % MEMSIZE_MB, self.dosbox_confs[node], node)

    def test_session_log_counts_what_the_door_sent(self):
        self.assertEqual(len(self.dos_log), 2)
        by_user = {row["user"].strip('"'): row for row in self.dos_log}
        for name, user in ((USERS[0], "Ada Lindqvist"), (USERS[1], "Guest")):
            row = by_user[user]
            self.assertEqual(row["ended"], "normal", row)
            self.assertEqual(int(row["out"]), len(door_part(self.calls["dos", name].text)), row)
            self.assertEqual(row["in"], "0", row)

    def test_time_left_lands_in_the_user_base(self):
        for name, user, daily in ((USERS[0], "Ada Lindqvist", 2400), (USERS[1], "Guest", 1800)):
            written = self.written[user]
            self.assertEqual(self.records[user].get("timeLeftSecs"), written, user)
            self.assertTrue(daily - self.seconds - 2 <= written <= daily, (user, written, self.seconds))
            told = re.search(rb"You have (\d+) minutes and (\d+) seconds left", self.calls["dos", name].text)
            self.assertEqual(int(told.group(1)) * 60 + int(told.group(2)), written, user)

    def test_caller_hanging_up_ends_dosbox(self):
        before = len(self.dos.sessions())
        started = time.monotonic()
        # The door's first sequence, after the welcome's own colours.
        call(self.dos.port, b"", hang_up_after=rb"You are on node \d+\.\r\n.*\x1b\[")
        rows = self.dos.wait_for_sessions(before + 1, timeout=40)
        self.assertEqual(len(rows), before + 1)
        # The door noticed the lost carrier (or ended before it could), well
        # before the server's own 30 s limit for a door without its caller.
        self.assertIn(rows[-1]["ended"], ("carrier-lost", "hung-up"), rows[-1])
        self.assertLess(time.monotonic() - started, 25)
        self.assertEqual(stray_memory_lines(self.dos.dosbox_log(int(rows[-1]["node"]))), [])
        with open("/proc/%d/task/%d/children" % (self.dos.proc.pid, self.dos.proc.pid)) as f:
            self.assertEqual(f.read().split(), [])


# A stand-in for dosbox that puts the sysop's F1 into the node's keyboard
# buffer before the door starts (KEYS.COM: INT 16h AH=05h with 3B00h), then
# runs the real DOSBox: DOSBox runs headless, with no keyboard of its own.
SYSOP_F1_DOSBOX = r"""#!/usr/bin/python3
import os, sys
conf = sys.argv[sys.argv.index("-conf") + 1]
node = os.path.dirname(conf)
with open(os.path.join(node, "KEYS.COM"), "wb") as f:
    f.write(bytes([0xB4, 0x05, 0xB9, 0x00, 0x3B, 0xCD, 0x16, 0xB8, 0x00, 0x4C, 0xCD, 0x21]))
batch = os.path.join(node, "RUN.BAT")
with open(batch, "rb") as f:
    lines = f.read().split(b"\r\n")
door = next(i for i, line in enumerate(lines) if line.startswith(b"C:\\TQSTATS.EXE"))
lines.insert(door, b"C:\\KEYS.COM")
with open(batch, "wb") as f:
    f.write(b"\r\n".join(lines))
os.execv(%r, [%r] + sys.argv[1:])
"""


@unittest.skipUnless(DOSBOX and os.path.exists(DOS_EXE), "dosbox or TQSTATS.EXE not available")
class ServeDosPause(unittest.TestCase):
    """A caller whose location and sentby line hold a pause mark: at the
    first pause the sysop chats through the waiting door (F1), the caller
    ends the chat with EXIT; at the second the caller's Space goes on. The
    door keeps its caller through both waits and ends normally."""

    def test_pause_chat_and_space(self):
        with tempfile.TemporaryDirectory() as tmp:
            bbs = make_bbs(tmp)
            result = run_tqnode("user", "--bbs", bbs, "add", "Pia Pause", "userLocation=Bergen\x01",
                                "sentBy=from the fjords\x01", password=ADA_PASSWORD)
            self.assertEqual(result.returncode, 0, result.stderr)
            bin_dir = os.path.join(tmp, "bin")
            os.mkdir(bin_dir)
            with open(os.path.join(bin_dir, "dosbox"), "w") as f:
                f.write(SYSOP_F1_DOSBOX % (DOSBOX, DOSBOX))
            os.chmod(os.path.join(bin_dir, "dosbox"), 0o755)
            server = tqnode_serve.Server(TQNODE, bbs, "--charset", "cp437", "--dos", "--dos-exe", DOS_EXE,
                                         env=dict(os.environ, PATH=bin_dir + ":" + os.environ.get("PATH", "")))
            caller = Caller(server.port)
            try:
                caller.log_in(b"pia pause", ADA_PASSWORD)
                self.assertTrue(caller.read_until(rb"Space to Resume"), bytes(caller.text)[-300:])
                self.assertTrue(caller.read_until(rb"This is Sysop, How can I help you\?"), bytes(caller.text)[-300:])
                caller.send(b"exit\r")
                self.assertTrue(caller.read_until(rb"Ending Chat\.\r\n"), bytes(caller.text)[-300:])
                chat_ended = len(caller.text)
                self.assertTrue(caller.read_until(rb"Space to Resume", since=chat_ended), bytes(caller.text)[-300:])
                caller.send(b" ")
                self.assertTrue(caller.read_to_hangup(CALL_TIMEOUT), bytes(caller.text)[-300:])
                self.assertIn(b"Sysop Is", caller.text[chat_ended:])
                self.assertIn(b"Goodbye!", caller.text[chat_ended:])
            finally:
                caller.close()
                server.stop()
            rows = tqnode_serve.read_sessions(bbs)
            self.assertEqual([row["ended"] for row in rows], ["normal"], rows)
            node = int(rows[0]["node"])
            with open(os.path.join(bbs, "dos", "node%d" % node, "BBS", "TQDOOR.%d" % node), "rb") as f:
                record = f.read()
            self.assertEqual((record[0x2E1], record[0x2E4]), (1, 0), "chatted, and no carrier lost")


class ServeDosRefused(unittest.TestCase):
    def test_missing_programs_are_refused(self):
        # serve --dos and door32 --dos alike, before any caller: dosbox from a
        # stand-in on PATH (never run) or none on PATH, and the DOS program
        # named and missing, or looked for beside a copy of tqnode that has
        # none near it, which names the places it looked at.
        with tempfile.TemporaryDirectory() as tmp:
            bbs = make_bbs(tmp)
            door_dir = os.path.join(tmp, "door")
            os.mkdir(door_dir)
            with open(os.path.join(door_dir, "DOOR32.SYS"), "w") as f:
                f.write("\r\n".join(["0", "0", "0", "Other BBS", "1", "Bo Real", "", "10", "10", "0", "2"]) + "\r\n")
            with_dosbox, _ = stand_in_dosbox(tmp, "#!/bin/sh\nexit 1\n")
            alone = os.path.join(tmp, "alone")
            os.mkdir(alone)
            tqnode_alone = os.path.join(alone, "tqnode")
            shutil.copy(TQNODE, tqnode_alone)
            missing = os.path.join(tmp, "NOPE.EXE")
            looked_at = "(without it tqnode looks at platform/dos/TQSTATS.EXE below tqnode's directory"
            commands = [
                ("serve", ["serve", "--listen", "127.0.0.1:0", "--bbs", bbs, "--dos"]),
                ("door32", ["door32", door_dir, "--line", "stdio", "--dos"]),
            ]
            cases = [  # (tqnode, extra arguments, PATH, said, not said)
                (TQNODE, ["--dos-exe", missing], with_dosbox, "the DOS program %s cannot be read" % missing,
                 "without it"),
                (TQNODE, ["--dos-exe", DOS_EXE], tmp, "--dos needs dosbox, and there is none on PATH", "DOS program"),
                (tqnode_alone, [], with_dosbox,
                 "the DOS program %s/TQSTATS.EXE cannot be read (No such file or directory); name it with --dos-exe "
                 "PATH %s" % (alone, looked_at), "none on PATH"),
            ]
            for name, command in commands:
                for tqnode, extra, path, said, not_said in cases:
                    with self.subTest(command=name, extra=extra, copy=tqnode == tqnode_alone, dosbox=path != tmp):
                        result = tqnode_serve.run_tqnode(tqnode, *command, *extra, env=dict(os.environ, PATH=path))
                        self.assertEqual(result.returncode, 1, result.stderr)
                        self.assertIn(said, result.stderr)
                        self.assertNotIn(not_said, result.stderr)
                        self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
