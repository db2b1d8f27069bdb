"""TQSTATS.EXE in DOSBox on its FOSSIL path: TQFOSSIL.EXE, the project's test
FOSSIL driver built on the door's own UART driver, is loaded resident for
COM1 (DOSBox's serial port as a TCP listener; this test is the caller over
loopback), and the door runs over INT 14h, chosen once by /FOSSIL and once
by a node configuration whose base address is FOSSIL. Compared with the
Linux build's UART path on the same BBS files:

- the caller receives byte for byte what the Linux build sends, run by run;
- the drop files and capture files come back as from the Linux build, but
  for timeLeftSecs;
- the door leaves the FOSSIL's vectors (its INT 14h, the UART's 0Ch) and
  the interrupt masks as it found them;
- without a FOSSIL, a door told to use one says so in words and ends with
  exit code 0, the drop file untouched;
- no program of the sessions reads or writes memory the machine does not
  have.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosbox_run as dr  # noqa: E402
from bbsfiles import Drive, sample_config  # noqa: E402

TIME_LEFT = 0x170
MARK = b"MARK\r\n"


def without_time_left(record):
    return bytes(record[:TIME_LEFT]) + bytes(record[TIME_LEFT + 4:])


def bbs_files(root):
    """Node 1 on a plain configuration, node 2 on one that names the FOSSIL;
    the same caller on both. Returns the drop file's bytes."""
    caller = dr.remote_caller_files(root)
    fossil = sample_config().set(baseAddressText="FOSSIL")
    for folder in ("BBS", "STATS"):
        fossil.write(os.path.join(root, folder, "CONFIG.2"))
    with open(os.path.join(root, "BBS", "TQDOOR.2"), "wb") as f:
        f.write(caller)
    return caller


class FossilDoorInDosBox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        dr.require_tools()
        if not os.path.exists(os.path.join(dr.DOS_DIR, "TQFOSSIL.EXE")):
            print("skipped: TQFOSSIL.EXE not built")
            sys.exit(dr.SKIP)
        cls.dos = dr.DosSession()
        cls.original = bbs_files(cls.dos.root)
        cls.dos.line("SET SYSTEM=C:\\BBS")
        cls.dos.run_program("mark", "DOSTEST MARK MARK.TXT")
        cls.dos.run_program("driver", "TQFOSSIL 1 115200")
        cls.dos.run_program("save", "DOSTEST SAVE STATE.BIN")
        cls.dos.run_program("door1", "TQSTATS 1 C:\\STATS /FOSSIL")
        cls.dos.run_program("door2", "TQSTATS 2 C:\\STATS")
        cls.dos.run_program("check", "DOSTEST CHECK STATE.BIN CHECK.TXT")
        cls.dos.run_program("wait", "DOSTEST WAIT 9")
        port = dr.free_port()
        cls.caller = dr.Caller(port, knock=b"S")
        cls.caller.start()
        cls.dos.run(serial_port=port)
        cls.caller.join(10)

        # Linux, UART path: the same files, one caller a run.
        cls.host = Drive()
        bbs_files(cls.host.root)
        cls.host_runs = []
        for args in (["1", "C:\\STATS"], ["2", "C:\\STATS", "/UART"]):
            code, stream, _ = dr.run_host_door(cls.host.root, args, serial_port=dr.free_port())
            cls.host_runs.append((code, stream or b""))

        # DOS again, no FOSSIL loaded: both ways of asking for one.
        cls.missing = dr.DosSession()
        cls.missing_original = bbs_files(cls.missing.root)
        cls.missing.line("SET SYSTEM=C:\\BBS")
        cls.missing.line("CLS")
        cls.missing.run_program("switch", "TQSTATS 1 C:\\STATS /FOSSIL")
        cls.missing.run_program("config", "TQSTATS 2 C:\\STATS")
        cls.missing.run_program("screen", "DOSTEST SCREEN SCREEN.TXT")
        cls.missing.run(serial_port=dr.free_port())

    @classmethod
    def tearDownClass(cls):
        cls.dos.cleanup()
        cls.host.cleanup()
        cls.missing.cleanup()

    def test_exit_codes(self):
        self.assertIsNone(self.caller.error)
        self.assertEqual([code for code, _ in self.host_runs], [0, 0])
        codes = self.dos.exit_codes()
        self.assertEqual([codes.get(k) for k in ("mark", "driver", "save", "door1", "door2", "check", "wait")], [0] * 7)

    def test_no_stray_memory_access(self):
        self.assertEqual(self.dos.stray_memory_lines(), [])
        self.assertEqual(self.missing.stray_memory_lines(), [])
        self.assertIn("DOSBox", self.dos.log)  # the log was read

    def test_stream_same_as_linux_uart_path(self):
        received = bytes(self.caller.received)
        self.assertTrue(received.startswith(MARK), received[:40])
        self.assertGreater(len(self.host_runs[0][1]), 1000)
        expected = MARK + self.host_runs[0][1] + self.host_runs[1][1]
        if received != expected:
            at = next((i for i in range(min(len(received), len(expected))) if received[i] != expected[i]),
                      min(len(received), len(expected)))
            self.fail("streams differ at byte %d of %d/%d:\n dos  %r\n host %r" % (
                at, len(received), len(expected), received[max(0, at - 40):at + 40], expected[max(0, at - 40):at + 40]))

    def test_drop_files_and_captures_as_linux_uart_path(self):
        for node in (1, 2):
            with self.subTest(node=node):
                dos_drop = self.dos.file("BBS\\TQDOOR.%d" % node)
                self.assertEqual(len(dos_drop), 1453)
                self.assertEqual(without_time_left(dos_drop), without_time_left(self.host.read("C:\\BBS\\TQDOOR.%d" % node)))
                self.assertEqual(without_time_left(dos_drop), without_time_left(self.original))
                capture = self.dos.file("BBS\\TQCAP%d.CAP" % node)
                self.assertEqual(capture, self.host.read("C:\\BBS\\TQCAP%d.CAP" % node))
                self.assertEqual(capture, self.host_runs[node - 1][1])

    def test_the_fossils_vectors_and_masks_left_alone(self):
        report = (self.dos.file("CHECK.TXT") or b"").decode("ascii", "replace")
        failed = [row for row in report.splitlines() if not row.endswith(" ok")]
        self.assertIn("vector_14 ok", report)
        self.assertIn("vector_0C ok", report)
        self.assertIn("master_mask ok", report)
        self.assertEqual(failed, [])

    def test_no_fossil_is_refused_in_words(self):
        codes = self.missing.exit_codes()
        self.assertEqual([codes.get(k) for k in ("switch", "config", "screen")], [0, 0, 0])
        rows = [row.rstrip() for row in self.missing.screen("SCREEN.TXT")]
        refusal = [
            "■ Failed to open port: 8909",
            "■ No FOSSIL driver answers for COM1 (INT 14h function 04h).",
            "■ Load the FOSSIL driver before the door, or run the door on a UART.",
        ]
        starts = [i for i, row in enumerate(rows) if row == refusal[0]]
        self.assertEqual(len(starts), 2, rows)
        for at in starts:
            self.assertEqual(rows[at:at + 3], refusal)
        for node in (1, 2):
            self.assertEqual(self.missing.file("BBS\\TQDOOR.%d" % node), self.missing_original)


if __name__ == "__main__":
    unittest.main()
