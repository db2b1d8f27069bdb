"""The DOS runtime and TQSTATS.EXE for a local caller, in one DOSBox session:

- DOSTEST.EXE checks the runtime itself (string literals, function tables,
  switch tables, global constructors, far video stores, an interrupt entry
  raised through a hooked vector that keeps every register, the interrupt
  flag, delays, the heap, command line, environment, files and BIOS calls),
  and that exit steps run most recent first with the exit code reaching
  ERRORLEVEL;
- Ctrl-Break (as the BIOS raises it) and a divide error end a program
  through its exit steps, with exit codes 255 and 200, and after all of
  these runs every watched vector and interrupt mask is as before;
- TQSTATS.EXE's start-up refusals and fatal file errors give the same exit
  codes and the same screen as the Linux build;
- a local session leaves the same drop file (but for timeLeftSecs), capture
  file and screen as the Linux build;
- on a machine with the memory tqnode serve --dos gives DOSBox, nothing in
  the session reads or writes memory the machine does not have.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosbox_run as dr  # noqa: E402
from bbsfiles import DoorInfo, Drive, sample_caller, sample_config  # noqa: E402

TIME_LEFT = 0x170

# name, arguments, SYSTEM (None: unset)
CASES = [
    ("noargs", [], "C:\\BBS"),
    ("node0", ["0", "C:\\STATS"], "C:\\BBS"),
    ("node256", ["256", "C:\\STATS"], "C:\\BBS"),
    ("node7x", ["7x"], "C:\\BBS"),
    ("nosystem", ["1", "C:\\STATS"], None),
    ("noconfig", ["$1F", "C:\\STATS"], "c:\\bbs"),        # node 31: no CONFIG.31
    ("nodrop", ["5", "C:\\STATS"], "C:\\BBS\\"),          # CONFIG.5 but no drop file
    ("shortconfig", ["2", "C:\\STATS"], "C:\\BBS"),       # 9999 bytes: exit 100
    ("shortdrop", ["6", "C:\\STATS"], "C:\\BBS"),         # 1452 bytes: exit 100
    ("nocapturedir", ["3", "C:\\STATS"], "C:\\BBS"),      # capture into a missing directory: capture off, exit 0
    ("noport", ["4", "C:\\STATS"], "C:\\BBS"),            # remote, on COM3 where there is no UART
    ("local", ["1", "C:\\STATS"], "C:\\BBS"),             # a whole local session
    ("rootcopy", ["1"], "C:\\BBS"),                      # no stats directory: \CONFIG.1 of the drive's root
]


def bbs_files(root):
    bbs = os.path.join(root, "BBS")
    os.makedirs(bbs, exist_ok=True)
    config = sample_config()
    caller = sample_caller().set(captureOn=1)
    os.makedirs(os.path.join(root, "STATS"), exist_ok=True)
    config.write(os.path.join(root, "CONFIG.1"))
    for node in (1, 2, 3, 5, 6):
        config.write(os.path.join(bbs, "CONFIG.%d" % node))
        config.write(os.path.join(root, "STATS", "CONFIG.%d" % node))
    with open(os.path.join(bbs, "CONFIG.2"), "wb") as f:
        f.write(config.bytes[:9999])
    sample_config(capture_dir="C:\\NODIR").write(os.path.join(bbs, "CONFIG.3"))
    for node in (1, 2, 3):
        caller.write(os.path.join(bbs, "TQDOOR.%d" % node))
    config.set(comPort=3).write(os.path.join(bbs, "CONFIG.4"))
    config.write(os.path.join(root, "STATS", "CONFIG.4"))
    sample_caller().set(localMode=0, baudRate=2400).write(os.path.join(bbs, "TQDOOR.4"))
    with open(os.path.join(bbs, "TQDOOR.6"), "wb") as f:
        f.write(caller.bytes[:1452])
    return caller.bytes


def trimmed(rows):
    return [row.rstrip() for row in rows]


class LocalDoor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        dr.require_tools()
        cls.dos = dr.DosSession()
        cls.original = bbs_files(cls.dos.root)
        s = cls.dos
        s.run_program("save", "DOSTEST SAVE STATE.BIN")
        s.line("SET DOSTEST=a value=with equals")
        s.run_program("self", "DOSTEST SELF SELF.TXT")
        s.run_program("exit", "DOSTEST EXIT 7 EXIT.TXT")
        s.run_program("exit200", "DOSTEST EXIT 200 EXIT200.TXT")
        s.run_program("break", "DOSTEST BREAK BREAK.TXT")
        s.run_program("divide", "DOSTEST DIVIDE DIVIDE.TXT")
        for name, args, system in CASES:
            s.line("SET SYSTEM=%s" % (system or ""))
            s.line("CLS")
            s.run_program(name, " ".join(["TQSTATS"] + args))
            s.line("DOSTEST SCREEN %s.SCR" % name.upper()[:8])
        s.run_program("check", "DOSTEST CHECK STATE.BIN CHECK.TXT")
        s.run()

        cls.host = Drive()
        bbs_files(cls.host.root)
        cls.host_runs = {}
        for name, args, system in CASES:
            code, _, screen = dr.run_host_door(cls.host.root, args, system=system)
            cls.host_runs[name] = (code, screen)

    @classmethod
    def tearDownClass(cls):
        cls.dos.cleanup()
        cls.host.cleanup()

    def test_no_stray_memory_access(self):
        self.assertEqual(self.dos.stray_memory_lines(), [])
        self.assertIn("DOSBox", self.dos.log)  # the log was read

    def test_runtime_self_checks(self):
        report = (self.dos.file("SELF.TXT") or b"").decode("ascii", "replace").splitlines()
        self.assertIn("done ok", report)
        self.assertEqual([row for row in report if not row.endswith(" ok")], [])
        self.assertGreater(len(report), 20)
        self.assertEqual(self.dos.exit_codes().get("self"), 0)

    def test_exit_steps_and_errorlevel(self):
        codes = self.dos.exit_codes()
        self.assertEqual((codes.get("exit"), codes.get("exit200")), (7, 200))
        self.assertEqual(self.dos.file("EXIT.TXT"), b"step first\r\nstep second\r\nstep last\r\n")

    def test_break_and_divide_error_end_through_the_exit_steps(self):
        codes = self.dos.exit_codes()
        self.assertEqual((codes.get("break"), codes.get("divide")), (255, 200))
        self.assertEqual(self.dos.file("BREAK.TXT"), b"step last\r\n")
        self.assertEqual(self.dos.file("DIVIDE.TXT"), b"step last\r\n")

    def test_vectors_and_masks_as_before_after_every_end(self):
        report = (self.dos.file("CHECK.TXT") or b"").decode("ascii", "replace").splitlines()
        self.assertIn("vector_1B ok", report)
        self.assertIn("vector_00 ok", report)
        self.assertEqual([row for row in report if not row.endswith(" ok")], [])
        self.assertEqual(self.dos.exit_codes().get("check"), 0)

    def test_exit_codes_same_as_linux_build(self):
        codes = self.dos.exit_codes()
        for name, _, _ in CASES:
            with self.subTest(name):
                self.assertEqual(codes.get(name), self.host_runs[name][0])
        # The sound values, known independently of both builds.
        self.assertEqual({n: codes.get(n) for n in ("noargs", "shortconfig", "shortdrop", "nocapturedir", "local",
                                                    "rootcopy")},
                         {"noargs": 0, "shortconfig": 100, "shortdrop": 100, "nocapturedir": 0, "local": 0,
                          "rootcopy": 0})
        self.assertEqual(codes.get("noport"), 0)

    def test_screens_same_as_linux_build(self):
        for name, _, _ in CASES:
            with self.subTest(name):
                dos_screen = self.dos.screen("%s.SCR" % name.upper()[:8])
                host_screen = self.host_runs[name][1]
                self.assertEqual(len(host_screen), 25)
                self.assertEqual(trimmed(dos_screen), trimmed(host_screen))
        self.assertIn("Usage  : TQSTATS <Node Number> [<Stats Directory>]", "\n".join(self.dos.screen("NOARGS.SCR")))
        self.assertIn("\u25a0 Invalid Node Number!", "\n".join(self.dos.screen("NODE7X.SCR")))
        self.assertIn("Sysop Is", "\n".join(self.dos.screen("ROOTCOPY.SCR")))
        self.assertIn("\u25a0 Failed to open port: 8906", "\n".join(self.dos.screen("NOPORT.SCR")))

    def test_drop_and_capture_files_same_as_linux_build(self):
        dos_drop = self.dos.file("BBS\\TQDOOR.1")
        host_drop = self.host.read("C:\\BBS\\TQDOOR.1")
        self.assertEqual(len(dos_drop), 1453)
        self.assertEqual(dos_drop[:TIME_LEFT] + dos_drop[TIME_LEFT + 4:], host_drop[:TIME_LEFT] + host_drop[TIME_LEFT + 4:])
        self.assertEqual(dos_drop[:TIME_LEFT] + dos_drop[TIME_LEFT + 4:],
                         self.original[:TIME_LEFT] + self.original[TIME_LEFT + 4:])
        # The session whose capture directory is missing went on without
        # capture and gave its record back with captureOn as the sysop had
        # it, as the Linux build does.
        self.assertEqual(DoorInfo(self.dos.file("BBS\\TQDOOR.3")).get("captureOn"), 1)
        self.assertEqual(self.dos.file("BBS\\TQDOOR.3")[:TIME_LEFT], self.host.read("C:\\BBS\\TQDOOR.3")[:TIME_LEFT])
        dos_capture = self.dos.file("BBS\\TQCAP1.CAP")
        self.assertGreater(len(dos_capture), 1000)
        self.assertEqual(dos_capture, self.host.read("C:\\BBS\\TQCAP1.CAP"))


if __name__ == "__main__":
    unittest.main()
