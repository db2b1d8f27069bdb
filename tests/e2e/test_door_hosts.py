#!/usr/bin/env python3
"""tqnode door for the callers of the BBSes sysops run: each drop file format
written as a host writes it, and each way a host hands its caller over
(host_bbs.py: the BBS that answers a real telnet in tmux, negotiates the
terminal type at login and hands the caller to tqnode door). What the caller
sees, all 2000 cells and the cursor of a terminal we did not write, must be
what tqnode serve shows the same caller (its guest given the same record), and
the host's file and line afterwards as the format's rule and the way say:
DOOR.SYS with the time left written back and every other byte as it was, the
other formats untouched; the socket's flags and the terminals' modes as they
were. A host that negotiated TTYPE before the handover: the caller sees the
door's own screen dump.

Needs TQNODE, TQSTATS, tmux and telnet; the DOS call also dosbox and
TQSTATS.EXE (TQ_BUILD_DIR). Loopback only; every wait is bounded."""
import datetime
import json
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_bbs  # noqa: E402
from host_bbs import door32_sys, door_sys_seconds, fixture, tqnode_env  # noqa: E402
import screens  # noqa: E402
import tqnode_serve  # noqa: E402
from tmux_telnet import CALL_TIMEOUT, TELNET, TELNET_CLOSED, TMUX, TmuxTelnet  # noqa: E402

TQNODE = os.environ.get("TQNODE", "tqnode")
TQSTATS = os.environ.get("TQSTATS", "tqstats")
DOS_EXE = os.path.join(os.environ.get("TQ_BUILD_DIR", ""), "platform", "dos", "TQSTATS.EXE")
HAVE_DOS = bool(shutil.which("dosbox")) and os.path.exists(DOS_EXE)
TERM = "xterm-256color"


class Format:
    """A drop file as a host writes it, the door command's arguments that
    name the line where the file does not, and the seconds it gives."""

    def __init__(self, name, drop_file, seconds, extra=(), line_telnet=True, written_back=False):
        self.name, self.drop_file, self.seconds = name, drop_file, seconds
        self.extra, self.line_telnet, self.written_back = list(extra), line_telnet, written_back


FORMATS = {
    "DOOR32.SYS": Format("DOOR32.SYS", door32_sys, 45 * 60, line_telnet=False),
    "DOOR.SYS": Format("DOOR.SYS", lambda h: ("DOOR.SYS", fixture("doorsys-52/DOOR.SYS")), 2745, written_back=True),
    "DORINFOx.DEF": Format("DORINFOx.DEF", lambda h: ("dorinfoa.def", fixture("dorinfo-a/dorinfoa.def")), 3600,
                           extra=["--dorinfo-ansi", "2"]),
    "CHAIN.TXT": Format("CHAIN.TXT", lambda h: ("chain.txt", fixture("chain-remote/chain.txt")), 600,
                        extra=["--node", "2"]),
}


# The user base's columns that a drop file's fields fill (the rest the login
# sets: the name, the count of calls and the time left).
USER_COLUMNS = ("userLocation", "confAccess", "ratio", "ratioType", "securityLevel", "uploadCount", "downloadCount",
                "uploadBytes", "downloadBytes", "byteLimit", "messagesPosted", "messagesRead", "topCpsUpload",
                "topCpsDownload", "lastDateOn", "lastTimeOn", "sentBy", "graphics", "flagS", "sysopAvailable",
                "statusBarOn", "captureOn", "flagF")


class DoorCall:
    """One caller of a host: the host's BBS, telnet in tmux, tqnode door."""

    def __init__(self, root, fmt, way, extra=(), dump=False):
        self.root, self.fmt, self.way = root, fmt, way
        os.makedirs(root)
        self.dump = os.path.join(root, "dump") if dump else None
        self.host = host_bbs.HostBbs(root, TQNODE, way, fmt.drop_file, self.command, tqnode_env(self.dump),
                                     words_from=door_sys_seconds if fmt.written_back else None)
        self.extra = list(extra)
        self.screen = self.error = None

    def command(self, handle):
        args = ["door", os.path.join(self.host.node_dir, self.fmt.drop_file(handle)[0]), *self.fmt.extra, *self.extra]
        if "--dos" not in self.extra:
            args += ["--door", TQSTATS]
        if self.way == "socket" and self.fmt.line_telnet:
            args += ["--line", "fd:%d,telnet" % handle]
        elif self.way == "raw-socket":
            args += ["--line", "fd:%d" % handle]
        elif self.way.startswith("stdio"):
            args += ["--line", "stdio"]
        elif self.way == "device":
            args += ["--com", "1=%s" % handle]
        return args

    def run(self):
        self.host.start()
        terminal = TmuxTelnet(self.root, self.host.port, term=TERM)
        try:
            self.screen = terminal.screen_at_end()
        except Exception as e:  # reported by the test
            self.error = e
        finally:
            terminal.close()
            self.host.join(CALL_TIMEOUT)

    def record(self):
        """The door's drop file as tqnode made it (and the door wrote it back)."""
        node = {"DOOR32.SYS": 3, "DOOR.SYS": 3, "DORINFOx.DEF": 11, "CHAIN.TXT": 2}[self.fmt.name]
        result = tqnode_serve.run_tqnode(TQNODE, "show", os.path.join(self.host.node_dir, "TQDOOR.%d" % node),
                                         "--json", env=screens.tqnode_env())
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout)


class ServeCall:
    """The same caller under tqnode serve: its guest given the record the
    door got from the host's drop file."""

    def __init__(self, root, record, seconds, term=TERM):
        os.makedirs(root)
        self.term = term
        self.root, self.record = root, record
        self.bbs = os.path.join(root, "bbs")
        screens.run_tqnode(TQNODE, "init", self.bbs)
        fields = ["%s=%s" % (k, ("1" if v else "0") if isinstance(v, bool) else v) for k, v in record.items()
                  if k in USER_COLUMNS]
        # The login counts the call, and the first call of a day starts with
        # the day's time.
        fields += ["timesOn=%d" % (record["timesOn"] - 1), "timeLeftSecs=%d" % seconds, "dailySecs=%d" % seconds,
                   "lastCallDay=" + datetime.date.today().isoformat()]
        screens.run_tqnode(TQNODE, "user", "--bbs", self.bbs, "set", "Guest", *fields)
        self.server = tqnode_serve.Server(TQNODE, self.bbs, "--door", TQSTATS, env=tqnode_env())
        self.screen = self.error = None

    def run(self):
        terminal = TmuxTelnet(self.root, self.server.port, term=self.term)
        try:
            if not terminal.wait_for("Name:"):
                raise AssertionError("no login prompt; the pane shows:\n" + terminal.text())
            terminal.type("")  # the guest
            self.screen = terminal.screen_at_end()
        except Exception as e:
            self.error = e
        finally:
            terminal.close()
            self.server.stop()


def run_all(calls):
    threads = [threading.Thread(target=c.run) for c in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join(CALL_TIMEOUT + 60)


@unittest.skipUnless(TMUX and TELNET, "tmux or telnet not available")
class DoorForHosts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tqdoor-hosts-")
        cls.formats = {name: DoorCall(os.path.join(cls.tmp, "format-" + str(i)), fmt, "socket")
                       for i, (name, fmt) in enumerate(FORMATS.items())}
        cls.ways = {way: DoorCall(os.path.join(cls.tmp, "way-" + way), FORMATS["DOOR.SYS"], way)
                    for way in host_bbs.WAYS if way != "socket"}
        if HAVE_DOS:
            cls.ways["dos"] = DoorCall(os.path.join(cls.tmp, "way-dos"), FORMATS["DOOR.SYS"], "socket",
                                       extra=["--dos", "--dos-exe", DOS_EXE])
        cls.negotiated = DoorCall(os.path.join(cls.tmp, "negotiated"), FORMATS["DOOR.SYS"], "socket",
                                  extra=["--status-bar", "off"], dump=True)
        run_all(list(cls.formats.values()) + list(cls.ways.values()) + [cls.negotiated])
        assert not HAVE_DOS or "dos" in cls.ways
        # Serve for the same callers, one per format's record.
        cls.serve = {}
        for i, (name, call) in enumerate(cls.formats.items()):
            if call.error is None and call.host.error is None:
                cls.serve[name] = ServeCall(os.path.join(cls.tmp, "serve-" + str(i)), call.record(), call.fmt.seconds)
        # And a caller whose telnet names a terminal of neither kind.
        if "DOOR.SYS" in cls.serve:
            cls.serve_unnamed = ServeCall(os.path.join(cls.tmp, "serve-dumb"), cls.formats["DOOR.SYS"].record(),
                                          FORMATS["DOOR.SYS"].seconds, term="dumb")
        run_all(list(cls.serve.values()) + [cls.serve_unnamed])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def caller_screen(self, call):
        for problem in (call.error, call.host.error):
            if problem:
                raise problem
        self.assertEqual(call.host.result.returncode, 0, call.host.result.stderr)
        self.assertEqual(call.host.terminal_type, TERM.upper(), "the host negotiated the terminal type at login")
        return call.screen

    def assert_as_under_serve(self, call, fmt_name):
        seen = self.caller_screen(call)
        serve = self.serve[fmt_name]
        if serve.error:
            raise serve.error
        expected = serve.screen.copy()
        # The goodbye is the BBS's: serve's words from the user's record, the
        # host's from its drop file or tqnode's report, in the same words.
        row = expected.cursor[0] - 2
        words = host_bbs.time_left_words(call.host.seconds_left()).strip()
        expected.write(row, 1, words.ljust(screens.COLUMNS))
        if serve.record["timesOn"] == 0:
            # A format that tells no count of calls gives 0, and serve's
            # login counts every call: its guest shows 1 there.
            row, column = screens.find(expected, "# Times on  : ")
            expected.write(row, column + len("# Times on  : "), "0")
        differences = screens.differences(expected, seen)
        self.assertEqual(differences, [], "the caller's screen differs from serve's:\n" + screens.report(differences))

    def assert_file_as_its_format_says(self, call):
        with open(call.host.drop_path, "rb") as f:
            after = f.read()
        if not call.fmt.written_back:
            self.assertEqual(after, call.host.drop_bytes)
            self.assertEqual(os.stat(call.host.drop_path).st_mtime_ns, call.host.drop_stat.st_mtime_ns)
            return
        # DOOR.SYS: the seconds and minutes left the door left, every other
        # byte as the host wrote it.
        reported = call.host.reported_seconds()
        lines = call.host.drop_bytes.split(b"\r\n")
        lines[17], lines[18] = str(reported).encode(), str(reported // 60).encode()
        self.assertEqual(after, b"\r\n".join(lines))
        self.assertLess(reported, call.fmt.seconds + 1)

    def test_each_format_on_a_telnet_socket(self):
        for name, call in self.formats.items():
            with self.subTest(format=name):
                self.assert_as_under_serve(call, name)
                self.assert_file_as_its_format_says(call)
                flags_before, flags_after = call.host.handed_back["flags"]
                self.assertEqual(flags_after, flags_before, "the socket's flags are given back")

    def test_each_way_of_handing_the_caller_over(self):
        for way, call in self.ways.items():
            with self.subTest(way=way):
                self.assert_as_under_serve(call, "DOOR.SYS")
                self.assert_file_as_its_format_says(call)
                if "modes" in call.host.handed_back:
                    before, after = call.host.handed_back["modes"]
                    if way == "device":  # the hang-up on close stays off
                        before[2] &= ~termios.HUPCL
                        after[2] &= ~termios.HUPCL
                    self.assertEqual(after, before, "the terminal's modes are given back")
                if "flags" in call.host.handed_back:
                    self.assertEqual(*call.host.handed_back["flags"])

    def test_serve_asks_the_terminal_of_a_caller_whose_type_names_neither_kind(self):
        """telnet tells DUMB: the probe finds the xterm (tmux) it runs in."""
        for call in (self.serve["DOOR.SYS"], self.serve_unnamed):
            if call.error:
                raise call.error
        differences = screens.differences(self.serve["DOOR.SYS"].screen, self.serve_unnamed.screen)
        self.assertEqual(differences, [], "a DUMB telnet in tmux differs from an xterm-256color one:\n" +
                         screens.report(differences))

    def test_a_host_that_negotiated_the_terminal_type_first(self):
        """The host asked TTYPE at login; tqnode asks again without
        negotiating, the client answers, and the xterm caller gets the door's
        own screen."""
        call = self.negotiated
        seen = self.caller_screen(call)
        dump = screens.read_dump(call.dump)
        expected = dump.copy()
        row = dump.cursor[0]
        expected.write(row + 1, 1, host_bbs.time_left_words(call.host.seconds_left()).strip())
        expected.write(row + 2, 1, TELNET_CLOSED)
        expected.cursor = (row + 3, 1)
        differences = screens.differences(expected, seen)
        self.assertEqual(differences, [], "the caller's screen differs from the door's:\n" + screens.report(differences))


class DoorOnTheLineItself(unittest.TestCase):
    """A BBS terminal (--terminal bbs) needs nothing between it and the
    door: the Linux door's machine takes the line itself."""

    def test_a_bbs_terminal_on_a_serial_device(self):
        tmp = tempfile.mkdtemp(prefix="tqdoor-device-")
        self.addCleanup(shutil.rmtree, tmp, True)
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        modes = termios.tcgetattr(slave)
        drop = os.path.join(tmp, "DOOR.SYS")
        with open(drop, "wb") as f:
            f.write(fixture("doorsys-52/DOOR.SYS"))  # COM1:
        received = bytearray()
        done = threading.Event()

        def read():
            while not done.is_set():
                if select.select([master], [], [], 0.1)[0]:
                    try:
                        received.extend(os.read(master, 65536))
                    except OSError:
                        break

        reader = threading.Thread(target=read)
        reader.start()
        try:
            result = subprocess.run([TQNODE, "door", drop, "--com", "1=" + os.ttyname(slave), "--terminal", "bbs",
                                     "--door", TQSTATS], capture_output=True, text=True, timeout=60, env=tqnode_env())
        finally:
            done.set()
            reader.join(10)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"TARKON Stats", received)
        self.assertIn(b"\xb0\xb1\xb2", received)      # code page 437 as the door sends it
        self.assertNotIn(b"\x1b[6n", received)          # nothing asked: the sysop named the terminal
        after = termios.tcgetattr(slave)
        modes[2] &= ~termios.HUPCL
        after[2] &= ~termios.HUPCL
        self.assertEqual(after, modes, "the device's modes are given back")


if __name__ == "__main__":
    unittest.main()
