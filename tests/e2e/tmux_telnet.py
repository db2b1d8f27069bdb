"""A real telnet client in a real terminal: telnet in a tmux of its own,
80 x 25, and the pane read back as cells once the call has ended (the
screen tests of tqnode serve and tqnode door)."""
import os
import shutil
import subprocess
import time

import screens

TMUX, TELNET = shutil.which("tmux"), shutil.which("telnet")
CALL_TIMEOUT = 60
TELNET_CLOSED = "Connection closed by foreign host."

class TmuxTelnet:
    """telnet in a tmux of its own, 80 x 25 (TERM for telnet `term`, else
    tmux's own). When telnet has ended, the pane stays as it is (a sleep that
    prints nothing) to be captured."""

    def __init__(self, root, port, term=None):
        self.root = root
        self.socket = os.path.join(root, "tmux.sock")
        self.capture = os.path.join(root, "pane")
        env = {k: v for k, v in os.environ.items() if not k.startswith("TMUX")}
        env.update(LC_ALL="C.UTF-8", LANG="C.UTF-8")
        self.env = env
        script = "%s%s 127.0.0.1 %d; touch %s.done; exec sleep 600" % (
            "TERM=%s " % term if term else "", TELNET, port, self.capture)
        subprocess.run([TMUX, "-S", self.socket, "-f", "/dev/null", "new-session", "-d", "-s", "call",
                        "-x", "80", "-y", "25", "sh", "-c", script], check=True, env=env, timeout=30)

    def text(self):
        return self.tmux("capture-pane", "-p", "-t", "call")

    def wait_for(self, text, timeout=CALL_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.text():
                return True
            time.sleep(0.05)
        return False

    def cells(self):
        rows = self.tmux("capture-pane", "-e", "-p", "-t", "call").split("\n")
        return screens.screen_from_sgr_rows(rows, (1, 1))

    def key(self, key):
        subprocess.run([TMUX, "-S", self.socket, "send-keys", "-t", "call", "-l", key], check=True, env=self.env,
                       timeout=30)

    def type(self, text):
        if text:
            subprocess.run([TMUX, "-S", self.socket, "send-keys", "-t", "call", "-l", text], check=True,
                           env=self.env, timeout=30)
        subprocess.run([TMUX, "-S", self.socket, "send-keys", "-t", "call", "Enter"], check=True, env=self.env,
                       timeout=30)

    def tmux(self, *args):
        result = subprocess.run([TMUX, "-S", self.socket, *args], capture_output=True, text=True, env=self.env,
                                timeout=30)
        return result.stdout

    def screen_at_end(self, timeout=CALL_TIMEOUT):
        """The pane once telnet has ended and tmux has shown all it wrote:
        telnet's own last line comes after everything the server sent."""
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.capture + ".done") or TELNET_CLOSED not in self.text():
            if time.monotonic() > deadline:
                raise AssertionError("the call did not end; the pane shows:\n" + self.text())
            time.sleep(0.05)
        rows = self.tmux("capture-pane", "-e", "-p", "-t", "call").split("\n")
        y, x = (int(v) for v in self.tmux("display-message", "-p", "-t", "call", "#{cursor_y} #{cursor_x}").split())
        return screens.screen_from_sgr_rows(rows, (y + 1, x + 1))

    def close(self):
        subprocess.run([TMUX, "-S", self.socket, "kill-server"], capture_output=True, env=self.env, timeout=30)
