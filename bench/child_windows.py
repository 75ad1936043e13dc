#!/usr/bin/env python3
"""Memory of more windows: the shell's child windows against Chromium's app mode opening the same
pages in more windows of its running browser.

    child_windows.py --program <quarn-staging-test> [--chromium PATH] [--rounds N] [--children N]

Each round, shell and Chromium taking turns, fresh HOME and profile: the main window on the
fixture's desktop page, then one window after another on a task page (/w<i>/home, which polls
for nothing): in the shell through open_child_window from the main page, in Chromium by a second
`chromium --app=URL` on the same profile, which hands the URL to the running browser. After each
window's load event and one second: the PSS of the whole process tree and its number of
processes. Printed: the medians for 1 to N+1 windows and what each more window added. It
measures; it has no goal."""

import argparse
import os
import shutil
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
from quarn_e2e.chromium import app_command, end_run, missing, tree_memory, trust_in_nss, wait_loaded  # noqa: E402
from quarn_e2e.network import in_own_network  # noqa: E402
from quarn_e2e.session import Session  # noqa: E402
from quarn_e2e.vocabulary import ORIGIN, READY, Failure  # noqa: E402

SETTLE_SECONDS = 1.0
MB = 1024 * 1024


def pss_and_processes(process):
    pss, _, processes = tree_memory(process.pid)
    return pss, processes


def one_round(session, kind, command, children):
    session.fresh_folders()
    if kind == "chromium":
        trust_in_nss(session, session.home)
    marker = session.webapp.last_seq()
    process = session.spawn(kind, command(ORIGIN + "/desktop"), env=session.program.env())
    wait_loaded(session, process, marker, f"{kind}: the main window's load event", path="/desktop")
    time.sleep(SETTLE_SECONDS)
    out = [pss_and_processes(process)]
    for i in range(1, children + 1):
        path = f"/w{i}/home?poll=0"
        marker = session.webapp.last_seq()
        second = None
        if kind == "chromium":
            second = session.spawn(f"{kind}-window-{i}", command(ORIGIN + path), env=session.program.env())
        else:
            session.webapp.queue_command("open_child_window", {"path": path})
        wait_loaded(session, process, marker, f"{kind}: window {i + 1}'s load event", path=f"/w{i}/home")
        time.sleep(SETTLE_SECONDS)
        out.append(pss_and_processes(process))
        if second:
            second.stop()
            session.processes.remove(second)
    end_run(session, process)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--children", type=int, default=3)
    options = parser.parse_args()
    if reason := missing(options.chromium):
        print(f"child_windows: skipped: {reason}")
        return 0
    in_own_network()

    with Session("child-windows", options.program) as session:
        session.start()
        session.webapp.configure(calls=[READY])
        profile = os.path.join(session.home, "chromium-profile")
        commands = {
            "shell": lambda url: [options.program],
            "chromium": lambda url: app_command(options.chromium, profile, url),
        }
        runs = {kind: [] for kind in commands}
        try:
            for n in range(options.rounds):
                for kind in (list(commands) if n % 2 == 0 else list(commands)[::-1]):
                    runs[kind].append(one_round(session, kind, commands[kind], options.children))
        except Failure as failure:
            print(f"child_windows: {failure}", file=sys.stderr)
            return 1

    print(f"{options.rounds} rounds; ended {time.strftime('%H:%M')}, load average "
          f"{open('/proc/loadavg').read().split()[0]}")
    for kind, rows in runs.items():
        totals = [f"{statistics.median(r[i][0] for r in rows) / MB:.1f} MB in "
                  f"{statistics.median(r[i][1] for r in rows):.0f} processes" for i in range(options.children + 1)]
        added = [statistics.median((r[i][0] - r[i - 1][0]) / MB for r in rows) for i in range(1, options.children + 1)]
        print(f"{kind}: 1 to {options.children + 1} windows: {'; '.join(totals)}")
        print(f"{kind}: each more window added (median) {', '.join(f'{a:.1f}' for a in added)} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
