#!/usr/bin/env python3
"""What a browser caller sees: headless Chromium opens tqnode serve --web's
page, logs in as a named user (typing name and password in UTF-8) and as the guest,
and runs the door. When the server has hung up, every cell of the page's
terminal (character, foreground, background, read from the page) and its
cursor must be the door's own local screen (its dump) followed by the
server's closing words; what the page draws must be in the PC's 16 colours
and its font; nothing may come from elsewhere than the server. A tab closed
during the door is a hang-up. A small window shows the whole terminal,
scaled down, and once the BBS has hung up "Call again" dials it anew.

Needs TQNODE, TQSTATS, chromium, chromedriver and Selenium (Debian's).
Loopback only; every wait is bounded.
"""
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser  # noqa: E402

HAVE_SELENIUM = browser.reexec_for_selenium()
import screens  # noqa: E402

TQNODE = os.environ.get("TQNODE", "tqnode")
TQSTATS = os.environ.get("TQSTATS", "tqstats")
CALL_TIMEOUT = 60


def screen_from_page(page):
    chars, attributes = [], []
    for row in page["cells"]:
        chars.append([c[0] for c in row])
        attributes.append([screens.pc_attribute(None if c[1] == -1 else c[1], None if c[2] == -1 else c[2], c[3], c[4],
                                                c[5]) if c[1] >= -1 and c[2] >= -1 else 0xFF for c in row])
    return screens.Screen(chars, attributes, tuple(page["cursor"]))


def rgb(text):
    """A CSS colour as #RRGGBB; a transparent background is the terminal's black."""
    numbers = [int(n) for n in re.findall(r"[\d.]+", text)[:4]]
    if len(numbers) == 4 and numbers[3] == 0:
        return "#000000"
    return "#%02X%02X%02X" % tuple(numbers[:3])


@unittest.skipUnless(HAVE_SELENIUM and browser.chromium() and browser.chromedriver(),
                     "Chromium, chromedriver or Selenium not available")
class BrowserCaller(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tqscreen-browser-")
        cls.bbs = screens.make_bbs(TQNODE, cls.tmp)
        cls.dump = os.path.join(cls.tmp, "dump")
        cls.server = screens.Server(TQNODE, cls.bbs, "--door", TQSTATS, "--web", "127.0.0.1:0", dump=cls.dump)
        cls.browser = browser.Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def call(self, name):
        """One whole call; the page's screen and what it drew, and the door's dump."""
        calls_before = len(self.server.sessions())
        tab = self.browser.open(self.server.web_port)
        self.browser.wait(lambda: "Name:" in self.browser.text(), CALL_TIMEOUT, "show the login prompt")
        self.browser.type(name + "\n")
        if name:
            self.browser.wait(lambda: "Password:" in self.browser.text(), CALL_TIMEOUT, "ask for the password")
            self.browser.type(screens.PASSWORD + "\n")
        self.browser.wait(self.browser.line_closed, CALL_TIMEOUT, "see the server hang up")
        page, runs, resources = self.browser.cells(), self.browser.runs(), self.browser.resources()
        self.browser.close_tab(tab)
        deadline = time.monotonic() + CALL_TIMEOUT
        while len(self.server.sessions()) <= calls_before and time.monotonic() < deadline:
            time.sleep(0.05)
        return page, runs, resources, screens.read_dump(self.dump)

    def check_call(self, name):
        page, runs, resources, dump = self.call(name)
        self.assertEqual((page["cols"], page["rows"]), (80, 25))
        seen = screen_from_page(page)
        # The door's screen, and the server's last words below its cursor.
        expected = dump.copy()
        row = dump.cursor[0]
        expected.write(row + 1, 1, screens.time_left_words(TQNODE, os.path.join(self.bbs, "TQDOOR.1")))
        expected.cursor = (row + 2, 1)
        differences = screens.differences(expected, seen, screens.pinned_for(name, dump))
        self.assertEqual(differences, [], "the page's screen differs from the door's:\n" + screens.report(differences))
        # What the browser drew: every run of cells in the PC colours of its
        # first cell (the blinking cursor's own cell aside), in the page's font.
        wrong = []
        for y, x, classes, text, colour, background, font in runs:
            if "xterm-cursor" in classes or not text:
                continue
            attribute = seen.attributes[y - 1][x - 1]
            want = (browser.PC_PALETTE[attribute & 0x0F], browser.PC_PALETTE[(attribute >> 4) & 7])
            if (rgb(colour), rgb(background)) != want or "PC Screen" not in font:
                wrong.append("row %d column %d %r: %s on %s in %s, the cell wants %s on %s" %
                             (y, x, text, rgb(colour), rgb(background), font, *want))
        self.assertEqual(wrong, [])
        # Everything the page loaded came from the server itself.
        origin = "http://127.0.0.1:%d/" % self.server.web_port
        self.assertTrue(resources and all(r.startswith(origin) for r in resources), resources)
        self.assertTrue(any(r.endswith(".ttf") for r in resources), resources)
        log = self.server.sessions()[-1]
        self.assertEqual(log["user"], '"%s"' % (name or "Guest"))
        self.assertEqual(log["ended"], "normal")
        self.assertEqual(log["node"], "1")
        self.assertTrue(log["peer"].startswith("127.0.0.1:"), log)

    def test_named_user_sees_the_door_screen(self):
        self.check_call(screens.NAME)

    def test_guest_sees_the_door_screen(self):
        self.check_call("")

    def test_a_closed_tab_is_a_hang_up(self):
        calls_before = len(self.server.sessions())
        tab = self.browser.open(self.server.web_port)
        self.browser.wait(lambda: "Name:" in self.browser.text(), CALL_TIMEOUT, "show the login prompt")
        self.browser.type("\n")
        self.browser.wait(lambda: "TARKON" in self.browser.text(), CALL_TIMEOUT, "show the door")
        self.browser.close_tab(tab)
        deadline = time.monotonic() + CALL_TIMEOUT
        while len(self.server.sessions()) <= calls_before and time.monotonic() < deadline:
            time.sleep(0.05)
        log = self.server.sessions()[-1]
        self.assertEqual(log["user"], '"Guest"')
        self.assertIn(log["ended"], ("hung-up", "carrier-lost"))

    def test_a_small_window_shows_the_whole_terminal_and_call_again_dials_anew(self):
        calls_before = len(self.server.sessions())
        self.browser.driver.set_window_size(520, 380)
        self.addCleanup(self.browser.driver.set_window_size, 880, 600)
        tab = self.browser.open(self.server.web_port)
        self.addCleanup(self.browser.close_tab, tab)
        self.browser.wait(lambda: "Name:" in self.browser.text(), CALL_TIMEOUT, "show the login prompt")
        placed = self.browser.run(
            "const box = id => document.getElementById(id).getBoundingClientRect();"
            "const s = box('screen'), b = box('bar');"
            "return {scale: window.tqScale, left: s.left, top: s.top, right: s.right, bottom: s.bottom,"
            "        barBottom: b.bottom, width: innerWidth, height: innerHeight}")
        # Scaled down, the terminal's 80 x 25 cells and its border all in the window, the bar below it too.
        self.assertLess(placed["scale"], 1, placed)
        self.assertGreaterEqual(min(placed["left"], placed["top"]), 0, placed)
        self.assertLessEqual(placed["right"], placed["width"], placed)
        self.assertLessEqual(max(placed["bottom"], placed["barBottom"]), placed["height"], placed)
        self.assertEqual(self.browser.run("return [tqTerminal.cols, tqTerminal.rows]"), [80, 25])

        again = self.browser.driver.find_element("id", "again")
        self.assertFalse(again.is_displayed())
        self.browser.type("\n")
        self.browser.wait(self.browser.line_closed, CALL_TIMEOUT, "see the server hang up")
        self.assertTrue(again.is_displayed())
        self.assertEqual(again.text, "Call again")
        again.click()
        self.browser.wait(lambda: "Name:" in self.browser.text() and "TARKON" not in self.browser.text(),
                          CALL_TIMEOUT, "call again, on a fresh screen")
        self.assertFalse(again.is_displayed())
        self.browser.type("\n")
        self.browser.wait(self.browser.line_closed, CALL_TIMEOUT, "see the server hang up the second call")
        deadline = time.monotonic() + CALL_TIMEOUT
        while len(self.server.sessions()) < calls_before + 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        calls = self.server.sessions()[calls_before:]
        self.assertEqual([(c["user"], c["ended"]) for c in calls], [('"Guest"', "normal")] * 2)


if __name__ == "__main__":
    unittest.main()
