"""A program in a tmux pane, for end-to-end tests of what a person sees: tmux
(on a server of its own, so tests never meet) runs the program in a terminal
of a given size; the pane is read back as text or as cells with the PC
colours their SGR attributes stand for.

Python standard library and the tmux program only.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time
import uuid

# ANSI colour numbers (red = 1, blue = 4) as PC ones (blue = 1, red = 4).
ANSI_TO_PC = [0, 4, 2, 6, 1, 5, 3, 7]
SGR = re.compile(r"\x1b\[([0-9;]*)m")


def have_tmux():
    return shutil.which("tmux") is not None


class Pane:
    def __init__(self, command, rows=26, columns=80, env=None):
        self.socket = "tq-" + uuid.uuid4().hex[:12]
        self.rows, self.columns = rows, columns
        environment = dict(os.environ if env is None else env)
        environment.setdefault("TERM", "xterm-256color")
        environment.pop("TMUX", None)
        # After the program the pane stays as it left it (a shell that only
        # waits, so tmux writes no words of its own into it); the exit status
        # goes to a file.
        self._status = tempfile.NamedTemporaryFile(prefix="tq-pane-", delete=False)
        self._status.close()
        os.unlink(self._status.name)
        wrapped = ["sh", "-c", '"$@"; echo $? > "$0.part" && mv "$0.part" "$0"; exec sleep 100000',
                   self._status.name, *command]
        self._tmux("-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", str(columns), "-y", str(rows), *wrapped,
                   env=environment)

    def _tmux(self, *args, env=None):
        return subprocess.run(["tmux", "-L", self.socket, *args], check=True, capture_output=True, text=True,
                              env=env, timeout=20).stdout

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True, timeout=20)
        if os.path.exists(self._status.name):
            os.unlink(self._status.name)

    def send_keys(self, *keys):
        """tmux key names (F10, M-c, C-], Enter) or literal text with literal=True."""
        self._tmux("send-keys", "-t", "t", *keys)

    def type_text(self, text):
        self._tmux("send-keys", "-t", "t", "-l", text)

    def text(self):
        """The pane as rows of text, each padded to the pane's width."""
        rows = self._tmux("capture-pane", "-p", "-N", "-t", "t").split("\n")[:self.rows]
        return [r.ljust(self.columns) for r in rows]

    def dead(self):
        """The program has ended."""
        return os.path.exists(self._status.name)

    def exit_status(self):
        """The program's exit code (128 + N for signal N), once dead() holds."""
        with open(self._status.name) as f:
            return int(f.read())

    def cells(self, rows=25):
        """The first `rows` rows as lists of (character, PC attribute)."""
        out = self._tmux("capture-pane", "-p", "-e", "-N", "-t", "t", "-S", "0", "-E", str(rows - 1))
        fg, bg, blink = 7, 0, False
        screen = []
        for line in out.split("\n")[:rows]:
            row, at = [], 0
            # Attributes carry on from one row to the next.
            for match in list(SGR.finditer(line)) + [None]:
                for ch in line[at:match.start() if match else len(line)]:
                    row.append((ch, (fg | (bg << 4) | (0x80 if blink else 0))))
                if not match:
                    break
                at = match.end()
                codes = [int(c) if c else 0 for c in match.group(1).split(";")] if match.group(1) else [0]
                for code in codes:
                    if code == 0:
                        fg, bg, blink = 7, 0, False
                    elif code == 5:
                        blink = True
                    elif code == 25:
                        blink = False
                    elif 30 <= code <= 37:
                        fg = ANSI_TO_PC[code - 30]
                    elif code == 39:
                        fg = 7
                    elif 40 <= code <= 47:
                        bg = ANSI_TO_PC[code - 40]
                    elif code == 49:
                        bg = 0
                    elif 90 <= code <= 97:
                        fg = ANSI_TO_PC[code - 90] | 8
            row += [(" ", fg | (bg << 4))] * (self.columns - len(row))
            screen.append(row[:self.columns])
        return screen

    def wait_for(self, predicate, timeout=30, what="the pane"):
        """Polls the pane until predicate(rows of text) holds; returns the rows."""
        deadline = time.monotonic() + timeout
        while True:
            rows = self.text()
            if predicate(rows):
                return rows
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s; the pane shows:\n%s" % (what, "\n".join(rows)))
            time.sleep(0.05)

    def wait_for_text(self, needle, timeout=30):
        return self.wait_for(lambda rows: any(needle in r for r in rows), timeout, repr(needle))
