#!/usr/bin/env python3
"""Installing like a server: the build under test installed into a temporary
prefix (what `make install PREFIX=...` does once it has built), every piece
in its place, the man pages well-formed and naming every option the
programs' --help lists, the systemd unit naming the installed programs, and
the installed tqnode serve running a call with the installed door, found
beside it (no TQSTATS, no --door).

Needs TQ_BUILD_DIR (and TQ_SOURCE_DIR).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_serve  # noqa: E402  (its telnet caller)
from tqnode_serve import Server  # noqa: E402

BUILD = os.environ.get("TQ_BUILD_DIR", "build")
COMMANDS = ["init", "show", "set", "fields", "serve", "door32", "nodes", "console",
            "user add", "user set", "user show", "user list", "user delete", "user rename"]


def clean_env(**extra):
    """The environment of a sysop who installed the programs: none of the build's settings."""
    env = {k: v for k, v in os.environ.items() if k not in ("TQSTATS", "TQNODE") and not k.startswith("HOSTPC_")}
    env.update(extra)
    return env


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tq-install-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        result = subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], capture_output=True,
                                text=True, timeout=120)
        assert result.returncode == 0, result.stdout + result.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def tqnode(self, *args, **kw):
        return subprocess.run([self.path("bin", "tqnode"), *args], capture_output=True, text=True, timeout=30,
                              env=clean_env(), **kw)

    def test_every_piece_in_its_place(self):
        for program in ("tqnode", "tqstats"):
            self.assertTrue(os.access(self.path("bin", program), os.X_OK), program)
        for part in (("share", "doc", "tqstats", "TQSTATS.TXT"), ("share", "man", "man1", "tqnode.1"),
                     ("share", "man", "man1", "tqstats.1"), ("lib", "sysusers.d", "tqnode.conf"),
                     ("lib", "systemd", "system", "tqnode-serve.service")):
            self.assertTrue(os.path.isfile(self.path(*part)), os.path.join(*part))
        if os.path.exists(os.path.join(BUILD, "platform", "dos", "TQSTATS.EXE")):
            self.assertTrue(os.path.isfile(self.path("share", "tqstats", "TQSTATS.EXE")))
        self.assertRegex(self.tqnode("--version").stdout, r"^tqnode \d")

    def test_the_unit_runs_the_installed_server_as_its_own_user(self):
        with open(self.path("lib", "systemd", "system", "tqnode-serve.service")) as f:
            unit = f.read()
        bin_dir = self.path("bin")
        self.assertIn("ExecStart=%s/tqnode serve --listen ${TQNODE_LISTEN} --bbs %%S/tqnode\n" % bin_dir, unit)
        # Its memory holds passwords for a moment: no core file; what it makes is the BBS's users' alone.
        for line in ("User=tqnode", "StateDirectory=tqnode", "Restart=on-failure", "WantedBy=multi-user.target",
                     "LimitCORE=0", "UMask=0027"):
            self.assertIn(line + "\n", unit)
        with open(self.path("lib", "sysusers.d", "tqnode.conf")) as f:
            self.assertRegex(f.read(), r"(?m)^u tqnode - .* /var/lib/tqnode$")
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is missing")
        result = subprocess.run(["systemd-analyze", "verify", self.path("lib", "systemd", "system",
                                                                       "tqnode-serve.service")],
                                capture_output=True, text=True, timeout=60,
                                env=dict(os.environ, MANPATH=self.path("share", "man")))
        problems = [l for l in (result.stdout + result.stderr).splitlines()
                    if "tqnode-serve.service" in l and "User" not in l]
        self.assertEqual(problems, [])

    def test_the_man_pages_are_well_formed_and_name_every_option(self):
        if not shutil.which("groff"):
            self.skipTest("groff is missing")
        pages = {}
        for page in ("tqnode.1", "tqstats.1"):
            # Long lines, no hyphenation: an option name is never broken across lines.
            result = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-rLL=500n", "-rHY=0", "-P", "-c", "-P", "-b",
                                     "-P", "-u",
                                     self.path("share", "man", "man1", page)],
                                    capture_output=True, text=True, timeout=30, env=dict(os.environ, LC_ALL="C.UTF-8"))
            self.assertEqual(result.stderr, "", page)
            pages[page] = result.stdout.replace("\u2010", "-")
        for command in COMMANDS:
            with self.subTest(command=command):
                help_text = self.tqnode(*command.split(), "--help").stdout
                for option in set(re.findall(r"^  (--[a-z0-9-]+)", help_text, re.M)) - {"--help"}:
                    self.assertIn(option, pages["tqnode.1"], "%s %s" % (command, option))
        self.assertIn("Ctrl-]", pages["tqnode.1"])
        for setting in ("SYSTEM", "HOSTPC_CONSOLE", "HOSTPC_SCREEN", "HOSTPC_DRIVE_C"):
            self.assertIn(setting, pages["tqstats.1"])

    def test_the_installed_server_runs_a_call(self):
        bbs = os.path.join(self.tmp, "bbs")
        self.assertEqual(self.tqnode("init", bbs).returncode, 0)
        server = Server(self.path("bin", "tqnode"), bbs, env=clean_env(HOSTPC_LINE_PACING="off"))
        try:
            caller = test_serve.Caller(server.port)
            try:
                caller.log_in(b"")
                self.assertTrue(caller.read_until(rb"Sysop Is"), bytes(caller.text)[-300:])
                self.assertTrue(caller.read_until(rb"Goodbye!"))
            finally:
                caller.close()
        finally:
            server.stop(fail_if_stuck=True)
        with open(os.path.join(bbs, "sessions.log")) as f:
            self.assertIn("ended=normal", f.read())

    def test_the_installed_server_finds_the_installed_dos_door(self):
        if not os.path.exists(self.path("share", "tqstats", "TQSTATS.EXE")) or not shutil.which("dosbox"):
            self.skipTest("no DOS program or no dosbox")
        bbs = os.path.join(self.tmp, "dosbbs")
        self.assertEqual(self.tqnode("init", bbs).returncode, 0)
        # It starts, with no --dos-exe: its first line names the port it listens on.
        server = Server(self.path("bin", "tqnode"), bbs, "--dos", env=clean_env())
        server.stop(fail_if_stuck=True)

    def test_a_staged_install_names_the_final_prefix(self):
        stage = os.path.join(self.tmp, "stage")
        result = subprocess.run(["cmake", "--install", BUILD, "--prefix", "/usr/local"], capture_output=True,
                                text=True, timeout=120, env=dict(os.environ, DESTDIR=stage))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(stage, "usr", "local", "lib", "systemd", "system", "tqnode-serve.service")) as f:
            self.assertIn("ExecStart=/usr/local/bin/tqnode serve", f.read())
        self.assertTrue(os.access(os.path.join(stage, "usr", "local", "bin", "tqnode"), os.X_OK))

    def test_the_dos_release_description(self):
        with open(os.path.join(BUILD, "FILE_ID.DIZ")) as f:
            lines = f.read().splitlines()
        self.assertLessEqual(len(lines), 10)
        self.assertTrue(all(len(l) <= 45 for l in lines), lines)
        version = self.tqnode("--version").stdout.split()[1]
        self.assertTrue(lines[0].startswith("TQSTATS %s " % version), lines[0])
        self.assertTrue(all(c.isascii() for l in lines for c in l))


if __name__ == "__main__":
    unittest.main(verbosity=2)
