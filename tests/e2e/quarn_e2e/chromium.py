"""Chromium's app mode as the benchmarks run it beside the shell: its flags, its certificate
store, and its processes, some of which leave the process tree but not the session; and what
every benchmark's run does with any contestant: the wait for the page's load event, the memory
of the whole tree, the end."""

import os
import shutil
import signal
import subprocess
import time

from .vocabulary import Failure, descendants, memory_bytes, process_stats, wait_for

# As root Chromium needs --no-sandbox; on a closed network its own background connections are
# refused by the dozen and slow it down, so they are turned off. Nothing else is changed.
CHROMIUM_FLAGS = ["--no-sandbox", "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--disable-quic"]


def missing(chromium):
    """Why Chromium's app mode cannot run from the path chromium here, or None."""
    if not os.access(chromium, os.X_OK):
        return f"no Chromium at {chromium} (Debian's package chromium)"
    if shutil.which("certutil") is None:
        return "no certutil to make Chromium's certificate store (Debian's libnss3-tools)"
    return None


def app_command(chromium, profile, url, wayland=False):
    """Chromium's app mode on url with the profile folder profile."""
    return ([chromium] + CHROMIUM_FLAGS + (["--ozone-platform=wayland"] if wayland else [])
            + [f"--user-data-dir={profile}", f"--app={url}"])


def session_ids(sid):
    """Every process of session sid: Chromium's helpers that leave the tree stay in it."""
    return [pid for pid, _, fields in process_stats() if int(fields[3]) == sid]


def whole_tree(pid):
    """pid, every process below it and every one of its session (pid leads a session)."""
    return sorted(set(descendants(pid)) | set(session_ids(pid)))


def tree_memory(pid):
    """(PSS, private memory, processes) of whole_tree(pid)."""
    memory = [memory_bytes(p) for p in whole_tree(pid)]
    return sum(m[0] for m in memory), sum(m[1] for m in memory), len(memory)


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


def launch_until_loaded(session, name, command, cold, chromium):
    """Starts command in the session (fresh folders first when cold; Chromium trusting the fixture)
    and waits for the page's load event: (the process, ns from exec to the event)."""
    if cold:
        session.fresh_folders()
    if chromium and not os.path.isdir(os.path.join(session.home, ".pki", "nssdb")):
        trust_in_nss(session, session.home)
    marker = session.webapp.last_seq()
    started = time.monotonic_ns()
    process = session.spawn(name, command, env=session.program.env())
    loaded = wait_loaded(session, process, marker, f"{name}: the page's load event")
    return process, int(loaded["tNs"]) - started


def wait_loaded(session, process, marker, what, path=None):
    """The first load event reported after the sequence number marker (of a page whose address
    holds path, when given), while process runs."""
    def probe():
        if not process.running():
            raise Failure(f"{what}: the program ended with {process.popen.returncode}: {process.stderr()[-800:]!r}")
        hits = [r for r in session.webapp.reports("loaded")
                if r["seq"] > marker and (path is None or path in (r.get("href") or ""))]
        return (True, hits[0]) if hits else (False, f"reports: {session.webapp.reports()[-5:]}")
    return wait_for(what, probe, timeout=60, interval=0.01)


def end_run(session, process):
    """Stops a run's process with whatever of its session outlived it."""
    process.stop()
    end_session(process.pid)
    session.processes.remove(process)
