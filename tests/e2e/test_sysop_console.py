#!/usr/bin/env python3
"""The sysop's console of a node that tqnode serve runs, as a sysop sees it:
tqnode console in tmux (80 x 26) attached to the node while its caller, a
telnet client on a socket, waits at the pause prompt (the caller's location
holds a pause mark). The sysop hides and shows the status bar, switches the
paging flag, chats with the caller and detaches; the caller ends the chat with
EXIT and the door ends normally. A second console only watches, to the end:
its last picture is the door's screen dump, cell by cell with colours. A
terminal smaller than the door's screen is told so and left as it was.

Needs TQNODE, TQSTATS and tmux.
"""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screens  # noqa: E402
import test_serve  # noqa: E402  (its telnet caller)
import tmux_pane  # noqa: E402
from bbsfiles import DoorInfo  # noqa: E402
from tqnode_serve import Server  # noqa: E402

TQNODE = os.environ.get("TQNODE", "tqnode")
TQSTATS = os.environ.get("TQSTATS", "tqstats")
PROMPT = "(Pause)...Space to Resume:"


def run_tqnode(*args):
    return subprocess.run([TQNODE, *args], capture_output=True, text=True, timeout=30)


@unittest.skipUnless(tmux_pane.have_tmux(), "tmux is missing")
class SysopConsoleTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.bbs = os.path.realpath(os.path.join(self.tmp.name, "bbs"))
        for args in (["init", self.bbs],
                     ["user", "--bbs", self.bbs, "add", "Ada Lindqvist", "userLocation=Oslo\x01",
                      "statusBarOn=1", "sysopAvailable=1"]):
            result = test_serve.run_tqnode(*args, password=test_serve.ADA_PASSWORD if "add" in args else None)
            self.assertEqual(result.returncode, 0, result.stderr)
        self.dump = os.path.join(self.tmp.name, "screen")
        env = dict(os.environ, HOSTPC_LINE_PACING="off", HOSTPC_SCREEN_DUMP=self.dump)
        self.server = Server(TQNODE, self.bbs, "--door", TQSTATS, env=env)
        self.addCleanup(self.server.stop)
        self.port = self.server.port

    def console(self, *extra, rows=26):
        pane = tmux_pane.Pane([TQNODE, "console", "--bbs", self.bbs, "1", *extra], rows=rows, columns=80)
        self.addCleanup(pane.close)
        return pane

    def test_a_sysop_attaches_pages_chats_and_detaches(self):
        caller = test_serve.Caller(self.port)
        self.addCleanup(caller.close)
        caller.log_in(b"Ada Lindqvist", test_serve.ADA_PASSWORD)
        self.assertTrue(caller.read_until(rb"Pause.*Space to Resume"), bytes(caller.text)[-300:])

        nodes = run_tqnode("nodes", "--bbs", self.bbs)
        self.assertRegex(nodes.stdout, r"\n1\s+Ada Lindqvist\s+\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}\s+(59|60):\d\d\s+Linux\s+127\.0\.0\.1:\d+\n")

        # A row to spare below the status row: the farewell at the end scrolls nothing away.
        watcher = self.console("--watch", rows=27)
        sysop = self.console()
        for pane in (watcher, sysop):
            rows = pane.wait_for_text(PROMPT)
            self.assertTrue(rows[0].startswith("Ada Lindqvist"), rows[0])  # the status bar over the screen
            self.assertIn("Flags:[AsCqf-]", rows[0])
        self.assertIn("nobody types", sysop.text()[25])
        self.assertIn("watching", watcher.text()[25])

        # F10 hides the status bar, F10 shows it again.
        sysop.send_keys("F10")
        watcher.wait_for(lambda rows: not rows[0].strip() and not rows[1].strip(), what="the bar gone")
        self.assertIn("you have the keyboard", sysop.text()[25])
        sysop.send_keys("F10")
        watcher.wait_for(lambda rows: rows[0].startswith("Ada Lindqvist"), what="the bar back")
        # Alt-C: the sysop is no longer available for paging; the flags show c.
        sysop.send_keys("M-c")
        watcher.wait_for_text("Flags:[Ascqf-]")

        # F1: chat. The caller sees the greeting and what the sysop types.
        sysop.send_keys("F1")
        self.assertTrue(caller.read_until(rb"This is Sysop, How can I help you\?"))
        sysop.type_text("Hej Ada")
        self.assertTrue(caller.read_until(rb"Hej Ada"), bytes(caller.text)[-200:])
        caller.send(b"hello sysop")
        sysop.wait_for_text("hello sysop")

        # The sysop detaches; the door runs on with the chat.
        sysop.send_keys("C-]")
        sysop.wait_for_text("detached from node 1; the door runs on.")
        sysop.wait_for(lambda rows: sysop.dead(), what="tqnode console to end")
        self.assertEqual(sysop.exit_status(), 0)
        self.assertFalse(watcher.dead())

        # The caller ends the chat; the prompt gives up and the door ends.
        caller.send(b"\rexit\r")
        self.assertTrue(caller.read_until(rb"Ending Chat\."))
        self.assertTrue(caller.read_until(rb"Goodbye!"), bytes(caller.text)[-300:])
        watcher.wait_for_text("the door on node 1 has ended.")

        rows = self.server.wait_for_sessions(1, timeout=30)
        self.assertIn("normal", [row["ended"] for row in rows])
        with open(os.path.join(self.bbs, "TQDOOR.1"), "rb") as f:
            back = DoorInfo(f.read())
        self.assertEqual((back.get("chatted"), back.get("sysopAvailable")), (1, 0))
        self.assertEqual(run_tqnode("nodes", "--bbs", self.bbs).stdout.strip(),
                         "no node of %s is in use" % self.bbs)

        # What the watching sysop saw last is the door's last screen.
        dump = screens.read_dump(self.dump).cells()
        seen = watcher.cells(25)
        for row in range(25):
            self.assertEqual(seen[row], dump[row], "row %d; the pane shows\n%s" % (row + 1, "\n".join(watcher.text())))

    def test_no_console_where_no_door_runs(self):
        result = run_tqnode("console", "--bbs", self.bbs, "4")
        self.assertEqual(result.returncode, 1)
        self.assertIn("no door runs on node 4", result.stderr)
        result = run_tqnode("console", "4")
        self.assertEqual(result.returncode, 2)
        self.assertIn("--bbs DIR is missing", result.stderr)

    def test_a_terminal_too_small_is_told_so_and_left_as_it_was(self):
        caller = test_serve.Caller(self.port)
        self.addCleanup(caller.close)
        caller.log_in(b"Ada Lindqvist", test_serve.ADA_PASSWORD)
        self.assertTrue(caller.read_until(rb"Pause.*Space to Resume"), bytes(caller.text)[-300:])
        # The modes are noted before "exit" shows, which the test waits for.
        script = ('echo "the sysop\'s own line"; stty -g > "$0/before"; "$1" console 1 --bbs "$2"; rc=$?; '
                  'stty -g > "$0/after"; echo "exit $rc"')
        pane = tmux_pane.Pane(["sh", "-c", script, self.tmp.name, TQNODE, self.bbs], rows=20, columns=70)
        self.addCleanup(pane.close)
        rows = pane.wait_for(lambda rows: any(r.startswith("exit ") for r in rows), what="the console to end")
        text = " ".join(r.strip() for r in rows)
        self.assertIn("this terminal is 70 x 20; the door's screen needs 80 x 25", text)
        self.assertIn("exit 1", text)
        self.assertEqual(rows[0].rstrip(), "the sysop's own line", "nothing cleared")
        with open(os.path.join(self.tmp.name, "before")) as f, open(os.path.join(self.tmp.name, "after")) as g:
            self.assertEqual(f.read(), g.read(), "the terminal's modes as they were")
        # The door never saw a console: its caller goes on.
        caller.send(b" ")
        self.assertTrue(caller.read_until(rb"Goodbye!"), bytes(caller.text)[-300:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
