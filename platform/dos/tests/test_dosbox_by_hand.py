"""The README's "In DOSBox by hand" recipe, run as its own steps: its shell
lines, its dosbox.conf, socat and DOSBox started as it says (headless), and
a caller who comes a few seconds later and presses a key at WAITCALL's
prompt. The door waits for the caller (its drop file untouched until then);
the caller then gets the whole stats screen, the same bytes as the Linux
build sends for the same files; the drop file comes back with the time
left; DOSBox listens on no port at all.

Only what the tests must change is changed: the directory (/srv/dosbbs), the
two TCP ports (free ones instead of 2323 and 5000), the build directory and
tqnode named by their paths, SDL's dummy drivers for a headless DOSBox.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosbox_run as dr  # noqa: E402

SOURCE_DIR = dr.SOURCE_DIR
BUILD_DIR = os.environ.get("TQ_BUILD_DIR", "build")
TQNODE = os.environ.get("TQNODE", "tqnode")
CALLER_LATE = 3.0  # seconds between DOSBox's start and the caller's


def recipe_blocks():
    """The code blocks of the README's section, in order: (language, text)."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        readme = f.read()
    section = readme[readme.index("### In DOSBox by hand"):]
    section = section[:section.index("\n## ")]
    return re.findall(r"```(\w+)\n(.*?)```", section, re.S)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def free_port():
    return dr.free_port()


def ours_listening(ss_lines, program, session):
    """The listeners of `program` in the session `session` leads: other
    tests on this machine run DOSBoxes of their own that do listen."""
    found = []
    for line in ss_lines.splitlines():
        for pid in re.findall(r'\("%s",pid=(\d+)' % re.escape(program), line):
            try:
                if os.getsid(int(pid)) == session:
                    found.append(line)
            except ProcessLookupError:
                pass
    return found


class DosBoxByHand(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        dr.require_tools()
        if not shutil.which("socat"):
            raise unittest.SkipTest("socat is missing")

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tqdos-byhand-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.ports = {"2323": str(free_port()), "5000": str(free_port())}

    def adapt(self, text):
        text = text.replace("/srv/dosbbs", os.path.join(self.root, "dosbbs"))
        text = re.sub(r"(?<![\w/])build/", BUILD_DIR.rstrip("/") + "/", text)
        text = re.sub(r"(?m)^tqnode ", TQNODE + " ", text)
        for port, ours in self.ports.items():
            text = re.sub(r"(?<=[:\s])%s(?!\d)" % port, ours, text)
        return text

    def test_the_recipe_as_written(self):
        blocks = recipe_blocks()
        self.assertEqual([language for language, _ in blocks], ["sh", "ini", "sh"])
        setup, conf, start = (self.adapt(text) for _, text in blocks)
        result = subprocess.run(["bash", "-euc", setup], cwd=self.root, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.root, "dosbox.conf"), "w") as f:
            f.write(conf)
        drive = os.path.join(self.root, "dosbbs")
        sent = read(os.path.join(drive, "BBS", "TQDOOR.1"))

        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", HOME=self.root)
        started = subprocess.Popen(["bash", "-c", start], cwd=self.root, env=env, start_new_session=True,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.end, started)
        time.sleep(CALLER_LATE)
        # Nobody has called yet: DOSBox dials only this machine and listens
        # on no port; the door has not started.
        listening = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True, timeout=10).stdout
        self.assertEqual(ours_listening(listening, "dosbox", started.pid), [])
        self.assertIn("127.0.0.1:%s" % self.ports["2323"], listening)
        self.assertEqual(read(os.path.join(drive, "BBS", "TQDOOR.1")), sent)

        prompt = b"\r\nPress a key to start the door.\r\n"
        received = bytearray()
        with socket.create_connection(("127.0.0.1", int(self.ports["2323"])), timeout=10) as caller:
            caller.settimeout(0.5)
            deadline = time.monotonic() + 60
            key_sent = False
            while time.monotonic() < deadline and not received.endswith(b"\x1b[15;1H"):
                if not key_sent and received == prompt:
                    caller.sendall(b"\r")
                    key_sent = True
                try:
                    chunk = caller.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                received += chunk
        # The same bytes as the Linux build sends for the same files.
        twin = os.path.join(self.root, "twin")
        shutil.copytree(drive, twin)
        with open(os.path.join(twin, "BBS", "TQDOOR.1"), "wb") as f:
            f.write(sent)
        code, host_stream, _ = dr.run_host_door(twin, ["1", "C:\\BBS"], serial_port=dr.free_port())
        self.assertEqual(code, 0)
        self.assertTrue(received.startswith(prompt + b"\x1b[2J"), bytes(received[:80]))
        self.assertEqual(bytes(received), prompt + host_stream)

        deadline = time.monotonic() + 20
        back = sent
        while back == sent and time.monotonic() < deadline:
            time.sleep(0.2)
            back = read(os.path.join(drive, "BBS", "TQDOOR.1"))
        self.assertNotEqual(back, sent, "the drop file came back")
        shown = subprocess.run([TQNODE, "show", os.path.join(drive, "BBS", "TQDOOR.1"), "--json"],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        left = json.loads(shown.stdout)["timeLeftSecs"]
        self.assertTrue(0 < left <= dr.bbsfiles.DoorInfo(sent).get("timeLeftSecs"), left)

    @staticmethod
    def end(process):
        """The sysop closes DOSBox (and socat with it)."""
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


if __name__ == "__main__":
    unittest.main()
