#!/usr/bin/env python3
"""tqnode serve --dos when DOSBox connects, sends the door's whole screen and
ends before the server's loop has come round to the node's loopback port (as
happens when many DOS doors start at once and the loop is busy starting them
for seconds): the caller still gets every byte, and the session log counts
them.

The race is made certain with a stand-in for dosbox on PATH: it stops the
server (SIGSTOP), connects to the port its configuration names, sends a
screen, marks the door as ended in RC.TXT and the drop file, and exits; a
helper it leaves behind resumes the server once the stand-in is a zombie, so
the server sees the exit and the waiting connection in the same turn of its
loop. Needs TQNODE. Loopback only, every wait bounded.
"""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_serve import Caller  # noqa: E402
from test_serve_dos import Server, make_bbs, stand_in_dosbox  # noqa: E402

SCREEN = b"".join(b"line %03d of the door's screen\r\n" % i for i in range(150))

# DOSBox gets an environment of its own from the server, so the stand-in
# finds the screen to send by a path written into it.
FAKE_DOSBOX = r'''#!/usr/bin/env python3
import os, re, socket, sys, time
SCREEN_PATH = @SCREEN_PATH@
conf = open(sys.argv[sys.argv.index("-conf") + 1]).read()
port = int(re.search(r"nullmodem server:127\.0\.0\.1 port:(\d+)", conf).group(1))
server, me = os.getppid(), os.getpid()
os.kill(server, 19)  # SIGSTOP: the server does not run until we are gone
if os.fork() == 0:
    # The helper: resumes the server once the stand-in has exited.
    os.setsid()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % me) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    break
        except OSError:
            break
        time.sleep(0.01)
    os.kill(server, 18)  # SIGCONT
    os._exit(0)
line = socket.create_connection(("127.0.0.1", port), timeout=10)
line.sendall(open(SCREEN_PATH, "rb").read())
line.close()
with open("RC.TXT", "w") as f:
    f.write("door 0\r\n")
# The door writes its drop file back as it ends.
drop = [os.path.join("BBS", n) for n in os.listdir("BBS") if n.startswith("TQDOOR.")][0]
data = open(drop, "rb").read()
with open(drop, "wb") as f:
    f.write(data)
later = time.time() + 2
os.utime(drop, (later, later))
'''


class LateLineTest(unittest.TestCase):
    def test_screen_sent_before_the_line_is_accepted_reaches_the_caller(self):
        with tempfile.TemporaryDirectory() as tmp:
            bbs = make_bbs(tmp)
            screen = os.path.join(tmp, "screen.bin")
            with open(screen, "wb") as f:
                f.write(SCREEN)
            path, dos_exe = stand_in_dosbox(tmp, FAKE_DOSBOX.replace("@SCREEN_PATH@", repr(screen)))
            saved = dict(os.environ)
            os.environ["PATH"] = path
            try:
                server = Server(bbs, "--dos", "--dos-exe", dos_exe)
            finally:
                os.environ.clear()
                os.environ.update(saved)
            try:
                caller = Caller(server.port)
                self.assertTrue(caller.read_until(b"Name: "))
                caller.send(b"\r\n")
                self.assertTrue(caller.read_to_hangup())
                text = bytes(caller.text)
                log = server.wait_for_sessions(1)
            finally:
                server.stop()
            self.assertTrue(SCREEN in text, "the door's screen did not reach the caller; it got %r" % text[-200:])
            self.assertIn(b"seconds left. Goodbye!", text)
            self.assertEqual(len(log), 1)
            self.assertEqual(log[0]["ended"], "normal")
            self.assertEqual(int(log[0]["out"]), len(SCREEN))


if __name__ == "__main__":
    unittest.main()
