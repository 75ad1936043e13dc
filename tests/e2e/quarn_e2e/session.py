"""The world one end-to-end case or benchmark runs in: its own HOME and XDG folders, and its
peers, each starting and ending its own processes: an X server with a window manager (or a
headless Wayland compositor), a private session bus with the notification service and the tray
host on it, the fixture web application on https://localhost, and the program under test,
started as a user starts it. run_cases is the entry of a case script."""

import os
import shutil
import sys
import tempfile
import time

from .bus import Bus, Notifications, Tray
from .compositor import Compositor
from .display import Display
from .network import in_own_network
from .process import Peer
from .program import Program
from .vocabulary import SKIP, Failure, Skip, redact
from .webapp import WebApp


class Session(Peer):
    """One test's world. Use as a context manager; everything it started ends with it."""

    def __init__(self, name, program=None):
        self.name = name
        self.root = tempfile.mkdtemp(prefix=f"quarn-e2e-{name}-")
        self.home = os.path.join(self.root, "home")
        self.config_home = os.path.join(self.root, "config")
        self.data_home = os.path.join(self.root, "data")
        self.cache_home = os.path.join(self.root, "cache")
        self.runtime_dir = os.path.join(self.root, "runtime")
        self.fresh_folders()
        os.makedirs(self.runtime_dir, mode=0o700)
        self.secrets = set()
        super().__init__(self)  # the processes a case starts itself
        self.display = Display(self)
        self.compositor = Compositor(self)
        self.bus = Bus(self)
        self.notifications = Notifications(self)
        self.tray = Tray(self)
        self.webapp = WebApp(self)
        self.program = Program(self, program)
        self._t0 = time.monotonic()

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
        return [self.display, self.compositor, self.bus, self.notifications, self.tray, self.webapp, self.program]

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

    def fresh_folders(self):
        """HOME and the XDG folders empty again, as on a machine where the program never ran."""
        for d in (self.home, self.config_home, self.data_home, self.cache_home):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)

    def start(self, window_manager=True, tray=True, webapp=True, wayland=False):
        """tray: whether the desktop has a tray host (the watcher then is self.tray.watcher);
        webapp: whether the web app is up (else only its certificate is made); wayland: a
        headless Wayland compositor in place of the X server."""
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


def run_cases(cases, argv=None):
    """Entry of a case script: <script> <case> [--program PATH]. Exit 0 passed, 1 failed,
    77 skipped. <script> --list prints the names of its cases, one a line."""
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv == ["--list"]:
        print("\n".join(cases))
        return 0
    program = None
    if "--program" in argv:
        at = argv.index("--program")
        program = argv[at + 1]
        del argv[at:at + 2]
    if len(argv) != 1 or argv[0] not in cases:
        print(f"usage: {sys.argv[0]} <case> --program PATH | --list; cases: {', '.join(cases)}", file=sys.stderr)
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
