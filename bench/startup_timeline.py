#!/usr/bin/env python3
"""Start-up timeline: what the shell does between exec and its page's first request, next to the
bare WebKitGTK window on the same page.

    startup_timeline.py --program <quarn-staging-test> --floor <bare_webview> [--runs N] [--page desktop|cards]
                        [--keep DIR]

Each run (shell and floor taking turns, fresh HOME and XDG directories, the world of the start-up
benchmark) is traced by strace (only the system calls below stop the program, through seccomp),
while a bus monitor and an X client watching the root window stamp the bus calls and the first
mapped window. The fixture's arrival times give the page's first request, its script's first
report, the answered desktop_window_ready and the load event. Every time is in ms from the
program's exec; the table shows the median of the runs. A second set of runs without strace
shows what the tracing itself costs. --keep DIR keeps the last traced run's strace file of each.
It measures; it has no goal and no ratio."""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
from quarn_e2e.chromium import wait_loaded  # noqa: E402
from quarn_e2e.network import in_own_network  # noqa: E402
from quarn_e2e.session import Session  # noqa: E402
from quarn_e2e.vocabulary import ORIGIN, READY, Failure  # noqa: E402

SETTLE_SECONDS = 1.0
SYSCALLS = "execve,openat,connect,clone,clone3,exit,prctl,statx,newfstatat"
LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(.*)$")
CLONED = re.compile(r"^clone3?\((.*)\)\s+=\s+(\d+)")

# What each system call line stands for: (event, test on the call's text). The first line that
# matches gives the event's time, unless the event is marked "last".
FIRST, LAST = "first", "last"
STRACE_EVENTS = [
    ("program library opened", FIRST, lambda c: c.startswith("openat(") and "/lib/quarn-staging/lib" in c),
    ("WebKitGTK library opened", FIRST, lambda c: c.startswith("openat(") and "libwebkit2gtk-4.1.so" in c),
    ("context thread named", FIRST, lambda c: c.startswith("prctl(PR_SET_NAME") and "app-context" in c),
    ("network process exec", FIRST, lambda c: c.startswith("execve(") and "WebKitNetworkProcess" in c),
    ("web process exec", FIRST, lambda c: c.startswith("execve(") and "WebKitWebProcess" in c),
    ("tray library opened", FIRST, lambda c: c.startswith("openat(") and "appindicator3.so" in c),
    ("tray icon file written", FIRST, lambda c: c.startswith("openat(") and "tray-icon.png" in c and "O_CREAT" in c),
    ("runner resources looked up", FIRST, lambda c: "/local-runner/" in c and ("stat" in c[:12])),
    ("connection folders read", FIRST, lambda c: "local-execution" in c),
    ("desktop entry written", FIRST, lambda c: c.startswith("openat(") and "/applications/" in c and ".desktop" in c
     and "O_CREAT" in c),
    ("update-desktop-database exec", FIRST, lambda c: c.startswith("execve(") and "update-desktop-database" in c),
    ("xdg-mime exec", FIRST, lambda c: c.startswith("execve(") and "/xdg-mime" in c),
    ("update check connects", FIRST, None),  # an inet connect of the program's own process, below
]


def stamp_lines(command, env, into, what):
    """Runs command, appending (monotonic ns, line) for every line it prints."""
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL, start_new_session=True)

    def read():
        for raw in process.stdout:
            into.append((time.monotonic_ns(), raw.decode(errors="replace").rstrip("\n"), what))
    threading.Thread(target=read, daemon=True).start()
    return process


def parse_strace(path, offset_ns):
    """(events: name -> monotonic ns, the program's pid) from an strace -f -ttt file."""
    events, exits, tgid, parent, pending = {}, {}, {}, {}, {}
    top = None
    spawned = {}  # pid of a child program -> its command's name
    with open(path, errors="replace") as f:
        for raw in f:
            m = LINE.match(raw)
            if not m:
                continue
            pid, t, call = int(m.group(1)), m.group(2), m.group(3)
            ns = int(t.replace(".", "")) * 1000 - offset_ns  # microseconds, realtime -> monotonic
            if top is None and call.startswith("execve("):
                top = pid
                tgid[pid] = pid
                events["exec"] = ns
                continue
            if top is None:
                continue
            if call.startswith("clone") and call.endswith("<unfinished ...>"):
                pending[pid] = call
                continue
            if call.startswith("<... clone") and pid in pending:
                call = pending.pop(pid).replace("<unfinished ...>", "") + ")" + call.split(")", 1)[-1]
            c = CLONED.match(call)
            if c:
                child = int(c.group(2))
                tgid[child] = tgid.get(pid, pid) if "CLONE_THREAD" in c.group(1) else child
                if "CLONE_THREAD" not in c.group(1):
                    parent[child] = tgid.get(pid, pid)
                continue
            if call.startswith("+++ exited"):
                exits[pid] = ns
                continue
            if call.startswith("execve(") and pid not in spawned and pid != top:
                spawned[pid] = call.split('"')[1].rsplit("/", 1)[-1]
            for name, which, test in STRACE_EVENTS:
                if test is None or not test(call):
                    continue
                if which == FIRST and name in events:
                    continue
                events[name] = ns
            if (call.startswith("connect(") and "htons(443)" in call and "network process connects" not in events
                    and spawned.get(tgid.get(pid)) == "WebKitNetworkProcess"):
                events["network process connects"] = ns
            if (tgid.get(pid) == top and call.startswith("connect(") and ("AF_INET" in call)
                    and "update check connects" not in events):
                events["update check connects"] = ns
            if tgid.get(pid) == top and call.startswith("exit(") and "context thread named" in events \
                    and "context thread ended" not in events and pid != top:
                # The first thread of ours to end after the context thread was named is that thread.
                events["context thread ended"] = ns
    def below(pid, root):
        while pid in parent:
            if pid == root:
                return True
            pid = parent[pid]
        return pid == root
    for root, name in spawned.items():
        if name in ("update-desktop-database", "xdg-mime"):
            # The program and everything it started has ended.
            ends = [ns for pid, ns in exits.items() if below(pid, root)]
            if ends:
                events[f"{name} ended"] = max(ends)
    return events


def one_run(session, kind, argv, traced, marks, keep=None):
    session.fresh_folders()
    marker = session.webapp.last_seq()
    trace = os.path.join(session.root, f"{kind}.strace")
    command = argv
    if traced:
        command = ["strace", "-f", "-ttt", "-q", "--seccomp-bpf", "-e", f"trace={SYSCALLS}", "-e", "signal=none",
                   "-s", "200", "-o", trace, "--"] + argv
    marks_start = len(marks)
    offset_ns = time.time_ns() - time.monotonic_ns()
    started = time.monotonic_ns()
    process = session.spawn(f"{kind}-{'traced' if traced else 'plain'}", command, env=session.program.env())
    wait_loaded(session, process, marker, f"{kind}: the page's load event")
    time.sleep(SETTLE_SECONDS)
    process.stop()
    session.processes.remove(process)

    events = parse_strace(trace, offset_ns) if traced else {}
    if traced and keep:
        os.makedirs(keep, exist_ok=True)
        shutil.copy(trace, os.path.join(keep, f"{kind}.strace"))
    exec_ns = events.get("exec", started)
    requests = [r for r in session.webapp.requests() if r["seq"] > marker]
    reports = [r for r in session.webapp.reports() if r["seq"] > marker]
    firsts = {
        "first request (/desktop)": next((r for r in requests if r["path"] == "/desktop"), None),
        "page script's first report": next((r for r in reports if r["kind"] == "hello"), None),
        "desktop_window_ready answered": next((r for r in reports if r["kind"] == "answer"), None),
        "load event": next((r for r in reports if r["kind"] == "loaded"), None),
    }
    for name, hit in firsts.items():
        if hit:
            events[name] = int(hit["tNs"])
    for ns, line, what in marks[marks_start:]:
        if ns < started:
            continue
        if what == "x" and line.startswith("MapNotify") and "first window mapped" not in events:
            events["first window mapped"] = ns
        if what == "bus":
            # A method call in the monitor's profile: "mc", the wall clock's seconds.microseconds,
            # serial, sender, destination, path, interface, member.
            fields = line.split()
            for member, name in (("RequestName", "bus name requested"),
                                 ("RegisterStatusNotifierItem", "tray item registered")):
                if len(fields) >= 8 and fields[0] == "mc" and fields[-1] == member and name not in events:
                    try:
                        events[name] = int(float(fields[1]) * 1e9) - offset_ns
                    except ValueError:
                        events[name] = ns
    return {name: (ns - exec_ns) / 1e6 for name, ns in events.items() if name != "exec"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--page", choices=("desktop", "cards"), default="desktop",
                        help="the fixture's desktop page, or its list of 60 cards and a script")
    parser.add_argument("--keep", help="a folder that keeps the last traced run's strace file of each")
    options = parser.parse_args()
    if shutil.which("strace") is None:
        print("startup_timeline: skipped: no strace (Debian's strace)")
        return 0
    in_own_network()

    with Session("startup-timeline", options.program) as session:
        session.start()
        session.webapp.configure(calls=[READY], page=options.page)
        marks = []
        env = session.base_env()
        watchers = [
            stamp_lines(["stdbuf", "-oL", "xev", "-root", "-event", "substructure"], env, marks, "x"),
            stamp_lines(["dbus-monitor", "--session", "--profile"], env, marks, "bus"),
        ]
        time.sleep(0.5)
        commands = {"shell": [options.program], "bare": [options.floor, ORIGIN + "/desktop"]}
        runs = {(kind, traced): [] for kind in commands for traced in (True, False)}
        try:
            for kind in commands:  # not counted: the files come into the page cache
                one_run(session, kind, commands[kind], True, marks)
            for n in range(options.runs):
                for traced in (True, False):
                    order = ("shell", "bare") if n % 2 == 0 else ("bare", "shell")
                    for kind in order:
                        runs[(kind, traced)].append(one_run(session, kind, commands[kind], traced, marks, options.keep))
        except Failure as failure:
            print(f"startup_timeline: {failure}", file=sys.stderr)
            return 1
        finally:
            for watcher in watchers:
                watcher.kill()

    def median(kind, traced, name):
        values = [r[name] for r in runs[(kind, traced)] if name in r]
        return statistics.median(values) if values else None

    names = set()
    for rows in runs.values():
        for r in rows:
            names.update(r)
    order = sorted(names, key=lambda name: median("shell", True, name) or median("bare", True, name) or 1e9)

    def cell(value):
        return "-" if value is None else f"{value:.0f}"
    print(f"page /{options.page}; medians of {options.runs} runs, ms from exec")
    print("| event | shell (strace) | bare (strace) | shell | bare |")
    print("|---|---|---|---|---|")
    for name in order:
        print(f"| {name} | {cell(median('shell', True, name))} | {cell(median('bare', True, name))} | "
              f"{cell(median('shell', False, name))} | {cell(median('bare', False, name))} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
