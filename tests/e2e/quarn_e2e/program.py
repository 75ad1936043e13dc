"""The program under test, started as a user starts it, with the stand-ins for what lies outside
it (the opener, the terminal, the runner) on its PATH or beside it; and its files."""

import json
import os
import shutil

from .process import Peer
from .vocabulary import APP_IDENTIFIER, FIXTURES, check

FAKE_BIN = os.path.join(FIXTURES, "bin")
RUNNER_SCRIPT = os.path.join(FIXTURES, "runner", "main.js")


class Program(Peer):
    """path is the program launch() starts by default; opener_log, the fake opener's record."""

    def __init__(self, session, path):
        super().__init__(session)
        self.path = path
        self.opener_log = os.path.join(session.root, "opener.log")

    def fixture(self, *parts):
        """A fixture program of the build tree that built the program (tests/fixtures/...)."""
        return os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(self.path or "."))), "tests", "fixtures",
                            *parts)

    def install(self, path):
        """Copies the program to path as a package installs it: its library, which it opens
        from lib/quarn-staging/ beside its folder, goes there (as a link)."""
        built = os.path.dirname(os.path.abspath(self.path))
        library = f"lib{os.path.basename(self.path)}.so"
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy2(self.path, path)
        libraries = os.path.join(os.path.dirname(path), "..", "lib", "quarn-staging")
        os.makedirs(libraries, exist_ok=True)
        os.symlink(os.path.join(built, "..", "lib", "quarn-staging", library), os.path.join(libraries, library))
        return path

    def with_runner(self):
        """A copy of the program whose folder holds the fake runner, as an installed program holds
        its bundled one (the shell looks beside its own executable)."""
        node = shutil.which("node")
        check(node is not None, "no node on PATH for the fake runner")
        folder = os.path.join(self.session.root, "installed")
        runtime = os.path.join(folder, "local-runner")
        os.makedirs(runtime)
        program = self.install(os.path.join(folder, os.path.basename(self.path)))
        os.symlink(node, os.path.join(runtime, "node"))
        shutil.copyfile(RUNNER_SCRIPT, os.path.join(runtime, "main.js"))
        return program

    def env(self, extra=None):
        session = self.session
        env = session.base_env()
        env["PATH"] = FAKE_BIN + os.pathsep + env["PATH"]
        env["QUARN_TEST_CA_FILE"] = session.webapp.cert
        env["FAKE_OPENER_LOG"] = self.opener_log
        if session.compositor.wayland_display:
            env["GDK_BACKEND"] = "wayland"
            env["WAYLAND_DISPLAY"] = session.compositor.wayland_display
        else:
            env["GDK_BACKEND"] = "x11"
        env["NO_AT_BRIDGE"] = "1"
        env.update(extra or {})
        return {k: v for k, v in env.items() if v is not None}

    def launch(self, args=(), env=None, name="program", program=None):
        """Starts the program as a user does: its path, the arguments, the session's environment."""
        program = program or self.path
        self.session.note(f"launch {name} {list(args)}")
        return self.spawn(name, [program] + list(args), env=self.env(env))

    # The program's files.

    def config_dir(self):
        return os.path.join(self.session.config_home, APP_IDENTIFIER)

    def data_dir(self):
        return os.path.join(self.session.data_home, APP_IDENTIFIER)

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
