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
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_serve  # noqa: E402  (its telnet caller)
from tqnode_serve import Server, stop_server  # noqa: E402

BUILD = os.environ.get("TQ_BUILD_DIR", "build")
COMMANDS = ["init", "show", "set", "fields", "serve", "door", "door32", "nodes", "console", "backup", "restore",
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
                     ("lib", "systemd", "system", "tqnode-serve.service"),
                     ("share", "tqnode", "fail2ban", "filter.d", "tqnode.conf"),
                     ("share", "tqnode", "fail2ban", "jail.d", "tqnode.conf")):
            self.assertTrue(os.path.isfile(self.path(*part)), os.path.join(*part))
        # The installed README's links, pictures too, find what they name.
        docs = self.path("share", "doc", "tqstats")
        with open(os.path.join(docs, "README.md")) as f:
            links = set(re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", f.read()))
        self.assertIn("docs/browser-caller.png", links)
        self.assertEqual([l for l in sorted(links) if not os.path.isfile(os.path.join(docs, l))], [])
        if os.path.exists(os.path.join(BUILD, "platform", "dos", "TQSTATS.EXE")):
            for program in ("TQSTATS.EXE", "WAITCALL.EXE"):
                self.assertTrue(os.path.isfile(self.path("share", "tqstats", program)), program)
        self.assertRegex(self.tqnode("--version").stdout, r"^tqnode \d")

    def test_the_unit_runs_the_installed_server_as_its_own_user(self):
        with open(self.path("lib", "systemd", "system", "tqnode-serve.service")) as f:
            unit = f.read()
        bin_dir = self.path("bin")
        # Everything else is the BBS's serve.conf: the unit names only the BBS.
        self.assertIn("ExecStart=%s/tqnode serve --bbs %%S/tqnode\n" % bin_dir, unit)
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

    def test_the_unit_listens_below_1024_with_the_settings_of_serve_conf(self):
        # The service as systemd starts it: its user (nobody here, for the
        # tqnode user that systemd-sysusers makes), its capabilities and its
        # command lines as the unit has them. The first start makes the BBS;
        # the sysop then sets a port below 1024 and two more options in its
        # serve.conf, and the next start has them, the unit untouched.
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv")
        unit = {}
        with open(self.path("lib", "systemd", "system", "tqnode-serve.service")) as f:
            for line in f:
                if "=" in line and not line.startswith("#"):
                    key, value = line.rstrip("\n").split("=", 1)
                    unit.setdefault(key, []).append(value)
        self.assertEqual(unit["AmbientCapabilities"], ["CAP_NET_BIND_SERVICE"])
        self.assertEqual(unit["CapabilityBoundingSet"], ["CAP_NET_BIND_SERVICE"])
        self.assertEqual(unit["NoNewPrivileges"], ["yes"])
        self.assertNotIn("EnvironmentFile", unit, "serve.conf is the one place for the settings")
        self.assertNotIn("Environment", unit)
        port = None
        for candidate in range(1023, 600, -1):
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", candidate))
                except OSError:
                    continue
                port = candidate
                break
        state = os.path.join(self.tmp, "state")
        os.makedirs(os.path.join(state, "tqnode"))
        nobody = pwd.getpwnam("nobody")
        os.chown(os.path.join(state, "tqnode"), nobody.pw_uid, nobody.pw_gid)
        os.chmod(self.tmp, 0o755)  # the installed programs, for that user

        def command(line):
            return ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid, "--clear-groups",
                    "--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service",
                    "--bounding-set=-all,+net_bind_service", "--no-new-privs"] + line.replace("%S", state).split()

        env = clean_env(HOSTPC_LINE_PACING="off")
        init = subprocess.run(command(unit["ExecStartPre"][0].lstrip("-")), capture_output=True, text=True,
                              timeout=30, env=env)
        self.assertEqual(init.returncode, 0, init.stderr)
        settings = os.path.join(state, "tqnode", "serve.conf")
        with open(settings) as f:
            self.assertIn("\n#listen = :2323\n", f.read())
        # The sysop's edit, as the BBS's user: the file stays theirs.
        with open(settings, "a") as f:
            f.write("listen = 127.0.0.1:%d\nweb = 127.0.0.1:0\nno-guest = yes\n" % port)
        self.assertEqual(os.stat(settings).st_uid, nobody.pw_uid)
        server = subprocess.Popen(command(unit["ExecStart"][0]), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, env=env)
        try:
            self.assertEqual(server.stdout.readline().strip(), "listening on 127.0.0.1:%d" % port,
                             server.stderr.read() if server.poll() is not None else "")
            self.assertRegex(server.stdout.readline(), r"^listening for browsers on 127\.0\.0\.1:\d+$")
            caller = test_serve.Caller(port)
            try:
                self.assertTrue(caller.read_until(rb"Name: "), bytes(caller.text))
                self.assertIn(b"Type your name.\r\n", caller.text, "no-guest from serve.conf")
            finally:
                caller.close()
        finally:
            stop_server(server)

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

    def test_make_install_builds_only_what_it_installs(self):
        # The Makefile's own recipe, as `make install` runs it, against a
        # build directory configured afresh (dry runs: nothing is built).
        source = os.environ.get("TQ_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
        fresh = os.path.join(self.tmp, "fresh-build")
        recipe = subprocess.run(["make", "-n", "-C", source, "install", "BUILD=" + fresh, "PREFIX=" + self.prefix],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(recipe.returncode, 0, recipe.stderr)
        builds = [l for l in recipe.stdout.splitlines() if l.startswith("cmake --build")]
        self.assertEqual(len(builds), 1, recipe.stdout)
        self.assertIn("--target installable", builds[0])
        configure = subprocess.run(["cmake", "-S", source, "-B", fresh, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                                   capture_output=True, text=True, timeout=120)
        self.assertEqual(configure.returncode, 0, configure.stderr)
        # -k: a dry run makes none of the DOS objects that its link step
        # then misses; every compile it would run is listed all the same.
        plan = subprocess.run(["cmake", "--build", fresh, "--target", "installable", "--", "-n", "-k"],
                              capture_output=True, text=True, timeout=120)
        for wanted in ("tools/tqnode/commands/main.cpp", "platform/host/main.cpp"):
            self.assertIn(wanted, plan.stdout)
        self.assertNotIn("tests/unit/", plan.stdout)
        self.assertNotIn("gtest", plan.stdout.lower())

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
