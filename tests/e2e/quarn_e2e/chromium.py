"""Chromium's app mode as the benchmarks run it beside the shell: its flags, its certificate
store, and its processes, some of which leave the process tree but not the session."""

import os
import signal
import subprocess

from .vocabulary import Failure, descendants, process_stats

# As root Chromium needs --no-sandbox; on a closed network its own background connections are
# refused by the dozen and slow it down, so they are turned off. Nothing else is changed.
CHROMIUM_FLAGS = ["--no-sandbox", "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--disable-quic"]


def session_ids(sid):
    """Every process of session sid: Chromium's helpers that leave the tree stay in it."""
    return [pid for pid, _, fields in process_stats() if int(fields[3]) == sid]


def whole_tree(pid):
    """pid, every process below it and every one of its session (pid leads a session)."""
    return sorted(set(descendants(pid)) | set(session_ids(pid)))


def end_session(sid):
    """Whatever of session sid left the process group, and so outlived its stop()."""
    for pid in session_ids(sid):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def trust_in_nss(session, home):
    """An NSS database in home that trusts the fixture's certificate, as Chromium reads it."""
    db = os.path.join(home, ".pki", "nssdb")
    os.makedirs(db, exist_ok=True)
    env = session.base_env()
    for argv in (["certutil", "-d", f"sql:{db}", "-N", "--empty-password"],
                 ["certutil", "-d", f"sql:{db}", "-A", "-n", "quarn-fixture", "-t", "C,,", "-i", session.webapp.cert]):
        done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            raise Failure(f"{' '.join(argv[:2])} failed: {done.stdout.decode(errors='replace')}")
