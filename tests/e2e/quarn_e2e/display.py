"""The X server of a session, with a window manager, and what it says of the program's windows;
input as a user gives it."""

import os
import re
import subprocess

from .process import Peer
from .vocabulary import WINDOW_TITLE, Failure, check, read_line, wait_for

ERROR_PAGE_COLOUR = "#f6f7f9"  # the background of the shell's error page


class Window:
    def __init__(self, wid, name, viewable, x, y, width, height):
        self.id, self.name, self.viewable = wid, name, viewable
        self.x, self.y, self.width, self.height = x, y, width, height

    def __repr__(self):
        state = "viewable" if self.viewable else "unmapped"
        return f"<{self.id} {self.name!r} {state} {self.width}x{self.height}+{self.x}+{self.y}>"


class Display(Peer):
    """Xvfb, by default with openbox as the window manager; name is its DISPLAY once it runs."""

    def __init__(self, session):
        super().__init__(session)
        self.name = None

    def start(self, window_manager=True):
        read_fd, write_fd = os.pipe()
        self.spawn("xvfb", ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24",
                            "-nolisten", "tcp", "-noreset"], pass_fds=(write_fd,))
        os.close(write_fd)
        with os.fdopen(read_fd, "rb") as f:
            number = read_line(f, 30, "Xvfb's display number")
        self.name = f":{number.strip()}"
        if window_manager:
            self.spawn("openbox", ["openbox", "--sm-disable"])
            wait_for("the window manager", lambda: (
                "window id" in self.query(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]),
                "no _NET_SUPPORTING_WM_CHECK on the root window"), 30)

    def query(self, argv):
        done = subprocess.run(argv, env=self.session.base_env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return done.stdout.decode("utf-8", "replace")

    def windows_of(self, process):
        """Every X window that names process as its owner, with its state."""
        ids = self.query(["xdotool", "search", "--pid", str(process.pid)]).split()
        out = []
        for wid in ids:
            info = self.query(["xwininfo", "-id", wid])
            if not info or "Absolute upper-left X" not in info:
                continue  # gone meanwhile, or its answer cut short as it went
            name = re.search(r'Window id: \S+ (?:"(.*)"|\(has no name\))', info)
            field = lambda label: int(re.search(label + r":\s+(-?\d+)", info).group(1))
            out.append(Window(wid, name.group(1) if name and name.group(1) is not None else None,
                              "IsViewable" in info, field("Absolute upper-left X"),
                              field("Absolute upper-left Y"), field("Width"), field("Height")))
        return out

    def main_windows(self, process):
        return [w for w in self.windows_of(process) if w.name == WINDOW_TITLE]

    def viewable_windows(self, process):
        return [w for w in self.windows_of(process) if w.viewable]

    def wait_mapped(self, process, timeout=30.0):
        def probe():
            if not process.running():
                raise Failure(f"{process.name} ended with {process.popen.returncode} before its window mapped; "
                              f"stderr: {process.stderr()[-800:]!r}")
            mains = [w for w in self.main_windows(process) if w.viewable]
            return bool(mains), f"windows of {process.name}: {self.windows_of(process)}"
        wait_for("the main window to map", probe, timeout)
        window = [w for w in self.main_windows(process) if w.viewable][0]
        self.session.note(f"{process.name}: main window mapped {window}")
        return window

    def active_window(self):
        text = self.query(["xprop", "-root", "_NET_ACTIVE_WINDOW"])
        match = re.search(r"window id # (0x[0-9a-f]+)", text)
        return int(match.group(1), 16) if match else None

    def wait_focused(self, window, what="the main window to take the focus"):
        wait_for(what, lambda: (self.active_window() == int(window.id), self.active_window()))

    def window_state(self, wid):
        return self.query(["xprop", "-id", str(wid), "_NET_WM_STATE"])

    def xdotool(self, *args):
        done = subprocess.run(["xdotool"] + list(args), env=self.session.base_env(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check(done.returncode == 0, f"xdotool {' '.join(args)} failed: {done.stderr.decode(errors='replace')}")
        return done.stdout.decode()

    def close_window(self, window):
        """Asks the window manager to close window, as its title bar's close button does. A
        synthesized Alt+F4 is not used: under load one now and then never reached the window
        manager's binding, right after a window had been focused."""
        done = subprocess.run(["wmctrl", "-i", "-c", str(window.id)], env=self.session.base_env(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check(done.returncode == 0, f"wmctrl -c {window.id} failed: {done.stderr.decode(errors='replace')}")

    def pixel(self, window, x, y):
        """The colour at (x, y) of window as "#rrggbb", or None when it cannot be read."""
        # 8 bits a channel: a deeper answer spells each channel in four digits.
        done = subprocess.run(["import", "-window", window.id, "-crop", f"1x1+{x}+{y}", "+repage", "-depth", "8",
                               "txt:-"],
                              env=self.session.base_env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        match = re.search(r"#([0-9A-Fa-f]{6})", done.stdout.decode(errors="replace"))
        return "#" + match.group(1).lower() if match else None

    def wait_error_page(self, window):
        """Waits for the shell's own error page in window: it paints a background of its own, where
        the fixture's pages and the engine's leave theirs white."""
        x, y = window.width - 20, window.height - 20
        wait_for("the shell's error page", lambda: ((seen := self.pixel(window, x, y)) == ERROR_PAGE_COLOUR, seen))
        self.session.note("the error page shows")
