"""tqstats on a FOSSIL host, Linux build: the virtual PC answers INT 14h as a
FOSSIL over the caller's line (HOSTPC_FOSSIL), as a DOS emulator with a
built-in FOSSIL does, and the door's FOSSIL path runs over it.

- The same BBS files through the UART path and through each way of choosing
  the FOSSIL path (no UART on the bus, /FOSSIL, the node configuration's
  base address FOSSIL) give the caller the same bytes and leave the same
  capture file and drop file: a plain run, plain text, a pause ended by the
  sysop's chat, a paced 38400-baud line, the time running out at a pause.
- A caller who hangs up at a pause ends the door on either path, and the
  BBS learns of it from the drop file.
- A FOSSIL asked for that is not there is refused in words, with exit code 0
  and the drop file untouched.
"""

import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bbsfiles import DoorInfo, Drive, run_door, run_door_remote, sample_caller, sample_config  # noqa: E402

# How the door is given its port: (name, extra arguments, settings, base address in CONFIG.1).
PATHS = [
    ("UART", [], {}, ""),
    ("FOSSIL, no UART on the bus", [], {"HOSTPC_FOSSIL": "only"}, ""),
    ("FOSSIL by /FOSSIL", ["/FOSSIL"], {"HOSTPC_FOSSIL": "on"}, ""),
    ("FOSSIL by the node configuration", [], {"HOSTPC_FOSSIL": "on"}, "FOSSIL"),
]

# (name, drop file fields, sysop's key script, line settings).
FIXTURES = [
    ("ANSI with capture and status bar", dict(captureOn=1, statusBarOn=1), "", {}),
    ("plain text", dict(graphics="ASC", captureOn=1), "", {}),
    ("a pause ended by the sysop's chat", dict(userLocation="Oslo\x01", captureOn=1, statusBarOn=1, pagedSysop=1),
     "wait 2\nkey F1\ntext hello\nkey Enter\ntext EXIT\nkey Enter\n", {}),
    ("38400 baud on a paced line", dict(baudRate=38400, captureOn=1), "", {"HOSTPC_LINE_PACING": "on"}),
    ("the time running out at a pause", dict(userLocation="Oslo\x01", captureOn=1, timeLeftSecs=100), "", {}),
]


class FossilDoor(unittest.TestCase):
    def setUp(self):
        self.drive = Drive()
        self.addCleanup(self.drive.cleanup)

    def install(self, info, base_address=""):
        self.drive.write("C:\\BBS\\CONFIG.1", sample_config().set(baseAddressText=base_address).bytes)
        self.drive.write("C:\\BBS\\TQDOOR.1", info.bytes)
        self.drive.write("C:\\STATS\\config.1", sample_config().bytes)
        capture = self.drive.path("C:\\BBS\\TQCAP1.CAP")
        if os.path.exists(capture):
            os.remove(capture)

    def run_remote(self, args, settings, keys=""):
        """The door for a caller on COM1 over a socket handed over as the BBS
        does (unpaced unless the settings say otherwise), on the virtual
        clock. Returns the run and every byte the caller received; the line
        must still be up when the door has ended."""
        env = {}
        if keys:
            script = self.drive.path("C:\\KEYS.TXT")
            with open(script, "w") as f:
                f.write(keys)
            env["HOSTPC_KEYS"] = script
        env.update(settings)
        run, received, hung_up = run_door_remote(self.drive, ["1", "C:\\STATS"] + list(args), env)
        self.assertFalse(hung_up, "the door hung the caller up")
        return run, received

    def test_same_stream_capture_and_drop_file_on_every_path(self):
        for fixture, fields, keys, line in FIXTURES:
            info = sample_caller().set(localMode=0, baudRate=115200).set(**fields)
            results = {}
            for path, args, settings, base_address in PATHS:
                with self.subTest(fixture=fixture, path=path):
                    self.install(info, base_address)
                    run, received = self.run_remote(args, dict(settings, **line), keys)
                    self.assertEqual(run.code, 0, run.stderr[-500:])
                    self.assertGreater(len(received), 1000)
                    results[path] = (received, self.drive.read("C:\\BBS\\TQCAP1.CAP"),
                                     self.drive.read("C:\\BBS\\TQDOOR.1"))
            uart = results.get("UART")
            self.assertIsNotNone(uart)
            # The chat reached the caller and the BBS hears of it.
            if keys:
                self.assertIn(b"\x1b[32mhello", uart[0])
                self.assertEqual(DoorInfo(uart[2]).get("chatted"), 1)
            if fields.get("timeLeftSecs") == 100:
                self.assertIn(b"Warning only 2 minutes left!!!", uart[0])
                self.assertLessEqual(DoorInfo(uart[2]).get("timeLeftSecs"), 0)
            t = DoorInfo.TIME_LEFT
            for path, got in results.items():
                with self.subTest(fixture=fixture, compared=path):
                    for what, a, b in zip(("caller stream", "capture file"), got, uart):
                        self.assertTrue(a == b, "%s: %s differs from the UART path's (%d/%d bytes)"
                                        % (path, what, len(a), len(b)))
                    # The drop file byte for byte but the time left, which
                    # counts the whole seconds until the door wrote it: a
                    # driver with more room for output than the UART ring
                    # reaches the end sooner on a slow line.
                    self.assertEqual(got[2][:t] + got[2][t + 4:], uart[2][:t] + uart[2][t + 4:], path)
                    left, uart_left = DoorInfo(got[2]).get("timeLeftSecs"), DoorInfo(uart[2]).get("timeLeftSecs")
                    self.assertLessEqual(abs(left - uart_left), 1, (path, left, uart_left))

    def test_a_caller_hanging_up_at_a_pause_ends_the_door_on_either_path(self):
        for path, args, settings, base_address in PATHS[:2]:
            with self.subTest(path=path):
                self.install(sample_caller().set(userLocation="Oslo\x01", localMode=0), base_address)
                ours, theirs = socket.socketpair()
                env = {k: v for k, v in os.environ.items() if not k.startswith("HOSTPC_")}
                env.update(SYSTEM="C:\\BBS\\", HOSTPC_SCREEN="none", HOSTPC_DRIVE_C=self.drive.root,
                           HOSTPC_CLOCK="real", HOSTPC_COM1="fd:%d" % theirs.fileno(), HOSTPC_LINE_PACING="off")
                env.update(settings)
                door = subprocess.Popen([os.environ["TQSTATS"], "1", "C:\\STATS"] + args, env=env,
                                        cwd=self.drive.root, pass_fds=(theirs.fileno(),),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                theirs.close()
                received = b""
                ours.settimeout(20)
                while b"Space to Resume" not in received:
                    chunk = ours.recv(4096)
                    if not chunk:
                        door.wait(timeout=20)
                        self.fail("the door ended before it waited: %r" % door.stderr.read()[-300:])
                    received += chunk
                ours.close()  # carrier gone
                self.assertEqual(door.wait(timeout=20), 0)
                door.stderr.close()
                back = DoorInfo(self.drive.read("C:\\BBS\\TQDOOR.1"))
                self.assertEqual(back.get("carrierLost"), 1)
                self.assertGreater(back.get("timeLeftSecs"), 3600 - 20)

    def test_a_fossil_asked_for_and_not_there_is_refused_in_words(self):
        cases = [
            ("/FOSSIL", ["/FOSSIL"], ""),
            ("the node configuration", [], "FOSSIL"),
        ]
        info = sample_caller().set(localMode=0, baudRate=115200)
        for name, args, base_address in cases:
            with self.subTest(asked_by=name):
                self.install(info, base_address)
                run, received = self.run_remote(args, {})  # a UART on COM1, no FOSSIL
                self.assertEqual(run.code, 0, run.stderr)
                shown = [row.rstrip() for row in run.screen]
                at = next(i for i, row in enumerate(shown) if "Failed to open port" in row)
                self.assertEqual(shown[at:at + 3], [
                    "■ Failed to open port: 8909",
                    "■ No FOSSIL driver answers for COM1 (INT 14h function 04h).",
                    "■ Load the FOSSIL driver before the door, or run the door on a UART.",
                ])
                self.assertEqual(received, b"")
                self.assertEqual(self.drive.read("C:\\BBS\\TQDOOR.1"), info.bytes)


if __name__ == "__main__":
    if not os.environ.get("TQSTATS"):
        sys.exit("TQSTATS must name the built tqstats")
    unittest.main(verbosity=2)
