"""The children of a session, and the peers of its world that start and end them."""

import os
import signal
import subprocess
import time

from .vocabulary import redact, wait_for


class Process:
    """A child of the session, in a process group of its own, its output kept in files."""

    def __init__(self, session, name, argv, env, capture=True, stdout_pipe=False, pass_fds=()):
        self.name = name
        self.argv = argv
        self.out_path = os.path.join(session.root, f"{name}.out")
        self.err_path = os.path.join(session.root, f"{name}.err")
        out = subprocess.PIPE if stdout_pipe else open(self.out_path, "wb") if capture else subprocess.DEVNULL
        err = open(self.err_path, "wb") if capture else subprocess.DEVNULL
        self.started = time.monotonic_ns()
        self.popen = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                      start_new_session=True, pass_fds=pass_fds, cwd=session.home)
        for f in (out, err):
            if hasattr(f, "close"):
                f.close()
        self.pid = self.popen.pid
        self._secrets = session.secrets

    def running(self):
        return self.popen.poll() is None

    def wait_exit(self, timeout=30.0, while_waiting=None):
        """The exit status (negative: the signal); while_waiting() runs between polls."""
        def probe():
            if while_waiting is not None and self.popen.poll() is None:
                while_waiting()
            code = self.popen.poll()
            return code is not None, f"{self.name} still running; stderr: {self.stderr()[-600:]!r}"
        wait_for(f"{self.name} to end", probe, timeout)
        return self.popen.returncode

    def stdout(self):
        return self._read(self.out_path)

    def stderr(self):
        return self._read(self.err_path)

    def raw_output(self):
        """Both streams unredacted, for checks that a secret never reached them."""
        text = ""
        for path in (self.out_path, self.err_path):
            if os.path.exists(path):
                with open(path, "rb") as f:
                    text += f.read().decode("utf-8", "replace")
        return text

    def _read(self, path):
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return redact(f.read().decode("utf-8", "replace"), self._secrets)

    def stop(self):
        if self.popen.poll() is None:
            try:
                os.killpg(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.popen.wait(5)
            except subprocess.TimeoutExpired:
                pass
        # WebKit's helpers live in the group too; they go with it.
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            self.popen.wait(5)
        except subprocess.TimeoutExpired:
            pass


class Peer:
    """A part of a session's world: the processes it starts are its own and end with it, the
    last started first. session gives the folders, the environment and the notes."""

    def __init__(self, session):
        self.session = session
        self.processes = []

    def spawn(self, name, argv, env=None, **kwargs):
        process = Process(self.session, name, argv, env if env is not None else self.session.base_env(), **kwargs)
        self.processes.append(process)
        return process

    def close(self):
        for process in reversed(self.processes):
            process.stop()
        self.processes.clear()
