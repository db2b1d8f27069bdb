#!/usr/bin/env python3
"""tqnode init, show and set against the byte layouts of the two BBS records.

Expected offsets and values come from the record tables (drop file 1453 bytes,
node configuration 10000 bytes), decoded here independently of the C++ code.
"""
import json
import os
import random
import struct
import subprocess
import tempfile
import unittest

TQNODE = os.environ.get("TQNODE", "tqnode")


def run(*args):
    return subprocess.run([TQNODE, *args], capture_output=True, text=True, timeout=30)


def counted(data, offset):
    return data[offset + 1: offset + 1 + data[offset]]


def dos_path(linux_path):
    return "C:" + linux_path.replace("/", "\\")


class TqnodeCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = os.path.realpath(os.path.join(self.tmp.name, "bbs"))
        result = run("init", self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.init_output = result.stdout
        self.drop = os.path.join(self.dir, "TQDOOR.1")
        self.config = os.path.join(self.dir, "CONFIG.1")

    def tearDown(self):
        self.tmp.cleanup()

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def show_json(self, path, *extra):
        result = run("show", path, "--json", *extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)


class InitTest(TqnodeCase):
    def test_drop_file_bytes_at_their_offsets(self):
        data = self.read(self.drop)
        self.assertEqual(len(data), 1453)
        cases = [  # (what, offset, decoder, expected)
            ("timeLeftSecs", 0x170, lambda d, o: struct.unpack_from("<i", d, o)[0], 3600),
            ("baudRate", 0x45A, lambda d, o: struct.unpack_from("<i", d, o)[0], 38400),
            ("graphics", 0x2F9, counted, b"ANS"),
            ("localMode", 0x2FD, lambda d, o: d[o], 1),
            ("statusBarOn", 0x2F4, lambda d, o: d[o], 1),
            ("sysopAvailable", 0x2F3, lambda d, o: d[o], 1),
            ("captureOn", 0x2F5, lambda d, o: d[o], 0),
        ]
        for name, offset, decode, expected in cases:
            with self.subTest(name):
                self.assertEqual(decode(data, offset), expected)
        self.assertGreater(data[0], 0, "a caller name")
        self.assertGreater(data[0x1F], 0, "a location")

    def test_config_points_into_the_directory(self):
        data = self.read(self.config)
        self.assertEqual(len(data), 10000)
        expected_dir = dos_path(self.dir).encode()
        self.assertEqual(counted(data, 0x0AE), expected_dir)  # dropFileDir
        self.assertEqual(counted(data, 0x2D3), expected_dir)  # captureDir
        self.assertEqual(data[0x359], 1)  # comPort
        self.assertEqual(data[0x620:0x625], bytes([10, 20, 50, 80, 100]))
        for k in range(20):
            macro = counted(data, 0x909 + 66 * k)
            with self.subTest(macro=k + 1):
                self.assertTrue(macro.startswith(b"@X"), macro)
        self.assertIn("SYSTEM=" + dos_path(self.dir) + "\\", self.init_output)
        self.assertIn("HOSTPC_DRIVE_C=/", self.init_output)

    def test_show_json_fields(self):
        drop = self.show_json(self.drop)
        self.assertEqual(drop["record"], "DoorInfo")
        for name, expected in [("timeLeftSecs", 3600), ("graphics", "ANS"), ("localMode", True),
                               ("statusBarOn", True), ("baudRate", 38400), ("captureOn", False)]:
            with self.subTest(name):
                self.assertEqual(drop[name], expected)
        config = self.show_json(self.config)
        self.assertEqual(config["record"], "NodeConfig")
        self.assertEqual(config["rankLevels"], [10, 20, 50, 80, 100])
        self.assertEqual(config["dropFileDir"], dos_path(self.dir))
        self.assertEqual(len(config["macros"]), 20)
        self.assertEqual((config["statusFg"], config["statusBg"], config["statusPagedFg"]), (15, 1, 14))

    def test_init_other_node_and_drive(self):
        root = os.path.dirname(self.dir)
        result = run("init", self.dir, "--node", "255", "--drive-c", root)
        self.assertEqual(result.returncode, 0, result.stderr)
        data = self.read(os.path.join(self.dir, "CONFIG.255"))
        self.assertEqual(counted(data, 0x0AE), b"C:\\bbs")
        for bad in ["0", "256", "x"]:
            with self.subTest(node=bad):
                self.assertNotEqual(run("init", self.dir, "--node", bad).returncode, 0)


class SetTest(TqnodeCase):
    # (file, assignment, json key, json value, offset, raw bytes written)
    CASES = [
        ("drop", "userName=Erik", "userName", "Erik", 0x000, b"\x04Erik"),
        ("drop", "userName=╔═╗", "userName", "╔═╗", 0x000, b"\x03\xc9\xcd\xbb"),
        ("drop", "timeLeftSecs=-5", "timeLeftSecs", -5, 0x170, struct.pack("<i", -5)),
        ("drop", "uploadBytes=1234567.5", "uploadBytes", 1234567.5, 0x0EB, struct.pack("<d", 1234567.5)),
        ("drop", "captureOn=2", "captureOn", True, 0x2F5, b"\x02"),
        ("drop", "flagF=2", "booleanBytes.flagF", 2, 0x2F6, b"\x02"),
        ("drop", "captureOn=yes", "captureOn", True, 0x2F5, b"\x01"),
        ("drop", "localMode=false", "localMode", False, 0x2FD, b"\x00"),
        ("drop", "graphics=ASC", "graphics", "ASC", 0x2F9, b"\x03ASC"),
        ("drop", "securityLevel=255", "securityLevel", 255, 0x0D6, b"\xff"),
        ("drop", "baudRate=0x9600", "baudRate", 38400, 0x45A, struct.pack("<i", 38400)),
        ("config", "comPort=2", "comPort", 2, 0x359, b"\x02"),
        ("config", "baseAddressText=$2F8", "baseAddressText", "$2F8", 0x352, b"\x04$2F8"),
        ("config", "statusFg=7", "statusFg", 7, 0x60A, b"\x07"),
        ("config", "rankLevels=1,2,3,4,5", "rankLevels", [1, 2, 3, 4, 5], 0x620, bytes([1, 2, 3, 4, 5])),
        ("config", "rankLevel3=77", None, None, 0x622, b"\x4d"),
        ("config", "macro7=@X1EHello", None, None, 0x909 + 66 * 6, b"\x09@X1EHello"),
        ("config", "macro20=", None, None, 0x909 + 66 * 19, b"\x00"),
        ("drop", "sentBy=" + "s" * 255, "sentBy", "s" * 255, 0x195, b"\xff" + b"s" * 255),
    ]

    def test_set_round_trips_and_keeps_every_other_byte(self):
        # Reserved stretches and room behind texts hold noise that must survive.
        rng = random.Random(7)
        for which, assignment, key, value, offset, raw in self.CASES:
            with self.subTest(assignment):
                path = self.drop if which == "drop" else self.config
                size = 1453 if which == "drop" else 10000
                before = bytearray(rng.randrange(256) for _ in range(size))
                with open(path, "wb") as f:
                    f.write(before)
                result = run("set", path, assignment)
                self.assertEqual(result.returncode, 0, result.stderr)
                after = self.read(path)
                expected = bytearray(before)
                expected[offset:offset + len(raw)] = raw
                self.assertEqual(after, bytes(expected))
                if key is not None:
                    shown = self.show_json(path)
                    for part in key.split("."):
                        shown = shown[part]
                    self.assertEqual(shown, value)

    def test_one_rank_level(self):
        self.assertEqual(run("set", self.config, "rankLevel3=77", "rankLevel5=200").returncode, 0)
        self.assertEqual(self.show_json(self.config)["rankLevels"], [10, 20, 77, 80, 200])

    def test_macro_shown_by_number(self):
        self.assertEqual(run("set", self.config, "macro7=@X1EHello").returncode, 0)
        self.assertEqual(self.show_json(self.config)["macros"][6], "@X1EHello")

    def test_several_fields_at_once(self):
        result = run("set", self.drop, "userName=Bo", "timesOn=9", "flagS=on")
        self.assertEqual(result.returncode, 0, result.stderr)
        shown = self.show_json(self.drop)
        self.assertEqual((shown["userName"], shown["timesOn"], shown["flagS"]), ("Bo", 9, True))

    def test_refusals_leave_the_file_unchanged(self):
        cases = [
            (self.drop, "bogus=1", "bogus"),
            (self.drop, "timesOn=abc", "timesOn"),
            (self.drop, "timesOn=2147483648", "timesOn"),
            (self.drop, "securityLevel=256", "securityLevel"),
            (self.drop, "graphics=ANSI", "graphics"),
            (self.drop, "userName=" + "x" * 31, "userName"),
            (self.drop, "uploadBytes=nan", "uploadBytes"),
            (self.drop, "uploadBytes=12abc", "uploadBytes"),
            (self.drop, "captureOn=256", "captureOn"),
            (self.drop, "comPort=1", "comPort"),  # a node configuration field
            (self.drop, "noequals", "noequals"),
            (self.config, "comPort=0", "comPort"),
            (self.config, "statusFg=16", "statusFg"),
            (self.config, "rankLevels=10,20,50,80", "rankLevels"),
            (self.config, "rankLevels=10,20,50,80,100,120", "rankLevels"),
            (self.config, "macro21=x", "macro21"),
            (self.config, "macro1=" + "y" * 66, "macro1"),
            # Rooms past 255 characters: the length byte counts to 255 only.
            (self.drop, "sentBy=" + "s" * 256, "sentBy"),
            (self.config, "dropFileDir=" + "d" * 300, "dropFileDir"),
        ]
        for path, assignment, mentioned in cases:
            with self.subTest(assignment):
                before = self.read(path)
                # A good assignment beside the bad one is not applied either.
                good = "userName=Kept" if path == self.drop else "statusBg=4"
                result = run("set", path, good, assignment)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(mentioned, result.stderr)
                self.assertEqual(self.read(path), before)


class ShowTest(TqnodeCase):
    def test_longer_drop_file_by_name(self):
        path = os.path.join(self.dir, "tqdoor.3")
        data = self.read(self.drop) + b"TAIL" * 10
        with open(path, "wb") as f:
            f.write(data)
        self.assertEqual(self.show_json(path)["timeLeftSecs"], 3600)
        self.assertEqual(run("set", path, "timeLeftSecs=60").returncode, 0)
        after = self.read(path)
        self.assertEqual(len(after), len(data))
        self.assertEqual(after[1453:], b"TAIL" * 10)

    def test_unknown_or_short_files_refused(self):
        odd = os.path.join(self.dir, "notes.txt")
        with open(odd, "wb") as f:
            f.write(b"x" * 100)
        short = os.path.join(self.dir, "CONFIG.9")
        with open(short, "wb") as f:
            f.write(b"\0" * 9999)
        for path in [odd, short, os.path.join(self.dir, "missing")]:
            with self.subTest(path=os.path.basename(path)):
                result = run("show", path)
                self.assertNotEqual(result.returncode, 0)
                self.assertTrue(result.stderr)

    def test_text_form_shows_booleans_with_their_bytes(self):
        self.assertEqual(run("set", self.drop, "flagF=2").returncode, 0)
        text = run("show", self.drop).stdout
        self.assertIn("flagF = true (2)", text)
        self.assertIn("timeLeftSecs = 3600", text)

    def test_text_form_shows_control_bytes_as_glyphs(self):
        # An ESC or LF in a record must neither act on the sysop's terminal
        # nor break the line per field; NUL shows as a blank.
        with open(self.drop, "r+b") as f:
            f.seek(0x1F)  # userLocation: length byte, then the characters
            f.write(bytes([10]) + b"\x1b[2J\nhere\x00")
        text = run("show", self.drop).stdout
        self.assertIn('userLocation = "\u2190[2J\u25d9here "\n', text)
        self.assertNotIn("\x1b", text)


if __name__ == "__main__":
    unittest.main()
