#!/usr/bin/env python3
"""tqnode serve --dos when another local process connects to a node's
loopback line port before DOSBox does: it is refused (closed, one line on
standard error and in the node's log) and gets nothing the caller types,
and DOSBox, connecting after it, still gets the caller's line both ways.

A stand-in for dosbox on PATH waits until the intruder has been refused,
then connects to the port its configuration names, asks the caller for a
word, reads it and answers with it, and ends as the door would. The
intruder finds the port the same way, in the node's dosbox.conf. Needs
TQNODE. Loopback only, every wait bounded.
"""
import glob
import os
import re
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_serve import Caller  # noqa: E402
from test_serve_dos import make_bbs, stand_in_dosbox  # noqa: E402
import tqnode_serve  # noqa: E402

TQNODE = os.environ.get("TQNODE", "tqnode")
PORT_IN_CONF = re.compile(r"nullmodem server:127\.0\.0\.1 port:(\d+)")

# DOSBox gets an environment of its own from the server, so the stand-in
# finds its files by paths written into it.
FAKE_DOSBOX = r'''#!/usr/bin/env python3
import os, re, socket, sys, time
GO, HEARD = @GO@, @HEARD@
conf = open(sys.argv[sys.argv.index("-conf") + 1]).read()
port = int(re.search(r"nullmodem server:127\.0\.0\.1 port:(\d+)", conf).group(1))
deadline = time.monotonic() + 20
while not os.path.exists(GO) and time.monotonic() < deadline:
    time.sleep(0.01)
line = socket.create_connection(("127.0.0.1", port), timeout=20)
line.sendall(b"WHO GOES THERE?\r\n")
heard = b""
while b"\r" not in heard:
    more = line.recv(100)
    if not more:
        break
    heard += more
word = heard.split(b"\r")[0]
with open(HEARD, "wb") as f:
    f.write(heard)
line.sendall(b"HELLO " + word + b"\r\n")
line.close()
with open("RC.TXT", "w") as f:
    f.write("door 0\r\n")
drop = [os.path.join("BBS", n) for n in os.listdir("BBS") if n.startswith("TQDOOR.")][0]
later = time.time() + 2
os.utime(drop, (later, later))  # the door writes its drop file back as it ends
'''


def wait_for(predicate, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = predicate()
        if found:
            return found
        time.sleep(0.01)
    return predicate()


class IntruderTest(unittest.TestCase):
    def test_only_dosbox_gets_the_callers_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            bbs = make_bbs(tmp)
            go, heard = os.path.join(tmp, "go"), os.path.join(tmp, "heard")
            path, dos_exe = stand_in_dosbox(tmp, FAKE_DOSBOX.replace("@GO@", repr(go)).replace("@HEARD@", repr(heard)))
            env = dict(os.environ, PATH=path)
            stderr_path = os.path.join(tmp, "stderr")
            with open(stderr_path, "wb") as stderr:
                server = tqnode_serve.Server(TQNODE, bbs, "--dos", "--dos-exe", dos_exe, env=env, stderr=stderr)
            intruder = None
            try:
                caller = Caller(server.port)
                self.assertTrue(caller.read_until(b"Name: "))
                caller.send(b"\r\n")
                confs = wait_for(lambda: glob.glob(os.path.join(bbs, "dos", "node*", "dosbox.conf")))
                self.assertEqual(len(confs), 1, "DOSBox was not started")
                with open(confs[0]) as f:
                    port = int(PORT_IN_CONF.search(f.read()).group(1))
                node = int(os.path.basename(os.path.dirname(confs[0]))[len("node"):])

                intruder = socket.create_connection(("127.0.0.1", port), timeout=20)
                intruder_port = intruder.getsockname()[1]
                intruder.sendall(b"LET ME IN\r\n")
                try:
                    got = intruder.recv(100)
                except ConnectionResetError:
                    got = b""
                self.assertEqual(got, b"", "the intruder got the line")
                with open(go, "w"):
                    pass  # the stand-in connects now

                self.assertTrue(caller.read_until(b"WHO GOES THERE?"), bytes(caller.text)[-200:])
                caller.send(b"hunter2\r")
                self.assertTrue(caller.read_to_hangup())
                log = server.wait_for_sessions(1)
                caller.close()
            finally:
                server.stop()
                if intruder:
                    intruder.close()
            text = bytes(caller.text)
            self.assertIn(b"HELLO hunter2\r\n", text)
            self.assertNotIn(b"LET ME IN", text)
            with open(heard, "rb") as f:
                self.assertEqual(f.read(), b"hunter2\r")
            self.assertEqual(len(log), 1)
            self.assertEqual(log[0]["ended"], "normal")
            refusal = ("tqnode: node %d: refused a connection to DOSBox's line port from 127.0.0.1:%d, "
                       "not DOSBox's own: another process's" % (node, intruder_port))
            with open(stderr_path, encoding="latin-1") as f:
                said = f.read()
            self.assertEqual(said.count("refused a connection"), 1, said)
            self.assertIn(refusal, said)
            with open(os.path.join(bbs, "logs", "node%d.log" % node), encoding="latin-1") as f:
                self.assertIn(refusal, f.read())


if __name__ == "__main__":
    unittest.main()
