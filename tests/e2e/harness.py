"""The world one end-to-end test runs in: its own HOME and XDG directories, an X server with a
window manager, a private session bus, the fixture web application on https://localhost, and
the program started as a user starts it. Waits have deadlines and say what they saw.

Used by the end-to-end cases (test_program.py) and by the start-up benchmark (bench/)."""

import ast
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time

from quarn_e2e.bus import Bus, Notifications, Tray
from quarn_e2e.compositor import Compositor
from quarn_e2e.display import Display
from quarn_e2e.network import in_own_network, own_network  # noqa: F401
from quarn_e2e.process import Peer
from quarn_e2e.webapp import WebApp
from quarn_e2e.vocabulary import (APP_IDENTIFIER, FIXTURES, ORIGIN, SKIP, SOURCE_DIR, USER_AGENT,  # noqa: F401
                                  WINDOW_TITLE, Failure, Skip, check, form_pairs, read_line, redact, wait_for)

FAKE_BIN = os.path.join(FIXTURES, "bin")


class Session(Peer):
    """One test's world. Use as a context manager; everything it started ends with it."""

    def __init__(self, name, program=None):
        self.name = name
        self.program = program
        self.root = tempfile.mkdtemp(prefix=f"quarn-e2e-{name}-")
        self.home = os.path.join(self.root, "home")
        self.config_home = os.path.join(self.root, "config")
        self.data_home = os.path.join(self.root, "data")
        self.cache_home = os.path.join(self.root, "cache")
        self.runtime_dir = os.path.join(self.root, "runtime")
        for d in (self.home, self.config_home, self.data_home, self.cache_home):
            os.makedirs(d)
        os.makedirs(self.runtime_dir, mode=0o700)
        self.opener_log = os.path.join(self.root, "opener.log")
        self.secrets = set()
        super().__init__(self)  # the processes a case starts itself
        self.display = Display(self)
        self.compositor = Compositor(self)
        self.bus = Bus(self)
        self.notifications = Notifications(self)
        self.tray = Tray(self)
        self.webapp = WebApp(self)
        self._t0 = time.monotonic()

    def install_program(self, path):
        """Copies the program to path as a package installs it: its library, which it opens
        from lib/quarn-staging/ beside its folder, goes there (as a link)."""
        built = os.path.dirname(os.path.abspath(self.program))
        library = f"lib{os.path.basename(self.program)}.so"
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy2(self.program, path)
        libraries = os.path.join(os.path.dirname(path), "..", "lib", "quarn-staging")
        os.makedirs(libraries, exist_ok=True)
        os.symlink(os.path.join(built, "..", "lib", "quarn-staging", library), os.path.join(libraries, library))
        return path

    def note(self, text):
        """A line on standard output with the time since the session began; ctest shows it."""
        print(f"[{time.monotonic() - self._t0:6.2f} s] {redact(text, self.secrets)}", flush=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def peers(self):
        """The parts of the world, in the order they start."""
        return [self.display, self.compositor, self.bus, self.notifications, self.tray, self.webapp]

    def close(self):
        super().close()
        for peer in reversed(self.peers()):
            peer.close()
        # The opener's log holds the sign-in verifier: nothing of a world outlives it.
        shutil.rmtree(self.root, ignore_errors=True)

    # The world.

    def base_env(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CACHE_HOME": self.cache_home,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "XDG_DATA_DIRS": "/usr/local/share:/usr/share",
            "XDG_CONFIG_DIRS": "/etc/xdg",
            "LANG": "C.UTF-8",
        }
        if self.display.name:
            env["DISPLAY"] = self.display.name
        if self.bus.address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        return env

    def start(self, window_manager=True, tray=True, webapp=True, wayland=False):
        """tray: whether the desktop has a tray host (the watcher then is self.tray.watcher); webapp:
        whether the web app is up (else only its certificate is made); wayland: a headless
        Wayland compositor in place of the X server."""
        if wayland:
            self.compositor.start()
        else:
            self.display.start(window_manager)
        self.bus.start()
        self.tray.watcher = self.tray.start_watcher() if tray else None
        if webapp:
            self.webapp.start()
        else:
            self.webapp.make_certificate()
        shown = self.compositor.wayland_display or self.display.name
        self.note(f"display {shown}, bus{' and web app' if webapp else ''} up")
        return self

    def program_env(self, extra=None):
        env = self.base_env()
        env["PATH"] = FAKE_BIN + os.pathsep + env["PATH"]
        env["QUARN_TEST_CA_FILE"] = self.webapp.cert
        env["FAKE_OPENER_LOG"] = self.opener_log
        if self.compositor.wayland_display:
            env["GDK_BACKEND"] = "wayland"
            env["WAYLAND_DISPLAY"] = self.compositor.wayland_display
        else:
            env["GDK_BACKEND"] = "x11"
        env["NO_AT_BRIDGE"] = "1"
        env.update(extra or {})
        return {k: v for k, v in env.items() if v is not None}

    def launch(self, args=(), env=None, name="program", program=None):
        """Starts the program as a user does: its path, the arguments, the session's environment."""
        program = program or self.program
        self.note(f"launch {name} {list(args)}")
        return self.spawn(name, [program] + list(args), env=self.program_env(env))

    # The program's files.

    def config_dir(self):
        return os.path.join(self.config_home, APP_IDENTIFIER)

    def data_dir(self):
        return os.path.join(self.data_home, APP_IDENTIFIER)

    def add_connection(self, workspace, steering):
        """A connection directory for workspace under the fixture origin's local execution root,
        with steering as the fake runner's fake-runner.json; its path."""
        directory = os.path.join(self.data_dir(), "local-execution", "https___localhost", workspace)
        os.makedirs(directory)
        for name, value in (("connection.json", {"workspaceId": workspace}), ("fake-runner.json", steering)):
            with open(os.path.join(directory, name), "w", encoding="utf-8") as f:
                json.dump(value, f)
        return directory

    def opener_calls(self):
        """The fake opener's invocations, each a list of its arguments."""
        if not os.path.exists(self.opener_log):
            return []
        with open(self.opener_log, encoding="utf-8", errors="replace") as f:
            lines = f.read().split("\n")
        calls = []
        for line in lines:
            if line == "--":
                calls.append([])
            elif calls and line:
                calls[-1].append(line)
        return calls


def run_cases(cases, argv=None):
    """Entry of a case script: <script> <case> [--program PATH]. Exit 0 passed, 1 failed,
    77 skipped."""
    argv = list(sys.argv[1:] if argv is None else argv)
    program = None
    if "--program" in argv:
        at = argv.index("--program")
        program = argv[at + 1]
        del argv[at:at + 2]
    if len(argv) != 1 or argv[0] not in cases:
        print(f"usage: {sys.argv[0]} <case> --program PATH; cases: {', '.join(cases)}", file=sys.stderr)
        return 2
    name = argv[0]
    in_own_network()
    if program is None or not os.access(program, os.X_OK):
        print(f"SKIP {name}: no program to test ({program})")
        return SKIP
    with Session(name, program) as session:
        try:
            cases[name](session)
        except Skip as skipped:
            print(f"SKIP {name}: {skipped}")
            return SKIP
        except Failure as failure:
            print(f"FAIL {name}: {redact(str(failure), session.secrets)}")
            for process in [p for owner in [session] + session.peers() for p in owner.processes]:
                if process.name.startswith("program") or process.name == "webapp":
                    err = process.stderr()
                    if err:
                        print(f"--- {process.name} stderr (last 2000 bytes) ---\n{err[-2000:]}")
            return 1
    print(f"PASS {name}")
    return 0
