#!/usr/bin/env python3
"""Start-up benchmark: the shell against a bare WebKitGTK program on the same page.

    startup_bench.py --program <quarn-staging-test> --floor <bare_webview> [--rounds N] [--wayland]
                     [--page desktop|cards]

Both run in the same world (X server with a window manager, or with --wayland a headless sway;
session bus, the fixture web app on https://localhost (its desktop page, or with --page cards its
list of 60 cards and a script), fresh HOME and XDG directories for every run), taking turns. For
each run: the time from exec to the page's first desktop_window_ready (the fixture's arrival time of the
page's report that the call was answered), and the proportional set size (PSS, from
/proc/<pid>/smaps_rollup) of the program and every process below it (the WebKit processes) once
the page has loaded. Each round's program run is weighed against that round's floor run and the
median of the rounds' ratios is printed. Goals: start-up at most 1.15 times the floor; memory
at most 1.1 times the floor plus 10 MB. The start-up ratio is the last line."""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
from quarn_e2e.network import in_own_network  # noqa: E402
from quarn_e2e.session import Session  # noqa: E402
from quarn_e2e.vocabulary import ORIGIN, READY, Failure, descendants, memory_bytes, wait_for  # noqa: E402

SETTLE_SECONDS = 1.0  # after the load event, so late allocations of the page count
MB = 1024 * 1024


def one_run(session, argv, name):
    session.fresh_folders()
    marker = session.webapp.last_seq()
    started = time.monotonic_ns()
    process = session.spawn(name, argv, env=session.program.env())

    def report(kind, **match):
        def probe():
            if not process.running():
                raise Failure(f"{name} ended with {process.popen.returncode}: {process.stderr()[-800:]!r}")
            hits = [r for r in session.webapp.reports(kind) if r["seq"] > marker
                    and all(r.get(k) == v for k, v in match.items())]
            return (True, hits) if hits else (False, f"reports: {session.webapp.reports()[-5:]}")
        return wait_for(f"{name}: the page's {kind} report", probe, timeout=60, interval=0.01)[0]

    answer = report("answer", name=READY["name"])
    if answer.get("ok") is not True:
        raise Failure(f"{name}: {READY['name']} failed: {answer}")
    startup_ns = int(answer["tNs"]) - started
    report("loaded")
    time.sleep(SETTLE_SECONDS)
    pids = descendants(process.pid)
    memory = [memory_bytes(pid) for pid in pids]
    process.stop()
    session.processes.remove(process)
    return startup_ns, sum(m[0] for m in memory), sum(m[1] for m in memory), len(pids)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--wayland", action="store_true", help="under a headless Wayland compositor, not X11")
    parser.add_argument("--page", choices=("desktop", "cards"), default="desktop",
                        help="the fixture's desktop page, or its list of 60 cards and a script")
    options = parser.parse_args()
    in_own_network()

    with Session("startup-bench", options.program) as session:
        session.start(wayland=options.wayland)
        session.webapp.configure(calls=[READY], page=options.page)
        runs = {"program": [], "floor": []}
        commands = {"program": [options.program], "floor": [options.floor, ORIGIN + "/desktop"]}
        try:
            # One run each that is not counted: files of both programs come into the page cache.
            for kind in ("floor", "program"):
                one_run(session, commands[kind], f"warm-{kind}")
            for n in range(options.rounds):
                order = ("floor", "program") if n % 2 == 0 else ("program", "floor")
                for kind in order:
                    runs[kind].append(one_run(session, commands[kind], f"{kind}-{n}"))
        except Failure as failure:
            print(f"startup_bench: {failure}", file=sys.stderr)
            return 1

    # Library pages that other programs on the machine map too lower the PSS of both alike, and
    # they come and go between runs: each round's program is weighed against its own floor.
    def per_round(field):
        return [p[field] / f[field] for p, f in zip(runs["program"], runs["floor"])]

    def median(kind, field):
        return statistics.median(r[field] for r in runs[kind])

    for kind in ("floor", "program"):
        times = ", ".join(f"{r[0] / 1e6:.0f}" for r in runs[kind])
        pss = ", ".join(f"{r[1] / MB:.1f}" for r in runs[kind])
        private = ", ".join(f"{r[2] / MB:.1f}" for r in runs[kind])
        processes = ", ".join(str(r[3]) for r in runs[kind])
        print(f"{kind:8} start-up ms: {times}; PSS MB: {pss}; private MB: {private}; processes: {processes}")
    budgets = [p[1] / (1.1 * f[1] + 10 * MB) for p, f in zip(runs["program"], runs["floor"])]
    print(f"median start-up: program {median('program', 0) / 1e6:.0f} ms, floor {median('floor', 0) / 1e6:.0f} ms "
          "(goal: at most 1.15 x floor)")
    print(f"median PSS: program {median('program', 1) / MB:.1f} MB, floor {median('floor', 1) / MB:.1f} MB "
          f"(goal: at most 1.1 x floor + 10 MB); median private: program {median('program', 2) / MB:.1f} MB, "
          f"floor {median('floor', 2) / MB:.1f} MB")
    print(f"memory ratio (program / floor, median of rounds): {statistics.median(per_round(1)):.3f}; "
          f"against the goal (program / (1.1 x floor + 10 MB)): {statistics.median(budgets):.3f}")
    print(f"start-up ratio (program / floor, median of rounds): {statistics.median(per_round(0)):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
