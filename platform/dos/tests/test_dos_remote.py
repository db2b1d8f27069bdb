"""TQSTATS.EXE in DOSBox for a remote caller on COM1 (DOSBox's serial port
as a TCP listener; this test is the caller over loopback), compared with
the Linux build on the same BBS files:

- the caller receives byte for byte what the Linux build sends, on each of
  two door runs in one DOSBox session;
- the drop file and the capture file come back as from the Linux build, but
  for timeLeftSecs;
- after the two runs a second program on the same runtime finds every
  watched interrupt vector and both interrupt masks as they were before the
  door ran, the UART's interrupts off and DTR kept, and can still send and
  receive through COM1 by polling;
- no program of the session reads or writes memory the machine does not
  have (DOSBox with the memory tqnode serve --dos gives it).

Also prints the figures: time from the door's start to its first byte on
the wire, and the bytes per second of the stats frame at 115200 baud.
"""

import os
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosbox_run as dr  # noqa: E402
from bbsfiles import Drive  # noqa: E402

TIME_LEFT = 0x170
READY = b"DOSTEST COM1 READY\r\n"
BLAST = bytes(ord("A") + i % 26 for i in range(4000))
MARK = b"MARK\r\n"


def without_time_left(record):
    return bytes(record[:TIME_LEFT]) + bytes(record[TIME_LEFT + 4:])


def bursts(times, gap):
    """(start index, end index) of runs of bytes with no gap above `gap` s."""
    runs, start = [], 0
    for i in range(1, len(times) + 1):
        if i == len(times) or times[i] - times[i - 1] > gap:
            runs.append((start, i))
            start = i
    return runs


class RemoteCaller(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        dr.require_tools()
        # DOS: two door runs, then the serial check.
        cls.dos = dr.DosSession()
        cls.original = dr.remote_caller_files(cls.dos.root)
        cls.dos.line("SET SYSTEM=C:\\BBS")
        cls.dos.run_program("save", "DOSTEST SAVE STATE.BIN")
        cls.dos.run_program("mark", "DOSTEST MARK MARK.TXT")
        cls.dos.run_program("door1", "TQSTATS 1 C:\\STATS")
        cls.dos.run_program("door2", "TQSTATS 1 C:\\STATS")
        cls.dos.run_program("stack", "DOSTEST STACK STACK.TXT TQSTATS.EXE %04X" % dr.symbol("TQSTATS", "dosInterruptStack"))
        cls.dos.run_program("com", "DOSTEST COM STATE.BIN COM.TXT")
        port = dr.free_port()
        cls.caller = dr.Caller(port, [(READY, b"PONG\r")], knock=b"S")
        cls.caller.start()
        cls.dos.run(serial_port=port)
        cls.caller.join(10)

        # Linux: the same files, two runs, one caller each.
        cls.host = Drive()
        dr.remote_caller_files(cls.host.root)
        cls.host_streams = []
        cls.host_codes = []
        for _ in range(2):
            code, stream, _ = dr.run_host_door(cls.host.root, ["1", "C:\\STATS"], serial_port=dr.free_port())
            cls.host_codes.append(code)
            cls.host_streams.append(stream or b"")

    @classmethod
    def tearDownClass(cls):
        cls.dos.cleanup()
        cls.host.cleanup()

    def test_exit_codes(self):
        self.assertIsNone(self.caller.error)
        self.assertEqual(self.host_codes, [0, 0])
        codes = self.dos.exit_codes()
        self.assertEqual([codes.get(k) for k in ("save", "mark", "door1", "door2", "stack", "com")], [0] * 6)

    def test_no_stray_memory_access(self):
        self.assertEqual(self.dos.stray_memory_lines(), [])
        self.assertIn("DOSBox", self.dos.log)  # the log was read

    def test_stream_same_as_linux_build(self):
        received = bytes(self.caller.received)
        self.assertTrue(received.startswith(MARK), received[:40])
        self.assertGreater(len(self.host_streams[0]), 1000)
        expected = MARK + self.host_streams[0] + self.host_streams[1] + READY + BLAST
        if received != expected:
            at = next((i for i in range(min(len(received), len(expected))) if received[i] != expected[i]),
                      min(len(received), len(expected)))
            self.fail("streams differ at byte %d of %d/%d:\n dos  %r\n host %r" % (
                at, len(received), len(expected), received[max(0, at - 40):at + 40], expected[max(0, at - 40):at + 40]))

    def test_drop_file_and_capture_as_linux_build(self):
        dos_drop = self.dos.file("BBS\\TQDOOR.1")
        host_drop = self.host.read("C:\\BBS\\TQDOOR.1")
        self.assertEqual(len(dos_drop), 1453)
        self.assertEqual(without_time_left(dos_drop), without_time_left(host_drop))
        self.assertEqual(without_time_left(dos_drop), without_time_left(self.original))
        # Two runs of a few seconds each: the time left went down by at most
        # the session's length, never up.
        before = struct.unpack_from("<i", self.original, TIME_LEFT)[0]
        after = struct.unpack_from("<i", dos_drop, TIME_LEFT)[0]
        self.assertTrue(before - self.dos.seconds - 2 <= after <= before, (before, after, self.dos.seconds))
        dos_capture = self.dos.file("BBS\\TQCAP1.CAP")
        self.assertEqual(dos_capture, self.host.read("C:\\BBS\\TQCAP1.CAP"))
        # The capture holds what went to the caller, both sessions.
        self.assertEqual(dos_capture, self.host_streams[0] + self.host_streams[1])

    def test_vectors_and_uart_left_sound(self):
        report = (self.dos.file("COM.TXT") or b"").decode("ascii", "replace")
        failed = [row for row in report.splitlines() if not row.endswith(" ok")]
        self.assertIn("com_reply ok", report)
        self.assertIn("vector_0C ok", report)
        self.assertEqual(failed, [])

    def test_figures(self):
        received, times = bytes(self.caller.received), self.caller.times
        self.assertTrue(received.endswith(READY + BLAST))
        door = len(MARK)
        run = (len(received) - len(MARK) - len(READY) - len(BLAST)) // 2
        self.assertGreater(run, 1000)
        first_byte = times[door] - times[door - 1]
        start, end = max(bursts(times[door:door + run], 0.03), key=lambda r: r[1] - r[0])
        span = times[door + end - 1] - times[door + start]
        rate = (end - start - 1) / span if span > 0 else float("inf")
        blast = len(received) - len(BLAST)
        polled = (len(BLAST) - 1) / (times[-1] - times[blast])
        print("\nfigures: TQSTATS.EXE %d bytes; %d bytes a door run; marker to the door's first byte %.3f s; "
              "door run %.2f s on the wire; longest burst %d bytes at %.0f bytes/s (115200 8N1 carries 11520; "
              "DOSBox's UART polled: %.0f bytes/s); whole DOSBox session %.1f s"
              % (os.path.getsize(os.path.join(dr.DOS_DIR, "TQSTATS.EXE")), run, first_byte,
                 times[door + run - 1] - times[door], end - start, rate, polled, self.dos.seconds))
        self.assertGreater(end - start, 100)
        stacks = dict(row.split() for row in (self.dos.file("STACK.TXT") or b"").decode().splitlines())
        print("figures: main stack used %d of 8192 bytes, interrupt stack %d of 512" % (
            int(stacks["stack_used"], 16), int(stacks["isr_stack_used"], 16)))
        # Stack the door did use, with room to spare.
        self.assertTrue(0 < int(stacks["stack_used"], 16) < 6144, stacks)
        self.assertTrue(0 < int(stacks["isr_stack_used"], 16) < 384, stacks)


if __name__ == "__main__":
    unittest.main()
