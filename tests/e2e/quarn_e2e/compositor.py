"""A headless Wayland compositor (sway) of a session, and what it says of the program's windows."""

import json
import os
import shutil
import subprocess
import tempfile

from .network import outside_ids
from .process import Peer
from .vocabulary import WINDOW_TITLE, Failure, Skip, check, wait_for

# sway refuses to run as root: as root the compositor runs as this user.
COMPOSITOR_USER = "nobody"
SWAY_CONFIG = """xwayland disable
focus_on_window_activation focus
output * resolution 1920x1080
"""


class Compositor(Peer):
    """wayland_display is its socket, an absolute path, once it runs; swaymsg talks to swaysock."""

    def __init__(self, session):
        super().__init__(session)
        self.wayland_display = None
        self.swaysock = None
        self.folder = None

    def close(self):
        super().close()
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)

    def start(self):
        """A headless sway (software rendering, no input devices, no Xwayland) that grants
        activation requests with a valid token. sway refuses root: as the machine's root it runs
        as COMPOSITOR_USER in a folder of that user's, as root of a user namespace as the
        namespace's own user in a namespace of its own; the program, still root, talks to its
        socket by path."""
        if shutil.which("sway") is None or shutil.which("swaymsg") is None:
            raise Skip("no sway to run a Wayland compositor with (Debian's package sway)")
        folder = tempfile.mkdtemp(prefix="quarn-e2e-sway-")
        self.folder = folder
        config = os.path.join(folder, "config")
        with open(config, "w", encoding="utf-8") as f:
            f.write(SWAY_CONFIG)
        prefix = []
        outside = outside_ids()
        if outside is not None:
            # Root only in the user namespace of in_own_network, which maps no other user: the
            # compositor is that user again, in a namespace of its own under this one.
            prefix = ["unshare", "--user", f"--map-user={outside[0]}", f"--map-group={outside[1]}", "--"]
        elif os.geteuid() == 0:
            import pwd
            user = pwd.getpwnam(COMPOSITOR_USER)
            for path in (folder, config):
                os.chown(path, user.pw_uid, user.pw_gid)
            prefix = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups", "--"]
        os.chmod(folder, 0o700)
        self.swaysock = os.path.join(folder, "ipc.sock")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "XDG_RUNTIME_DIR": folder,
               "SWAYSOCK": self.swaysock, "WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman",
               "WLR_LIBINPUT_NO_DEVICES": "1", "LANG": "C.UTF-8"}
        sway = self.spawn("sway", prefix + ["sway", "--config", config], env=env)

        def probe():
            if not sway.running():
                raise Failure(f"sway ended with {sway.popen.returncode}: {sway.stderr()[-800:]!r}")
            sockets = [n for n in os.listdir(folder) if n.startswith("wayland-") and not n.endswith(".lock")]
            if not sockets or not os.path.exists(self.swaysock):
                return False, f"in {folder}: {os.listdir(folder)}"
            return self._swaymsg(["-t", "get_version"]).returncode == 0, "swaymsg does not answer yet"
        wait_for("the compositor", probe, 30)
        socket = [n for n in os.listdir(folder) if n.startswith("wayland-") and not n.endswith(".lock")][0]
        self.wayland_display = os.path.join(folder, socket)

    def _swaymsg(self, args):
        return subprocess.run(["swaymsg", "-s", self.swaysock] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30)

    def sway(self, *args):
        """One swaymsg command (or "-t", type); its answer as Python values."""
        done = self._swaymsg(args)
        check(done.returncode == 0, f"swaymsg {' '.join(args)} failed: {done.stdout.decode(errors='replace')}"
              f"{done.stderr.decode(errors='replace')}")
        self.session.note(f"swaymsg {' '.join(args)}")
        return json.loads(done.stdout or b"null")

    def views(self, process=None):
        """The compositor's toplevel windows (of process), as get_tree describes them."""
        done = self._swaymsg(["-t", "get_tree"])
        check(done.returncode == 0, f"swaymsg -t get_tree failed: {done.stderr.decode(errors='replace')}")
        found = []

        def walk(node):
            if node.get("type") in ("con", "floating_con") and node.get("pid"):
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(json.loads(done.stdout))
        return [v for v in found if process is None or v["pid"] == process.pid]

    def view(self, process, until, what, view_id=None, timeout=30.0):
        """process's view with the compositor's id view_id (else the one with the main window's
        title), once until(view) holds."""
        def probe():
            if not process.running():
                raise Failure(f"{process.name} ended with {process.popen.returncode}; "
                              f"stderr: {process.stderr()[-800:]!r}")
            views = self.views(process)
            mine = [v for v in views if (v["id"] == view_id if view_id is not None else v.get("name") == WINDOW_TITLE)]
            if mine and until(mine[0]):
                return True, mine[0]
            return False, [{k: v.get(k) for k in ("id", "name", "focused", "visible", "urgent", "rect", "geometry")}
                           for v in views]
        return wait_for(what, probe, timeout)

    def _window_helper(self, *args):
        """The activation-token client's one line of output (see tests/fixtures/wayland)."""
        path = os.environ.get("QUARN_ACTIVATION_TOKEN") or self.session.program.fixture("wayland", "activation-token")
        if not os.access(path, os.X_OK):
            raise Skip(f"no activation-token client at {path}")
        env = dict(self.session.base_env(), WAYLAND_DISPLAY=self.wayland_display)
        done = subprocess.run([path] + list(args), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        check(done.returncode == 0, f"activation-token {' '.join(args)} failed: {done.stderr.decode(errors='replace')}")
        return done.stdout.decode().strip()

    def activation_token(self):
        """A token from the compositor, as a launcher asks for one before it starts a program."""
        token = self._window_helper()
        check(bool(token), "the compositor gave an empty token")
        return token

    def tiled_window_states(self, version):
        """The states ("maximized", "tiled_left", "activated", ...) the compositor gives a tiled
        window of that version of the window protocol (xdg_wm_base)."""
        return self._window_helper("--states", str(version)).split()
