#!/usr/bin/env python3
"""What a telnet caller sees: a real telnet client in a real terminal (tmux,
80 x 25) calls tqnode serve, as the guest and as a named user, for the Linux
door and for the DOS door in DOSBox. When the call has ended, every cell of
the terminal (character, foreground, background) and its cursor must be the
door's own local screen (its dump) followed by the server's closing words
and the telnet client's last line. The terminal type tmux gives telnet
(tmux-256color) chooses the xterm profile.

Before the door, what the server shows must be readable: the BBS's welcome
at the name prompt (the demo's, and for one caller a welcome of the sysop's
drawn in code page 437 with colour codes), and the greeting (with the wrong
password the named caller typed first) stays on the screen until the caller
presses a key.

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
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screens  # noqa: E402

TQNODE = os.environ.get("TQNODE", "tqnode")
TQSTATS = os.environ.get("TQSTATS", "tqstats")
DOS_EXE = os.path.join(os.environ.get("TQ_BUILD_DIR", ""), "platform", "dos", "TQSTATS.EXE")
TMUX, TELNET, DOSBOX = shutil.which("tmux"), shutil.which("telnet"), shutil.which("dosbox")
from tmux_telnet import CALL_TIMEOUT, TELNET_CLOSED, TmuxTelnet  # noqa: E402


# A welcome of the sysop's own, in UTF-8 as an editor writes it: box
# characters of code page 437 and colour codes.
WELCOME = ("@X1E\u2554" + "\u2550" * 22 + "\u2557\n"
           "@X1E\u2551@X1B Bj\u00f6rn's own BBS    @X1E\u2551\n"
           "@X1E\u255a" + "\u2550" * 22 + "\u255d\n"
           "@X07Plain words after it.\n")


class Call:
    """One caller: a BBS of its own, its server, telnet in tmux."""

    def __init__(self, root, door, name, welcome=None):
        self.root, self.door, self.name = root, door, name
        os.makedirs(root)
        self.bbs = screens.make_bbs(TQNODE, root)
        if welcome is not None:
            with open(os.path.join(self.bbs, "welcome.txt"), "w", encoding="utf-8") as f:
                f.write(welcome)
        self.dump = os.path.join(root, "dump") if door == "linux" else None
        extra = ["--door", TQSTATS] if door == "linux" else ["--dos", "--dos-exe", DOS_EXE]
        # The server's own wait for a key before the door, as a sysop has it.
        self.server = screens.Server(TQNODE, self.bbs, *extra, dump=self.dump, key_wait=None)
        self.error = None
        self.screen = None
        self.opening = None       # the screen at the name prompt
        self.greeting = None      # the text when the server asks for a key, and a second on
        self.greeting_later = None

    def welcome_is_own(self):
        with open(os.path.join(self.bbs, "welcome.txt"), encoding="utf-8") as f:
            return f.read() == WELCOME

    def wait(self, terminal, text, count=1):
        # capture-pane drops trailing blanks: "Name:" stands for "Name: ".
        deadline = time.monotonic() + CALL_TIMEOUT
        while terminal.text().count(text) < count:
            if time.monotonic() > deadline:
                raise AssertionError("no %r; the pane shows:\n%s" % (text, terminal.text()))
            time.sleep(0.05)

    def run(self):
        terminal = TmuxTelnet(self.root, self.server.port)
        try:
            self.wait(terminal, "Name:")
            self.opening = terminal.cells()
            if self.name:
                # A wrong password first: the next good login is told of it.
                terminal.type(self.name)
                self.wait(terminal, "Password:")
                terminal.type("not " + screens.PASSWORD)
                self.wait(terminal, "Login incorrect.")
                self.wait(terminal, "Name:", 2)
                terminal.type(self.name)
                self.wait(terminal, "Password:", 2)
                terminal.type(screens.PASSWORD)
            else:
                terminal.type("")
            self.wait(terminal, "Press any key to go on.")
            self.greeting = terminal.text()
            time.sleep(1.5)  # far longer than the door takes to clear the screen
            self.greeting_later = terminal.text()
            terminal.key(" ")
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
                welcome = WELCOME if (door, who) == ("linux", "named") else None
                cls.calls[door, who] = Call(os.path.join(cls.tmp, door + "-" + who), door, name, welcome)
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

    def check_before_the_door(self, call):
        """The welcome at the name prompt, and the greeting that waited for a key."""
        opening = call.opening
        if call.welcome_is_own():
            # The sysop's box, drawn in code page 437, reaches the xterm as the
            # same glyphs, in the colours its codes give.
            top, _ = screens.find(opening, "\u2554\u2550")
            for row, text, attribute in ((top, "\u2554" + "\u2550" * 22 + "\u2557", 0x1E),
                                         (top + 1, "\u2551", 0x1E), (top + 2, "\u255a" + "\u2550" * 22 + "\u255d", 0x1E)):
                self.assertEqual(opening.row_text(row)[:len(text)], text, opening.row_text(row))
                self.assertEqual(set(opening.attributes[row - 1][:len(text)]), {attribute}, row)
            _, column = screens.find(opening, " Bj\u00f6rn's own BBS ")
            self.assertEqual(opening.attributes[top][column - 1 + 2], 0x1B)
            row, column = screens.find(opening, "Plain words after it.")
            self.assertEqual(opening.attributes[row - 1][column - 1], 0x07)
        else:
            row, column = screens.find(opening, "Welcome to the tqstats demo BBS")
            self.assertEqual(opening.attributes[row - 1][column - 1], 0x0E)  # yellow, from @X0E
        row, _ = screens.find(opening, "Name:")
        self.assertEqual(opening.attributes[row - 1][0], 0x07, "the prompt in the terminal's colours")

        hello = "Hello, %s! You are on node 1." % (call.name or "Guest")
        self.assertIn(hello, call.greeting)
        if call.name:
            self.assertIn("1 wrong password has been typed for your name since you last logged in.", call.greeting)
        self.assertEqual(call.greeting_later, call.greeting, "the greeting stays until a key")

    def check(self, door, who):
        call = self.calls[door, who]
        if call.error:
            raise call.error
        self.check_before_the_door(call)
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
