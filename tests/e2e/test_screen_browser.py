#!/usr/bin/env python3
"""What a browser caller sees: headless Chromium opens tqnode serve --web's
page, logs in as a named user (typing name and password in UTF-8) and as the guest,
and runs the door. When the server has hung up, every cell of the page's
terminal (character, foreground, background, read from the page) and its
cursor must be the door's own local screen (its dump) followed by the
server's closing words; what the page draws must be in the PC's 16 colours
and its font; nothing may come from elsewhere than the server. A tab closed
during the door is a hang-up. A small window shows the whole terminal,
scaled down, and once the BBS has hung up "Call again" dials it anew. The
same over HTTPS and WSS (--web-tls-cert, --web-tls-key) with a certificate
made for the test, which Chromium is told to trust by its key alone; there
also: HSTS, no TLS below 1.2, and a renewed certificate taken for new
connections while a caller stays on.

Needs TQNODE, TQSTATS, chromium, chromedriver and Selenium (Debian's).
Loopback only; every wait is bounded.
"""
import base64
import hashlib
import os
import re
import shutil
import socket
import ssl
import subprocess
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
    SCHEME = "http"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tqscreen-browser-")
        cls.bbs = screens.make_bbs(TQNODE, cls.tmp)
        cls.dump = os.path.join(cls.tmp, "dump")
        cls.server = screens.Server(TQNODE, cls.bbs, "--door", TQSTATS, "--web", "127.0.0.1:0", *cls.server_options(),
                                    dump=cls.dump)
        cls.browser = browser.Browser(arguments=cls.browser_arguments())

    @classmethod
    def server_options(cls):
        return []

    @classmethod
    def browser_arguments(cls):
        return []

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def call(self, name):
        """One whole call; the page's screen and what it drew, and the door's dump."""
        calls_before = len(self.server.sessions())
        tab = self.browser.open(self.server.web_port, scheme=self.SCHEME)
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
        origin = "%s://127.0.0.1:%d/" % (self.SCHEME, self.server.web_port)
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
        tab = self.browser.open(self.server.web_port, scheme=self.SCHEME)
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
        tab = self.browser.open(self.server.web_port, scheme=self.SCHEME)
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


def make_certificate(directory, name):
    """A self-signed certificate for 127.0.0.1 and its key (PEM), and the
    key's SHA-256 (base64) as Chromium's --ignore-certificate-errors-spki-list wants it."""
    cert, key = os.path.join(directory, name + ".crt"), os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + name,
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, timeout=60)
    with open(cert) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    spki = subprocess.run(["openssl", "x509", "-inform", "DER", "-pubkey", "-noout"], input=der, capture_output=True,
                          check=True, timeout=60).stdout
    spki_der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=spki, capture_output=True,
                              check=True, timeout=60).stdout
    return cert, key, base64.b64encode(hashlib.sha256(spki_der).digest()).decode()


def served_certificate(port, **context_settings):
    """The certificate the server gives a new TLS connection (DER)."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if context_settings:
        context.set_ciphers("DEFAULT:@SECLEVEL=0")  # so that this side would offer the old versions
    for name, value in context_settings.items():
        setattr(context, name, value)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with context.wrap_socket(raw) as tls:
            return tls.getpeercert(binary_form=True)


@unittest.skipUnless(HAVE_SELENIUM and browser.chromium() and browser.chromedriver() and shutil.which("openssl"),
                     "Chromium, chromedriver, Selenium or openssl not available")
class HttpsBrowserCaller(BrowserCaller):
    SCHEME = "https"

    @classmethod
    def server_options(cls):
        cls.certificates = os.path.join(cls.tmp, "tls")
        os.makedirs(cls.certificates)
        cls.first = make_certificate(cls.certificates, "first")
        cls.renewed = make_certificate(cls.certificates, "renewed")
        cls.cert, cls.key = os.path.join(cls.certificates, "bbs.crt"), os.path.join(cls.certificates, "bbs.key")
        shutil.copy(cls.first[0], cls.cert)
        shutil.copy(cls.first[1], cls.key)
        return ["--web-tls-cert", cls.cert, "--web-tls-key", cls.key]

    @classmethod
    def browser_arguments(cls):
        # Trusted by their keys alone: these two certificates, no other.
        return ["--ignore-certificate-errors-spki-list=%s,%s" % (cls.first[2], cls.renewed[2])]

    def test_https_only_modern_tls_and_hsts(self):
        port = self.server.web_port
        with socket.create_connection(("127.0.0.1", port), timeout=30) as plain:
            plain.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertNotIn(b"HTTP/1.1 200", plain.recv(4096))
        for version in (ssl.TLSVersion.TLSv1_1, ssl.TLSVersion.TLSv1_2):
            with self.subTest(version):
                if version == ssl.TLSVersion.TLSv1_2:  # the lowest taken
                    self.assertTrue(served_certificate(port, minimum_version=version, maximum_version=version))
                    continue
                with self.assertRaisesRegex(ssl.SSLError, "PROTOCOL_VERSION|protocol version"):
                    served_certificate(port, minimum_version=version, maximum_version=version)
        context = ssl.create_default_context(cafile=self.cert)
        with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                self.assertIn(tls.version(), ("TLSv1.2", "TLSv1.3"))
                tls.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                head = tls.recv(4096)
        self.assertIn(b"HTTP/1.1 200", head)
        self.assertIn(b"Strict-Transport-Security: max-age=31536000\r\n", head)

    def test_a_renewed_certificate_is_taken_without_dropping_a_caller(self):
        port = self.server.web_port
        with open(self.first[0]) as f:
            self.assertEqual(served_certificate(port), ssl.PEM_cert_to_DER_cert(f.read()))
        calls_before = len(self.server.sessions())
        tab = self.browser.open(port, scheme="https")
        self.browser.wait(lambda: "Name:" in self.browser.text(), CALL_TIMEOUT, "show the login prompt")
        # Renewed as a certificate tool does it: new files put in place.
        for source, target in ((self.renewed[1], self.key), (self.renewed[0], self.cert)):
            shutil.copy(source, target + ".new")
            os.replace(target + ".new", target)
        with open(self.renewed[0]) as f:
            renewed = ssl.PEM_cert_to_DER_cert(f.read())
        deadline = time.monotonic() + 20
        while served_certificate(port) != renewed and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(served_certificate(port), renewed)
        # The caller on the old one goes on as if nothing happened.
        self.browser.type("\n")
        self.browser.wait(self.browser.line_closed, CALL_TIMEOUT, "see the server hang up")
        self.browser.close_tab(tab)
        deadline = time.monotonic() + CALL_TIMEOUT
        while len(self.server.sessions()) <= calls_before and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.server.sessions()[-1]["ended"], "normal")
        # And a new page loads over the renewed one.
        tab = self.browser.open(port, scheme="https")
        self.browser.wait(lambda: "Name:" in self.browser.text(), CALL_TIMEOUT, "show the login prompt")
        self.browser.close_tab(tab)


if __name__ == "__main__":
    unittest.main()
