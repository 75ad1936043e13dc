#!/usr/bin/env python3
"""Idle CPU of the program's tray upkeep: the test build, idle for a measured span, with 10 and
with 100 connections whose daemons answer (each tray summary supervises them all) against the
same program with no connection, in one run.

    tray_idle_bench.py --program <quarn-staging-test> [--seconds 60]

Each run has a world of its own (X server, session bus with a tray watcher, the fixture web app
on https://localhost, fresh HOME and XDG directories). Once the tray shows its first summary the
program's own CPU time (user + system, /proc/<pid>/stat) is read at the start and the end of the
span; the runners it starts are outside programs and are not counted. The difference between the
runs with and without connections is printed as a share of one core, with its cost a connection
at 10 and at 100 and their ratio (1.0 is linear), and the most threads the program had during
the span (a thread per connection would show at 100). The goal is under 0.5 % at 10
connections; that share is the last line."""

import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
from quarn_e2e.network import in_own_network  # noqa: E402
from quarn_e2e.session import Session  # noqa: E402
from quarn_e2e.vocabulary import READY, Failure, wait_for  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
SIZES = (10, 100)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def threads(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


def runs(root, workspace):
    path = os.path.join(root, workspace, "fake-runner.log")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def answers(directory):
    path = os.path.join(directory, "fake-runner.control.log")
    if not os.path.exists(path):
        return 0
    with open(path, encoding="utf-8") as f:
        return sum(1 for line in f if line.strip())


def answered_twice(root, connections):
    short = sum(1 for d in os.listdir(root) if answers(os.path.join(root, d)) < 2)
    return short == 0, f"{short} of {connections} daemons answered fewer than two requests"


def one_run(program, seconds, connections):
    name = f"tray-idle-{connections}"
    with Session(name, program) as session:
        session.start()
        session.webapp.configure(calls=[READY])
        root = os.path.join(session.program.data_dir(), "local-execution", "https___localhost")
        for i in range(connections):
            workspace = f"5d0c9a4e-7b21-4f3a-9c1e-{i:012x}"
            directory = os.path.join(root, workspace)
            os.makedirs(directory)
            with open(os.path.join(directory, "connection.json"), "w", encoding="utf-8") as f:
                # Personal: no start-up sync to wait for (it runs once in 300 s, outside the span).
                json.dump({"workspaceId": workspace, "personalWorkspace": True}, f)
            with open(os.path.join(directory, "fake-runner.json"), "w", encoding="utf-8") as f:
                # Only a daemon answers, so supervision starts one for each connection.
                json.dump({"daemon": {"status": {"connected": True}},
                           "status": {"exitCode": 1, "stderr": "no daemon answers"}}, f)
        process = session.program.launch(program=session.program.with_runner() if connections else program)
        session.display.wait_mapped(process)
        want = "Local execution connected" if connections else "No local projects connected"
        # The first summary waits for two failing status runs of each connection before it starts
        # the daemon, and a busy machine starts node slowly.
        session.tray.item(lambda item: item["menu"][0]["label"] == want, timeout=60 + 3 * connections)
        daemons = [d for d in os.listdir(root) if any(r.get("subcommand") == "daemon" for r in runs(root, d))] \
            if connections else []
        if len(daemons) != connections:
            raise Failure(f"{len(daemons)} of {connections} connections have a daemon")
        # Two answers each: the cycles of the span find every daemon listening, none falls back
        # to a status run.
        if connections:
            wait_for("every daemon answering", lambda: answered_twice(root, connections), timeout=60 + connections)
        start_cpu, start = cpu_seconds(process.pid), time.monotonic()
        # The span measured, not a wait for an event; its threads are looked at on the way.
        most_threads = threads(process.pid)
        while time.monotonic() - start < seconds:
            time.sleep(min(0.5, max(0.0, seconds - (time.monotonic() - start))))
            most_threads = max(most_threads, threads(process.pid))
        used, span = cpu_seconds(process.pid) - start_cpu, time.monotonic() - start
        if not process.running():
            raise Failure(f"the program ended during the span with {process.popen.returncode}")
        return used, span, most_threads


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--seconds", type=float, default=60.0)
    args = parser.parse_args()
    in_own_network()
    try:
        none_cpu, none_span, none_threads = one_run(args.program, args.seconds, 0)
        busy = [(size,) + one_run(args.program, args.seconds, size) for size in SIZES]
    except Failure as failure:
        print(f"tray_idle_bench: {failure}", file=sys.stderr)
        return 1
    none_share = none_cpu / none_span
    print(f"no connection: {none_cpu:.2f} s CPU over {none_span:.0f} s ({100 * none_share:.3f} % of a core); "
          f"at most {none_threads} threads")
    upkeep = {}
    for size, cpu, span, most_threads in busy:
        upkeep[size] = cpu / span - none_share
        print(f"{size} connections: {cpu:.2f} s CPU over {span:.0f} s ({100 * cpu / span:.3f} % of a core); "
              f"upkeep {100 * upkeep[size]:.3f} %, {100 * upkeep[size] / size:.4f} % a connection; "
              f"at most {most_threads} threads")
    small, large = SIZES[0], SIZES[-1]
    if upkeep[small] > 0:
        print(f"growth a connection from {small} to {large} (1.0 is linear): "
              f"{(upkeep[large] / large) / (upkeep[small] / small):.2f}")
    print(f"tray upkeep share of one core ({small} connections minus none; goal under 0.5 %): "
          f"{100 * upkeep[small]:.3f} %")
    return 0


if __name__ == "__main__":
    sys.exit(main())
