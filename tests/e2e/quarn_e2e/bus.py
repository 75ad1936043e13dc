"""The private session bus of a session, and the desktop's services on it: the notification
service and the tray host."""

import ast
import json
import os
import subprocess

from .process import Peer
from .vocabulary import Failure, Skip, check, read_line, wait_for


class Bus(Peer):
    """A dbus-daemon of the session's own; address is its address once it runs."""

    def __init__(self, session):
        super().__init__(session)
        self.address = None

    def start(self):
        read_fd, write_fd = os.pipe()
        self.spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                            f"--address=unix:path={os.path.join(self.session.runtime_dir, 'bus')}",
                            f"--print-address={write_fd}"], pass_fds=(write_fd,))
        os.close(write_fd)
        with os.fdopen(read_fd, "rb") as f:
            self.address = read_line(f, 30, "the session bus address").strip()


class Notifications(Peer):
    """What the desktop shows notifications with: a stand-in that records them."""

    def start(self):
        """The stand-in notification service (tests/fixtures/notifications, its path in
        QUARN_NOTIFICATION_SERVICE) on the session bus."""
        program = os.environ.get("QUARN_NOTIFICATION_SERVICE")
        if not program or not os.access(program, os.X_OK):
            raise Skip(f"no notification service to test with ({program})")
        service = self.spawn("notifications", [program], stdout_pipe=True)
        line = read_line(service.popen.stdout, 30, "the notification service")
        check(line == "ready", f"the notification service said {line!r}; stderr: {service.stderr()!r}")
        return service

    def call(self, method, *args):
        """One call of the stand-in's control interface; its answer as Python values."""
        def literal(value):
            if isinstance(value, bool):
                return "true" if value else "false"
            if isinstance(value, int):
                return str(value)
            return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"
        done = subprocess.run(["gdbus", "call", "--session", "--dest", "quarn.test.Notifications",
                               "--object-path", "/quarn/test/Notifications",
                               "--method", f"quarn.test.NotificationControl.{method}"] + [literal(a) for a in args],
                              env=self.session.base_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        check(done.returncode == 0,
              f"{method} on the notification service failed: {done.stderr.decode(errors='replace')}")
        return ast.literal_eval(done.stdout.decode().strip())

    def calls(self):
        """Every Notify the stand-in service got, oldest first."""
        return json.loads(self.call("Calls")[0])


class Tray(Peer):
    """The desktop's tray: watcher is the tray host that Session.start started, if any."""

    def __init__(self, session):
        super().__init__(session)
        self.watcher = None

    def start_watcher(self, *options):
        """The desktop's tray host: a StatusNotifierWatcher of ours on the session bus that counts
        itself a host (options: "--no-host" for a watcher without one)."""
        watcher = self.spawn("tray-watcher", [self._program(), "serve"] + list(options))
        self.wait_lines(watcher, "ready")
        return watcher

    def start_host(self):
        """A tray host of its own that registers with the running watcher."""
        host = self.spawn("tray-host", [self._program(), "host"])
        self.wait_lines(host, "ready")
        return host

    def wait_lines(self, process, *wanted, timeout=30.0):
        """Waits until the output of a tray-watcher process holds lines starting with each of
        wanted, in this order, each after the one before."""
        def probe():
            if not process.running():
                raise Failure(f"{process.name} ended with {process.popen.returncode}; stderr: {process.stderr()!r}")
            lines = process.stdout().splitlines()
            at = 0
            for text in wanted:
                at = next((i + 1 for i in range(at, len(lines)) if lines[i].startswith(text)), None)
                if at is None:
                    return False, lines
            return True, lines
        wait_for(f"{process.name} to say {list(wanted)}", probe, timeout)

    def _program(self):
        path = os.environ.get("QUARN_TRAY_WATCHER") or self.session.program.fixture("tray", "tray-watcher")
        check(os.access(path, os.X_OK), f"no tray watcher at {path}")
        return path

    def _run(self, *args):
        return subprocess.run([self._program()] + list(args), env=self.session.base_env(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def item(self, until=lambda item: True, timeout=30.0):
        """The registered tray item and its menu, once until(item) holds."""
        def probe():
            done = self._run("item")
            if done.returncode != 0:
                return False, done.stderr.decode(errors="replace").strip()
            item = json.loads(done.stdout)
            return until(item), item
        return wait_for("the tray item", probe, timeout)

    def click(self, label):
        done = self._run("click", label)
        check(done.returncode == 0, f"clicking {label!r} in the tray: {done.stderr.decode(errors='replace')}")
        self.session.note(f"tray: clicked {label!r}")

    def quit(self, process, label="Quit Quarn Staging", timeout=60.0):
        """Quits as a user does from the tray's menu; the exit status."""
        self.item(lambda item: any(e["label"] == label and e["enabled"] for e in item["menu"]))
        self.click(label)
        return process.wait_exit(timeout)
