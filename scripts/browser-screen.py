#!/usr/bin/env python3
"""Makes docs/browser-caller.png: headless Chromium on tqnode serve --web's
page, a caller of a fresh demo BBS logged in by name, the stats screen as
the browser shows it when the door has ended.

    scripts/browser-screen.py [BUILD_DIR]
"""
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import browser  # noqa: E402

browser.reexec_for_selenium()
import screens  # noqa: E402

NAME = "Ada Lindqvist"
PASSWORD = "Fjord 1994"
RECORDS = ["userLocation=Bergen, Norway", "securityLevel=80", "timesOn=126", "uploadCount=42", "downloadCount=117",
           "uploadBytes=5242880", "downloadBytes=15728640", "messagesPosted=88", "messagesRead=1024",
           "byteLimit=2000000", "ratio=3", "ratioType=1", "topCpsUpload=3400", "topCpsDownload=3650",
           "sentBy=Calling from the fjords in a browser", "lastDateOn=12-20-94", "lastTimeOn=21:37",
           "statusBarOn=0"]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
    tqnode, tqstats = os.path.join(build, "tqnode"), os.path.join(build, "tqstats")
    out = os.path.join(HERE, "..", "docs", "browser-caller.png")
    tmp = tempfile.mkdtemp(prefix="tqbrowser-screen-")
    bbs = os.path.join(tmp, "bbs")
    screens.run_tqnode(tqnode, "init", bbs)
    screens.run_tqnode(tqnode, "user", "--bbs", bbs, "add", NAME, *RECORDS, password=PASSWORD)
    server = screens.Server(tqnode, bbs, "--door", tqstats, "--web", "127.0.0.1:0")
    b = browser.Browser(width=860, height=720)
    try:
        b.open(server.web_port)
        b.wait(lambda: "Name:" in b.text(), 30, "show the login prompt")
        b.type(NAME + "\n")
        b.wait(lambda: "Password:" in b.text(), 30, "ask for the password")
        b.type(PASSWORD + "\n")
        b.wait(b.line_closed, 60, "see the server hang up")
        b.driver.save_screenshot(out)
    finally:
        b.close()
        server.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    print("docs/browser-caller.png written")


if __name__ == "__main__":
    main()
