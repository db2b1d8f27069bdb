#!/usr/bin/env python3
"""What a telnet caller sees: a real telnet client in a real terminal (tmux,
80 x 25) calls tqnode serve, as the guest and as a named user, for the Linux
door and for the DOS door in DOSBox. When the call has ended, every cell of
the terminal (character, foreground, background) and its cursor must be the
door's own local screen (its dump) followed by the server's closing words
and the telnet client's last line. The terminal type tmux gives telnet
(tmux-256color) chooses the xterm profile.

The DOS door has no dump of its own: it is compared with the dump of the
Linux door for the same records (its twin BBS; the DOS tests show the two
doors send the same bytes).

Needs TQNODE, TQSTATS, tmux and telnet; the DOS calls also dosbox and
TQSTATS.EXE (TQ_BUILD_DIR). Loopback only; every wait is bounded.
"""
import os
import shutil
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screens  # noqa: E402

TQNODE = os.environ.get("TQNODE", "tqnode")
TQSTATS = os.environ.get("TQSTATS", "tqstats")
DOS_EXE = os.path.join(os.environ.get("TQ_BUILD_DIR", ""), "platform", "dos", "TQSTATS.EXE")
TMUX, TELNET, DOSBOX = shutil.which("tmux"), shutil.which("telnet"), shutil.which("dosbox")
from tmux_telnet import CALL_TIMEOUT, TELNET_CLOSED, TmuxTelnet  # noqa: E402


class Call:
    """One caller: a BBS of its own, its server, telnet in tmux."""

    def __init__(self, root, door, name):
        self.root, self.door, self.name = root, door, name
        os.makedirs(root)
        self.bbs = screens.make_bbs(TQNODE, root)
        self.dump = os.path.join(root, "dump") if door == "linux" else None
        extra = ["--door", TQSTATS] if door == "linux" else ["--dos", "--dos-exe", DOS_EXE]
        self.server = screens.Server(TQNODE, self.bbs, *extra, dump=self.dump)
        self.error = None
        self.screen = None

    def run(self):
        terminal = TmuxTelnet(self.root, self.server.port)
        try:
            if not terminal.wait_for("Name:"):  # capture-pane drops trailing blanks
                raise AssertionError("no login prompt; the pane shows:\n" + terminal.text())
            terminal.type(self.name)
            if self.name:
                if not terminal.wait_for("Password:"):
                    raise AssertionError("no password prompt; the pane shows:\n" + terminal.text())
                terminal.type(screens.PASSWORD)
            self.screen = terminal.screen_at_end()
        except Exception as e:  # reported by the test
            self.error = e
        finally:
            terminal.close()

    def drop_file(self):
        if self.door == "linux":
            return os.path.join(self.bbs, "TQDOOR.1")
        return os.path.join(self.bbs, "dos", "node1", "BBS", "TQDOOR.1")


@unittest.skipUnless(TMUX and TELNET, "tmux or telnet not available")
class TelnetInTmux(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tqscreen-telnet-")
        doors = ["linux"] + (["dos"] if DOSBOX and os.path.exists(DOS_EXE) else [])
        cls.calls = {}
        for door in doors:
            for who, name in (("guest", ""), ("named", screens.NAME)):
                cls.calls[door, who] = Call(os.path.join(cls.tmp, door + "-" + who), door, name)
        threads = [threading.Thread(target=c.run) for c in cls.calls.values()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(CALL_TIMEOUT + 30)

    @classmethod
    def tearDownClass(cls):
        for c in cls.calls.values():
            c.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def expected(self, call, dump):
        """The door's screen, then the server's words and telnet's last
        line below the door's cursor."""
        screen = dump.copy()
        row = dump.cursor[0]
        self.assertLessEqual(row, screens.ROWS - 3, "the closing lines would scroll the screen")
        screen.write(row + 1, 1, screens.time_left_words(TQNODE, call.drop_file()))
        screen.write(row + 2, 1, TELNET_CLOSED)
        screen.cursor = (row + 3, 1)
        return screen

    def check(self, door, who):
        call = self.calls[door, who]
        if call.error:
            raise call.error
        dump = screens.read_dump(self.calls["linux", who].dump)
        # The door leaves the caller's cursor below its frame.
        self.assertEqual(dump.cursor, (15, 1))
        differences = screens.differences(self.expected(call, dump), call.screen, screens.pinned_for(call.name, dump))
        self.assertEqual(differences, [], "the caller's screen differs from the door's:\n" + screens.report(differences))
        sessions = call.server.sessions()
        self.assertEqual(len(sessions), 1, sessions)
        self.assertEqual(sessions[0]["user"], '"%s"' % (call.name or "Guest"))
        self.assertEqual(sessions[0]["ended"], "normal")

    def test_linux_door_guest(self):
        self.check("linux", "guest")

    def test_linux_door_named_user(self):
        self.check("linux", "named")

    @unittest.skipUnless(DOSBOX and os.path.exists(DOS_EXE), "dosbox or TQSTATS.EXE not available")
    def test_dos_door_guest(self):
        self.check("dos", "guest")

    @unittest.skipUnless(DOSBOX and os.path.exists(DOS_EXE), "dosbox or TQSTATS.EXE not available")
    def test_dos_door_named_user(self):
        self.check("dos", "named")


if __name__ == "__main__":
    unittest.main()
