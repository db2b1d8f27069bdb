"""Headless Chromium on tqnode serve --web's page, driven by Selenium with
chromium-driver (Debian's packages): the browser caller of the screen test,
the browser screenshot in docs/ and the browser figures of the bench.

Chromium is TQ_CHROMIUM or chromium on PATH, the driver TQ_CHROMEDRIVER or
chromedriver on PATH. Selenium is Debian's python3-selenium; under another
Python than Debian's, import this module through `reexec_for_selenium()`.
"""
import os
import shutil
import tempfile
import time

import screens

PC_PALETTE = ["#000000", "#0000AA", "#00AA00", "#00AAAA", "#AA0000", "#AA00AA", "#AA5500", "#AAAAAA",
              "#555555", "#5555FF", "#55FF55", "#55FFFF", "#FF5555", "#FF55FF", "#FFFF55", "#FFFFFF"]


def reexec_for_selenium():
    """Runs this program again under Debian's Python when the one running it
    lacks Selenium. Returns whether Selenium can be imported."""
    return screens.reexec_for("selenium")


def chromium():
    return os.environ.get("TQ_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")


def chromedriver():
    return os.environ.get("TQ_CHROMEDRIVER") or shutil.which("chromedriver")


# The terminal's cells as the page holds them: character, colours (palette
# index, -1 the default, -2 a colour outside the palette), bold, blink,
# inverse; and the cursor.
READ_CELLS = """
const t = window.tqTerminal, b = t.buffer.active, rows = [];
for (let y = 0; y < t.rows; y++) {
  const line = b.getLine(b.viewportY + y), row = [];
  for (let x = 0; x < t.cols; x++) {
    const c = line.getCell(x);
    const colour = (isDefault, isPalette, value) => isDefault ? -1 : (isPalette ? value : -2);
    row.push([c.getChars() || " ", colour(c.isFgDefault(), c.isFgPalette(), c.getFgColor()),
              colour(c.isBgDefault(), c.isBgPalette(), c.getBgColor()), c.isBold() ? 1 : 0,
              c.isBlink() ? 1 : 0, c.isInverse() ? 1 : 0]);
  }
  rows.push(row);
}
return {cols: t.cols, rows: t.rows, cells: rows, cursor: [b.cursorY + 1, b.cursorX + 1]};
"""

# What the page draws: each run of cells of one style in the terminal's
# rows, with its first column and the colours the browser computed for it.
READ_RUNS = """
const out = [];
document.querySelectorAll(".xterm-rows > div").forEach((row, y) => {
  let x = 0;
  for (const span of row.children) {
    const style = getComputedStyle(span);
    out.push([y + 1, x + 1, span.className, span.textContent, style.color, style.backgroundColor, style.fontFamily]);
    x += span.textContent.length;
  }
});
return out;
"""

TEXT = """
const t = window.tqTerminal, b = t.buffer.active, out = [];
for (let y = 0; y < t.rows; y++) out.push(b.getLine(b.viewportY + y).translateToString(true));
return out.join("\\n");
"""


class Browser:
    """One headless Chromium with a fresh profile."""

    def __init__(self, width=880, height=600, arguments=()):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        self.profile = tempfile.mkdtemp(prefix="tqchromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium()
        for argument in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--user-data-dir=" + self.profile, "--window-size=%d,%d" % (width, height), *arguments):
            options.add_argument(argument)
        if os.geteuid() == 0:  # Chromium's sandbox does not run as root
            options.add_argument("--no-sandbox")
        self.driver = webdriver.Chrome(service=Service(chromedriver()), options=options)

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def run(self, script):
        return self.driver.execute_script(script)

    def wait(self, condition, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.05)
        raise AssertionError("the page did not %s in %d s; it shows:\n%s" % (what, timeout, self.text()))

    def open(self, port, timeout=30, script_first=None, scheme="http"):
        """A new tab on the page; returns its window handle. `script_first`
        runs in the tab before the page's own scripts."""
        self.driver.switch_to.new_window("tab")
        if script_first:
            self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": script_first})
        self.driver.get("%s://127.0.0.1:%d/" % (scheme, port))
        self.wait(lambda: self.run("return !!window.tqTerminal"), timeout, "open its terminal")
        return self.driver.current_window_handle

    def text(self):
        try:
            return self.run("return window.tqTerminal ? (() => {%s})() : ''" % TEXT)
        except Exception as e:  # the tab may be gone
            return "(%s)" % e

    def type(self, keys):
        """Keys into the terminal as a person types them."""
        self.driver.find_element("css selector", ".xterm-helper-textarea").send_keys(keys)

    def line_closed(self):
        return bool(self.run("return !!window.tqLineClosed"))

    def cells(self):
        return self.run(READ_CELLS)

    def runs(self):
        return self.run(READ_RUNS)

    def resources(self):
        return self.run("return performance.getEntriesByType('resource').map(e => e.name)")

    def close_tab(self, handle):
        self.driver.switch_to.window(handle)
        self.driver.close()
        self.driver.switch_to.window(self.driver.window_handles[0])
