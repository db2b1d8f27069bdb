#!/usr/bin/env python3
"""Small faults found by probing tqnode and the door with odd inputs, each
with its sound behaviour: reals the record takes are taken by the user base
too, counters stay at their field's limit, `set` writes through a symbolic
link, and a FIFO or device where a record or key script is expected is
refused at once instead of waited on.

Needs TQNODE and TQSTATS. Every run is bounded by a timeout far above what
it needs, so a wait for ever shows as a failure.
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bbsfiles import Drive, run_door, sample_caller, sample_config  # noqa: E402
from test_serve import Caller, ServeCase, run_tqnode  # noqa: E402

TIMES_ON = 0x0D7  # in the drop file


def tqnode(*args, timeout=10, password=None):
    try:
        return run_tqnode(*args, timeout=timeout, password=password)
    except subprocess.TimeoutExpired:
        return None


class RecordFilesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.bbs = os.path.join(os.path.realpath(self.tmp.name), "bbs")
        self.assertEqual(tqnode("init", self.bbs).returncode, 0)
        self.drop = os.path.join(self.bbs, "TQDOOR.1")

    def test_reals_the_record_takes_the_user_base_takes(self):
        cases = [  # (command, then what the user base shows)
            (["add", "Tiny", "uploadBytes=5e-324"], "uploadBytes", 5e-324),
            (["set", "Tiny", "downloadBytes=2.2250738585072e-310"], "downloadBytes", 2.2250738585072e-310),
            (["set", "Tiny", "uploadBytes=1.7976931348623157e308"], "uploadBytes", 1.7976931348623157e308),
        ]
        for args, field, value in cases:
            with self.subTest(args=args):
                result = tqnode("user", "--bbs", self.bbs, *args, password="long enough" if "add" in args else None)
                self.assertEqual(result.returncode, 0, result.stderr)  # not -6, an abort
                shown = json.loads(tqnode("user", "--bbs", self.bbs, "show", "Tiny", "--json").stdout)
                self.assertEqual(shown[field], value)
        self.assertEqual(tqnode("set", self.drop, "uploadBytes=5e-324").returncode, 0)

    def test_set_writes_through_a_symbolic_link(self):
        link = os.path.join(self.tmp.name, "node1-drop")
        os.symlink(self.drop, link)
        result = tqnode("set", link, "timeLeftSecs=77")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.islink(link), "the link was replaced by a file")
        with open(self.drop, "rb") as f:
            self.assertEqual(struct.unpack_from("<i", f.read(), 0x170)[0], 77)

    def test_no_record_is_read_from_a_fifo_or_a_device(self):
        fifo = os.path.join(self.tmp.name, "TQDOOR.2")
        os.mkfifo(fifo)
        cases = [
            ("show FIFO", ["show", fifo]),
            ("set FIFO", ["set", fifo, "timeLeftSecs=1"]),
            ("show device", ["show", "/dev/zero", "--as", "dropfile"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                result = tqnode(*args)
                self.assertIsNotNone(result, "waited for ever")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("is not a regular file", result.stderr)

    def test_a_key_script_is_never_waited_on(self):
        drive = Drive()
        self.addCleanup(drive.cleanup)
        drive.write("C:\\BBS\\CONFIG.1", sample_config().bytes)
        drive.write("C:\\BBS\\TQDOOR.1", sample_caller().bytes)
        drive.write("C:\\STATS\\config.1", sample_config().bytes)
        fifo = drive.path("C:\\KEYS")
        os.mkfifo(fifo)
        try:
            run = run_door(drive, ["1", "C:\\STATS"], extra_env={"HOSTPC_KEYS": fifo}, timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("the door waited for ever on a FIFO as its key script")
        self.assertEqual(run.code, 0, run.stderr[-300:])
        self.assertIn(b"is not a regular file", run.stderr)


class CounterTest(ServeCase):
    def test_times_on_stays_at_its_fields_limit(self):
        self.assertEqual(run_tqnode("user", "--bbs", self.bbs, "set", "Guest", "timesOn=2147483647").returncode, 0)
        self.start("--door", "/bin/true")
        for _ in range(2):
            caller = Caller(self.port)
            self.addCleanup(caller.close)
            caller.log_in(b"")
            self.assertTrue(caller.read_to_hangup())
        self.assertEqual(self.user("Guest")["timesOn"], 2147483647)
        with open(os.path.join(self.bbs, "TQDOOR.1"), "rb") as f:
            self.assertEqual(struct.unpack_from("<i", f.read(), TIMES_ON)[0], 2147483647)
        self.server.send_signal(15)
        self.server.wait(timeout=40)
        self.assertNotIn(b"timesOn", self.server.stderr.read())  # no complaint about the count
        self.server.stdout.close()
        self.server.stderr.close()
        self.server = None


if __name__ == "__main__":
    unittest.main(verbosity=2)
