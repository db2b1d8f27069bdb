#!/usr/bin/env python3
"""The recipes of docs/door-recipes.md, run as they stand: each command line
of a recipe, with NODEDIR and HANDLE written as the BBS writes them, is
what the BBS of host_bbs.py runs for a real telnet caller in tmux, the
caller handed over as the recipe's kind of host hands it (its socket, its
standard input and output on a pseudo-terminal; the DOS door in DOSBox). The
caller must see the stats screen and the BBS get its drop file back as the
format's rule says. tqnode is found on PATH, as an installed one is; the
door and TQSTATS.EXE where tqnode looks for them by itself.

Needs TQNODE, TQSTATS, tmux and telnet; the DOS recipe also dosbox and
TQSTATS.EXE beside tqnode's build. Loopback only; every wait is bounded."""
import os
import re
import shutil
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_bbs  # noqa: E402
from tmux_telnet import CALL_TIMEOUT, TELNET, TMUX, TmuxTelnet  # noqa: E402
from host_bbs import door32_sys, door_sys_seconds, fixture, tqnode_env  # noqa: E402

TQNODE = os.path.abspath(os.environ.get("TQNODE", shutil.which("tqnode") or "tqnode"))
SOURCE = os.environ.get("TQ_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RECIPES = os.path.join(SOURCE, "docs", "door-recipes.md")
HAVE_DOS = bool(shutil.which("dosbox")) and os.path.exists(
    os.path.join(os.path.dirname(TQNODE), "platform", "dos", "TQSTATS.EXE"))
# The kind of host each recipe is for, as host_bbs.py hands the caller over.
WAYS = {"socket": "socket", "stdio": "stdio-pty", "dos": "socket"}
DROP_FILES = {"door32.sys": door32_sys, "door.sys": lambda handle: ("DOOR.SYS", fixture("doorsys-52/DOOR.SYS"))}


def recipes():
    """(kind, command line) for every command of the recipes."""
    with open(RECIPES) as f:
        text = f.read()
    found = []
    for kind, block in re.findall(r"<!-- recipe: (\w+) -->\s*```sh\n(.*?)```", text, re.S):
        for line in block.strip().splitlines():
            found.append((kind, line.strip()))
    return found


class RecipeCall:
    def __init__(self, root, kind, line):
        self.kind, self.line = kind, line
        os.makedirs(root)
        self.root = root
        name = re.search(r"NODEDIR/(\S+)", line).group(1)
        self.make = DROP_FILES[name]
        env = tqnode_env()
        env["PATH"] = os.path.dirname(TQNODE) + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        self.host = host_bbs.HostBbs(root, TQNODE, WAYS[kind], self.make, self.command, env,
                                     words_from=door_sys_seconds if name == "door.sys" else None)
        self.screen = self.error = None

    def command(self, handle):
        return self.line.replace("NODEDIR", self.host.node_dir).replace("HANDLE", str(handle))

    def run(self):
        self.host.start()
        terminal = TmuxTelnet(self.root, self.host.port, term="xterm-256color")
        try:
            self.screen = terminal.screen_at_end()
        except Exception as e:  # reported by the test
            self.error = e
        finally:
            terminal.close()
            self.host.join(CALL_TIMEOUT)


@unittest.skipUnless(TMUX and TELNET, "tmux or telnet not available")
class Recipes(unittest.TestCase):
    def test_every_recipe_as_it_stands(self):
        found = recipes()
        self.assertEqual(sorted({kind for kind, _ in found}), sorted(WAYS), "a recipe for every kind of host")
        tmp = tempfile.mkdtemp(prefix="tqdoor-recipes-")
        self.addCleanup(shutil.rmtree, tmp, True)
        calls = [RecipeCall(os.path.join(tmp, str(i)), kind, line) for i, (kind, line) in enumerate(found)
                 if kind != "dos" or HAVE_DOS]
        threads = [threading.Thread(target=c.run) for c in calls]
        for t in threads:
            t.start()
        for t in threads:
            t.join(CALL_TIMEOUT + 60)
        for call in calls:
            with self.subTest(recipe=call.line):
                for problem in (call.error, call.host.error):
                    if problem:
                        raise problem
                self.assertIn("TARKON Stats", call.screen.row_text(2))
                self.assertIn("Sysop Is", "".join(call.screen.row_text(r) for r in range(1, 26)))
                self.assertIn("Goodbye!", call.screen.row_text(call.screen.cursor[0] - 2))
                with open(call.host.drop_path, "rb") as f:
                    after = f.read()
                if call.host.drop_path.endswith("DOOR.SYS"):
                    self.assertEqual(door_sys_seconds(after), call.host.reported_seconds())
                else:
                    self.assertEqual(after, call.host.drop_bytes)


if __name__ == "__main__":
    unittest.main()
