"""Scripted sysop sessions of tqstats on the virtual clock: the caller's
location holds a pause mark (byte 1), so the door waits at the pause prompt
while a key script (HOSTPC_KEYS) plays the sysop's keys. Each session checks
what the BBS gets back in the drop file and what the caller was sent (the
capture file receives exactly that)."""

import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bbsfiles import DoorInfo, Drive, run_door, sample_caller, sample_config  # noqa: E402

WARNING = b"\r\nWarning only 2 minutes left!!!\r\n\n"
GREETING = b"\r\n\nThis is Sysop, How can I help you?\r\n"
EXIT_ENDING = b"\r\n\r\n\n\x1b[37mEnding Chat.\r\n"
BANNER = b"Sysop Is"  # the banner after the stats sheet: the door went on past the prompt


class SysopSession(unittest.TestCase):
    def setUp(self):
        self.drive = Drive()
        self.addCleanup(self.drive.cleanup)

    def run_session(self, script, **caller):
        info = sample_caller().set(userLocation="Oslo\x01", captureOn=1, **caller)
        self.drive.write("C:\\BBS\\CONFIG.1", sample_config().bytes)
        self.drive.write("C:\\BBS\\TQDOOR.1", info.bytes)
        self.drive.write("C:\\STATS\\config.1", sample_config().bytes)
        keys = self.drive.path("C:\\KEYS.TXT")
        with open(keys, "w") as f:
            f.write(script)
        run = run_door(self.drive, ["1", "C:\\STATS"], extra_env={"HOSTPC_KEYS": keys})
        self.assertEqual(run.code, 0, run.stderr[-500:])
        return run, DoorInfo(self.drive.read("C:\\BBS\\TQDOOR.1")), self.drive.read("C:\\BBS\\TQCAP1.CAP")

    def test_space_ends_the_pause_and_the_door_runs_to_its_end(self):
        _, back, sent = self.run_session("wait 3\ntext x\nkey Space\n")
        self.assertIn(BANNER, sent)
        self.assertAlmostEqual(back.get("timeLeftSecs"), 3600 - 4, delta=1)  # 3 seconds and the banner's 1.4

    def test_no_key_for_five_minutes_ends_the_door_at_the_prompt(self):
        _, back, sent = self.run_session("# nothing\n")
        self.assertNotIn(BANNER, sent)
        self.assertAlmostEqual(back.get("timeLeftSecs"), 3600 - 300, delta=1)

    def test_a_function_key_is_no_key_for_the_inactivity_limit(self):
        _, back, sent = self.run_session("wait 200\nkey F5\nkey Up\n")
        self.assertNotIn(BANNER, sent)
        self.assertAlmostEqual(back.get("timeLeftSecs"), 3600 - 300, delta=1)

    def test_alt_h_and_alt_x_end_the_door(self):
        for key in ("Alt-H", "Alt-X"):
            with self.subTest(key=key):
                _, back, sent = self.run_session("wait 10\nkey %s\n" % key)
                self.assertNotIn(BANNER, sent)
                self.assertAlmostEqual(back.get("timeLeftSecs"), 3600 - 10, delta=1)

    def test_pgdn_below_five_minutes_ends_the_door_in_the_same_poll(self):
        _, back, sent = self.run_session("wait 5\nkey PgDn\n", timeLeftSecs=250)
        self.assertNotIn(BANNER, sent)
        self.assertAlmostEqual(back.get("timeLeftSecs"), 250 - 5 - 300, delta=1)

    def test_two_minute_warning_once_and_again_after_pgup_and_a_run_down(self):
        # 100 seconds: warned at once. PgUp at 10 s gives 390 left; at 280 s
        # there are 120 left and the warning comes again; Space at 290 s.
        _, back, sent = self.run_session("wait 10\nkey PgUp\nat 290\nkey Space\n", timeLeftSecs=100)
        self.assertEqual(sent.count(WARNING), 2)
        self.assertIn(BANNER, sent)

    def test_chat_at_the_prompt_and_the_prompt_gives_up_after_it(self):
        _, back, sent = self.run_session("wait 2\nkey F1\ntext hello\nkey Enter\ntext EXIT\nkey Enter\n",
                                         pagedSysop=1, statusBarOn=1)
        chat = GREETING + b"\x1b[32mhello\r\nEXIT" + EXIT_ENDING
        self.assertIn(chat, sent)
        self.assertIn(BANNER, sent, "the prompt stops waiting once the chat is over")
        self.assertEqual(back.get("chatted"), 1)
        self.assertEqual(back.get("pagedSysop"), 0)

    def test_chat_keeps_the_inactivity_limit_away(self):
        # Ten minutes of silence in chat; F1 then ends it.
        _, back, sent = self.run_session("wait 1\nkey F1\nat 601\nkey F1\n")
        self.assertIn(b"\r\n\nEnding Chat.\r\n", sent)
        self.assertIn(BANNER, sent)
        self.assertLessEqual(back.get("timeLeftSecs"), 3000)

    def test_switches_go_back_to_the_bbs(self):
        _, back, _ = self.run_session("wait 1\nkey Alt-S\nkey Alt-C\nkey Alt-F\nkey F10\nkey Space\n",
                                      statusBarOn=1, sysopAvailable=1)
        self.assertEqual((back.get("flagS"), back.get("sysopAvailable"), back.get("flagF"), back.get("statusBarOn")),
                         (1, 0, 1, 0))

    def test_macro_at_the_prompt_reaches_the_caller_and_ends_the_wait(self):
        config = sample_config()
        config.set_macro(1, "@X0EHi there")
        self.drive.write("C:\\BBS\\CONFIG.1", config.bytes)
        info = sample_caller().set(userLocation="Oslo\x01", captureOn=1)
        self.drive.write("C:\\BBS\\TQDOOR.1", info.bytes)
        self.drive.write("C:\\STATS\\config.1", sample_config().bytes)
        keys = self.drive.path("C:\\KEYS.TXT")
        with open(keys, "w") as f:
            f.write("wait 1\nkey Shift-F1\n")
        run = run_door(self.drive, ["1", "C:\\STATS"], extra_env={"HOSTPC_KEYS": keys})
        self.assertEqual(run.code, 0)
        sent = self.drive.read("C:\\BBS\\TQCAP1.CAP")
        self.assertIn(b"\x1b[1;33mHi there", sent)
        self.assertIn(BANNER, sent)

    def test_carrier_loss_at_the_prompt_and_in_chat(self):
        # Real clock: the caller hangs up once the door is seen waiting.
        for name, script, waiting_for in [("prompt", "", b"Space to Resume"),
                                          ("chat", "wait 0.3\nkey F1\n", b"How can I help you?")]:
            with self.subTest(wait=name):
                ours, theirs = socket.socketpair()
                info = sample_caller().set(userLocation="Oslo\x01", localMode=0)
                self.drive.write("C:\\BBS\\CONFIG.1", sample_config().bytes)
                self.drive.write("C:\\BBS\\TQDOOR.1", info.bytes)
                self.drive.write("C:\\STATS\\config.1", sample_config().bytes)
                keys = self.drive.path("C:\\KEYS.TXT")
                with open(keys, "w") as f:
                    f.write(script)
                env = {k: v for k, v in os.environ.items() if not k.startswith("HOSTPC_")}
                env.update(SYSTEM="C:\\BBS\\", HOSTPC_SCREEN="none", HOSTPC_DRIVE_C=self.drive.root,
                           HOSTPC_CLOCK="real", HOSTPC_KEYS=keys, HOSTPC_COM1="fd:%d" % theirs.fileno(),
                           HOSTPC_LINE_PACING="off")
                errors = open(self.drive.path("C:\\ERRORS.TXT"), "w+b")
                self.addCleanup(errors.close)
                door = subprocess.Popen([os.environ["TQSTATS"], "1", "C:\\STATS"], env=env, cwd=self.drive.root,
                                        pass_fds=(theirs.fileno(),), stdout=subprocess.DEVNULL, stderr=errors)
                theirs.close()
                received = b""
                ours.settimeout(20)
                while waiting_for not in received:
                    chunk = ours.recv(4096)
                    if chunk == b"":
                        door.wait(timeout=20)
                        errors.seek(0)
                        self.fail("the door ended before it waited: %r" % errors.read()[-300:])
                    received += chunk
                ours.close()  # carrier gone
                self.assertEqual(door.wait(timeout=20), 0)
                back = DoorInfo(self.drive.read("C:\\BBS\\TQDOOR.1"))
                self.assertEqual(back.get("carrierLost"), 1)


if __name__ == "__main__":
    if not os.environ.get("TQSTATS"):
        sys.exit("TQSTATS must name the built tqstats")
    unittest.main(verbosity=2)
