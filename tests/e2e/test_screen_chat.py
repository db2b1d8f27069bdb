#!/usr/bin/env python3
"""The caller's screen is the sysop's during and after a chat, and after a
macro at a pause: a real telnet in tmux (80 x 25) and headless Chromium on
the --web page call tqnode serve as the guest, whose location holds a pause
mark, and the sysop's keys come from a key script (HOSTPC_KEYS) at the
pause. Every cell (character, foreground, background) and the cursor of the
caller's terminal must be the door's own screen dump, then the server's
closing words (and telnet's last line).

- during the chat: the sysop opens it with F1, types two lines and ends
  the door with Alt-X while it is on the screen, so the dump is the chat;
- after the chat: the sysop types a line and EXIT; "Ending Chat." and the
  rest of the stats screen follow;
- a macro at the pause: Shift-F1 sends macro 1, whose text holds CR LF LF.

Needs TQNODE, TQSTATS, tmux and telnet; the browser calls also chromium,
chromedriver and Selenium (Debian's). Loopback only; every wait is bounded.
"""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser  # noqa: E402

HAVE_SELENIUM = browser.reexec_for_selenium()
import screens  # noqa: E402
from test_screen_browser import screen_from_page  # noqa: E402
from tmux_telnet import TELNET_CLOSED, TMUX, TELNET, TmuxTelnet  # noqa: E402

TQNODE = os.environ.get("TQNODE", "tqnode")
TQSTATS = os.environ.get("TQSTATS", "tqstats")
CALL_TIMEOUT = 60

# The keys reach the door's keyboard buffer at these times; those that come
# before the pause wait there for it, so the order is all that counts.
# The server's closing words come in the colour the door left the caller
# in: the sysop's chat green (@X02) where the door ended in the chat, else
# the grey of its last @X07.
SCENARIOS = {
    "during chat": ("wait 1\nkey F1\ntext Hello from the sysop\\r\ntext and a second line\nwait 1\nkey Alt-X\n",
                    0x02),
    "after chat": ("wait 1\nkey F1\ntext Hello from the sysop\\r\ntext exit\\r\n", 0x07),
    "macro at a pause": ("wait 1\nkey Shift-F1\n", 0x07),
}
MACRO = "macro1=\r\n\n@X0EA word from the sysop@X07\r\n"


class ChatCall:
    """A BBS of its own for one scenario: the guest's location with a pause
    mark, macro 1, the key script, and the server with the door's dump."""

    def __init__(self, root, scenario, *extra):
        os.makedirs(root)
        self.bbs = screens.make_bbs(TQNODE, root)
        screens.run_tqnode(TQNODE, "user", "--bbs", self.bbs, "set", "Guest", "userLocation=Bergen\x01, Norway")
        screens.run_tqnode(TQNODE, "set", os.path.join(self.bbs, "CONFIG.1"), MACRO)
        keys = os.path.join(root, "keys")
        with open(keys, "w") as f:
            f.write(SCENARIOS[scenario][0])
        self.closing_attribute = SCENARIOS[scenario][1]
        self.dump = os.path.join(root, "dump")
        self.server = screens.Server(TQNODE, self.bbs, "--door", TQSTATS, *extra, dump=self.dump, keys=keys)

    def expected(self, *closing):
        """The door's screen, then the closing lines below its cursor."""
        dump = screens.read_dump(self.dump)
        screen = dump.copy()
        row = dump.cursor[0]
        assert row <= screens.ROWS - len(closing), "the closing lines would scroll the screen"
        lines = [screens.time_left_words(TQNODE, os.path.join(self.bbs, "TQDOOR.1"))] + list(closing)
        for i, line in enumerate(lines, start=1):
            screen.write(row + i, 1, line)
            screen.attributes[row + i - 1][:len(line)] = [self.closing_attribute] * len(line)
        screen.cursor = (row + len(lines) + 1, 1)
        return dump, screen

    def ended(self):
        deadline = time.monotonic() + CALL_TIMEOUT
        while not self.server.sessions() and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.server.sessions()

    def stop(self):
        self.server.stop()


class ChatScreens:
    def check(self, call, seen, *closing):
        sessions = call.ended()
        self.assertEqual(len(sessions), 1, sessions)
        dump, expected = call.expected(*closing)
        self.assertIn("This is Sysop" if call is not self.calls.get("macro at a pause") else "A word from",
                      "\n".join(dump.row_text(r) for r in range(1, screens.ROWS + 1)), "the sysop's keys came")
        differences = screens.differences(expected, seen)
        self.assertEqual(differences, [], "the caller's screen differs from the door's:\n" + screens.report(differences))


@unittest.skipUnless(TMUX and TELNET, "tmux or telnet not available")
class ChatInTmuxTelnet(ChatScreens, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tqscreen-chat-telnet-")
        cls.calls = {}

    @classmethod
    def tearDownClass(cls):
        for call in cls.calls.values():
            call.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def call(self, scenario):
        call = self.calls[scenario] = ChatCall(os.path.join(self.tmp, scenario.replace(" ", "-")), scenario)
        terminal = TmuxTelnet(os.path.join(self.tmp, scenario.replace(" ", "-")), call.server.port)
        try:
            self.assertTrue(terminal.wait_for("Name:"), terminal.text())
            terminal.type("")
            seen = terminal.screen_at_end()
        finally:
            terminal.close()
        self.check(call, seen, TELNET_CLOSED)

    def test_during_chat(self):
        self.call("during chat")

    def test_after_chat(self):
        self.call("after chat")

    def test_macro_at_a_pause(self):
        self.call("macro at a pause")


@unittest.skipUnless(HAVE_SELENIUM and browser.chromium() and browser.chromedriver(),
                     "Chromium, chromedriver or Selenium not available")
class ChatInTheBrowser(ChatScreens, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tqscreen-chat-browser-")
        cls.calls = {}
        cls.browser = browser.Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        for call in cls.calls.values():
            call.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def call(self, scenario):
        call = self.calls[scenario] = ChatCall(os.path.join(self.tmp, scenario.replace(" ", "-")), scenario,
                                               "--web", "127.0.0.1:0")
        tab = self.browser.open(call.server.web_port)
        try:
            self.browser.wait(lambda: "Name:" in self.browser.text(), CALL_TIMEOUT, "show the login prompt")
            self.browser.type("\n")
            self.browser.wait(self.browser.line_closed, CALL_TIMEOUT, "see the server hang up")
            page = self.browser.cells()
        finally:
            self.browser.close_tab(tab)
        self.assertEqual((page["cols"], page["rows"]), (80, 25))
        self.check(call, screen_from_page(page))

    def test_during_chat(self):
        self.call("during chat")

    def test_after_chat(self):
        self.call("after chat")

    def test_macro_at_a_pause(self):
        self.call("macro at a pause")


if __name__ == "__main__":
    unittest.main()
