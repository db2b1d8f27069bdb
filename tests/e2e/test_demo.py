#!/usr/bin/env python3
"""The two demos as a newcomer runs them, in tmux: make demo's door waits at
its pause prompt for the sysop's keys (a chat, recorded in the drop file),
and make demo-bbs puts a telnet caller beside the sysop's console of the
caller's node, in panes of 80 x 25, also inside a tmux of the sysop's own.

Needs TQ_SOURCE_DIR, TQ_BUILD_DIR, tmux (and telnet for demo-bbs).
"""
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tmux_pane  # noqa: E402

SOURCE = os.path.realpath(os.environ.get("TQ_SOURCE_DIR", "."))
BUILD = os.path.realpath(os.environ.get("TQ_BUILD_DIR", "build"))


@unittest.skipUnless(tmux_pane.have_tmux(), "tmux is missing")
class DemoTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def pane(self, script, rows, columns, inside_tmux=False):
        """The script in a pane of a terminal of that size; `inside_tmux`:
        the pane's tmux is the sysop's own (TMUX set), else a plain terminal."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("HOSTPC_")}
        plain = "" if inside_tmux else "unset TMUX; "
        pane = tmux_pane.Pane(["sh", "-c", plain + 'cd "$0" && exec bash "$1" "$2"', self.tmp.name,
                               os.path.join(SOURCE, "scripts", script), BUILD], rows=rows, columns=columns, env=env)
        self.addCleanup(pane.close)
        return pane

    def test_make_demo_waits_for_the_sysop(self):
        pane = self.pane("demo.sh", 26, 80)
        pane.wait_for_text("Press Enter to start the door.", timeout=120)
        pane.send_keys("Enter")
        pane.wait_for_text("Location     : Bergen, Norway(Pause)...Space to Resume:")  # the door's, not the guide's
        pane.send_keys("F10")
        pane.wait_for(lambda rows: not rows[0].strip(), what="the status bar hidden")
        pane.send_keys("F1")
        pane.wait_for_text("This is Sysop, How can I help you?")
        pane.type_text("hello")
        # ESC ends the chat, and with it the pause: the door goes on at once
        # and draws its values over the chat's lines, so "Ending Chat." may
        # be gone before a look at the pane; the door ending at all (it
        # would wait in the chat for ever) and the summary show it.
        pane.send_keys("Escape")
        pane.wait_for(lambda rows: pane.dead(), timeout=60, what="the chat and the demo to end")
        self.assertEqual(pane.exit_status(), 0)
        text = "\n".join(pane.text())
        self.assertIn("chatted          false -> true", text)
        self.assertIn("statusBarOn      true -> false", text)

    def log_in_ada(self, pane):
        pane.wait_for_text("Name:")
        pane.type_text("Ada Lindqvist")
        pane.send_keys("Enter")
        pane.wait_for_text("Password:")
        pane.type_text("demo1234")
        pane.send_keys("Enter")
        # The server's greeting stays until a key: then the door runs.
        pane.wait_for_text("Hello, Ada Lindqvist! You are on node 1.")
        pane.wait_for_text("Press any key to go on.")
        pane.send_keys("x")

    def guide(self, pane):
        rows = pane.wait_for_text("Press Enter to start.", timeout=120)
        guide = [r.rstrip() for r in rows if r.strip()]
        self.assertIn("A call pauses only at a pause mark", " ".join(guide))
        self.assertEqual([r for r in guide if len(r) > 80 and self.tmp.name not in r], [], "the guide fits 80 columns")
        pane.send_keys("Enter")

    @unittest.skipUnless(shutil.which("telnet"), "telnet is missing")
    def test_make_demo_bbs_shows_the_caller_beside_the_sysops_console(self):
        pane = self.pane("demo-bbs.sh", 28, 161)
        self.guide(pane)
        self.log_in_ada(pane)
        # The console (the right pane) attaches once the door runs.
        prompt = "Bergen, Norway(Pause)...Space to Resume:"
        rows = pane.wait_for(lambda rows: sum(r.count(prompt) for r in rows) == 2, what="the console beside the caller")
        # Two panes of 80 x 25: the console is the right one (after the left
        # one's 80 columns and the border), and nothing of either below row 25.
        self.assertTrue(any(r[81:].startswith("Ada Lindqvist") and "Flags:[" in r for r in rows), "\n".join(rows))
        self.assertEqual(rows[0][80], "\u2502", "\n".join(rows))
        self.assertNotIn("\u2502", rows[25] + rows[26], "\n".join(rows))
        self.assertIn("[tqstats demo]", rows[27])
        pane.send_keys("C-b", "d")
        pane.wait_for(lambda rows: pane.dead(), timeout=60, what="the demo to end")
        with open(os.path.join(self.tmp.name, "demo-bbs", "serve.log")) as f:
            self.assertIn("stopped by SIGTERM: 1 caller told and hung up", f.read())
        self.assertEqual(self.left_running(os.path.join(self.tmp.name, "demo-bbs")), [])

    @unittest.skipUnless(shutil.which("telnet"), "telnet is missing")
    def test_make_demo_bbs_inside_a_tmux_of_ones_own(self):
        # 80 columns: the caller and the console in windows of the sysop's tmux.
        pane = self.pane("demo-bbs.sh", 26, 80, inside_tmux=True)
        self.guide(pane)
        windows = lambda: pane._tmux("list-panes", "-a", "-F", "#{window_name} #{pane_width}x#{pane_height}").split()
        pane.wait_for(lambda rows: "sysop" in windows(), what="the demo's windows")
        self.assertEqual(windows()[2:], ["tqdemo", "80x25", "sysop", "80x25"])
        self.log_in_ada(pane)
        pane.wait_for_text("Bergen, Norway(Pause)...Space to Resume:")
        console = lambda: pane._tmux("capture-pane", "-p", "-t", "t:sysop")
        deadline = time.monotonic() + 30
        while "Flags:[" not in console() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn("Ada Lindqvist", console())
        pane.send_keys("Space")
        pane.wait_for_text("Thank you for calling the tqstats demo BBS. Call again soon!")
        # Closing the demo's window ends it: the server stops, the script ends.
        # (What Ctrl-b & does; keys sent to a pane never reach its tmux's bindings.)
        pane._tmux("kill-window", "-t", "t:tqdemo")
        pane.wait_for(lambda rows: pane.dead(), timeout=60, what="the demo to end")
        self.assertEqual(pane.exit_status(), 0)
        self.assertEqual(windows()[::2], ["sh"], "only the sysop's own window is left")
        with open(os.path.join(self.tmp.name, "demo-bbs", "serve.log")) as f:
            self.assertIn("stopped by SIGTERM", f.read())
        self.assertEqual(self.left_running(os.path.join(self.tmp.name, "demo-bbs")), [])

    def left_running(self, directory, timeout=10):
        """The command lines of processes that name `directory` and are still
        there `timeout` seconds on (those that end meanwhile are let go);
        any found are killed, so a failure leaves nothing behind."""
        deadline = time.monotonic() + timeout
        while True:
            found = {}
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        line = f.read().replace(b"\0", b" ").decode(errors="replace")
                    with open("/proc/%s/stat" % pid) as f:
                        zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
                except OSError:
                    continue
                if directory in line and not zombie:
                    found[int(pid)] = line.strip()
            if not found or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        for pid in found:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        return sorted(found.values())


if __name__ == "__main__":
    unittest.main(verbosity=2)
