#!/usr/bin/env python3
"""The two demos as a newcomer runs them, in tmux: make demo's door waits at
its pause prompt for the sysop's keys (a chat, recorded in the drop file),
and make demo-bbs puts a telnet caller beside the sysop's console of the
caller's node.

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

    def pane(self, script, rows, columns):
        env = {k: v for k, v in os.environ.items() if not k.startswith("HOSTPC_")}
        pane = tmux_pane.Pane(["sh", "-c", 'cd "$0" && exec bash "$1" "$2"', self.tmp.name,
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

    @unittest.skipUnless(shutil.which("telnet"), "telnet is missing")
    def test_make_demo_bbs_shows_the_caller_beside_the_sysops_console(self):
        pane = self.pane("demo-bbs.sh", 28, 161)
        pane.wait_for_text("Press Enter to start.", timeout=120)
        pane.send_keys("Enter")
        pane.wait_for_text("Name:")
        pane.type_text("Ada Lindqvist")
        pane.send_keys("Enter")
        pane.wait_for_text("Password:")
        pane.type_text("demo1234")
        pane.send_keys("Enter")
        # The console (the right pane) attaches once the door runs.
        prompt = "Bergen, Norway(Pause)...Space to Resume:"
        rows = pane.wait_for(lambda rows: any("Ctrl-] detaches | node 1" in r for r in rows) and
                             sum(r.count(prompt) for r in rows) == 2, what="the console beside the caller")
        # The console is the right pane (after the left one's 80 columns and the border).
        self.assertTrue(any(r[81:].startswith("Ada Lindqvist") and "Flags:[" in r for r in rows), "\n".join(rows))
        pane.send_keys("C-b", "d")
        pane.wait_for(lambda rows: pane.dead(), timeout=60, what="the demo to end")
        with open(os.path.join(self.tmp.name, "demo-bbs", "serve.log")) as f:
            self.assertIn("stopped by SIGTERM: 1 caller told and hung up", f.read())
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
