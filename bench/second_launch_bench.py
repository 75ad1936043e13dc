#!/usr/bin/env python3
"""Second-launch benchmark: a second instance of the shell against a bare GTK program.

    second_launch_bench.py --program <quarn-staging-test> --floor <bare_second_launch>
                           [--with-webkit <bare_second_launch_webkit>] [--rounds N]

One instance of the shell runs (X server with a window manager, session bus, the fixture web app
on https://localhost, its page loaded). Each round then times, from exec to exit, a second launch
of the shell (which hands its arguments to the running instance and ends) and the floor: a bare
program that opens the same display and makes one call on the session bus to the running
instance's bus name. They take turns; each round's second launch is weighed against that
round's floor, and the median of the rounds' ratios is the last line (goal: at most 1.5).

With --with-webkit the same bare program, linked with WebKitGTK as the shell is, takes its turn
too and is reported beside the floor, never instead of it: it shows how much of a second launch
is the loading of the engine's libraries alone."""

import argparse
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
from quarn_e2e.network import in_own_network  # noqa: E402
from quarn_e2e.session import Session  # noqa: E402
from quarn_e2e.vocabulary import APP_IDENTIFIER, READY, Failure  # noqa: E402

BUS_NAME = APP_IDENTIFIER + ".SingleInstance"
RUN_LIMIT_SECONDS = 60


def timed_exit(session, argv, name):
    """Nanoseconds from exec to exit of one run, which must end with status 0."""
    process = session.spawn(name, argv, env=session.program.env())
    # A blocking wait sees the exit at once (a wait with a timeout polls); the timer is its deadline.
    deadline = threading.Timer(RUN_LIMIT_SECONDS, process.stop)
    deadline.start()
    code = process.popen.wait()
    elapsed = time.monotonic_ns() - process.started
    deadline.cancel()
    process.stop()  # whatever the run left in its process group
    session.processes.remove(process)
    if code != 0:
        raise Failure(f"{name} ended with {code}: {process.stderr()[-800:]!r}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for flag in ("--program", "--floor"):
        parser.add_argument(flag, required=True)
    parser.add_argument("--with-webkit")
    parser.add_argument("--rounds", type=int, default=21)
    options = parser.parse_args()
    in_own_network()
    commands = {"floor": [options.floor, BUS_NAME], "second": [options.program]}
    if options.with_webkit:
        commands["webkit"] = [options.with_webkit, BUS_NAME]
    runs = {kind: [] for kind in commands}

    with Session("second-launch-bench", options.program) as session:
        session.start().webapp.configure(calls=[READY])
        try:
            first = session.program.launch(name="first")
            session.webapp.wait_answer(READY["name"], timeout=60)
            if not first.running():
                raise Failure(f"the first instance ended: {first.stderr()[-800:]!r}")
            # Not counted: the files of every program come into the page cache.
            for kind in commands:
                timed_exit(session, commands[kind], f"warm-{kind}")
            for n in range(options.rounds):
                order = list(commands) if n % 2 == 0 else list(reversed(commands))
                for kind in order:
                    runs[kind].append(timed_exit(session, commands[kind], f"{kind}-{n}"))
            if not first.running():
                raise Failure(f"the first instance ended during the runs: {first.stderr()[-800:]!r}")
        except Failure as failure:
            print(f"second_launch_bench: {failure}", file=sys.stderr)
            return 1

    labels = {"floor": "floor", "webkit": "floor + WebKit", "second": "second launch"}
    for kind in runs:
        label = labels[kind]
        times = ", ".join(f"{t / 1e6:.0f}" for t in runs[kind])
        print(f"{label:14} ms: {times}; median {statistics.median(runs[kind]) / 1e6:.1f}")
    if "webkit" in runs:
        loading = [w / f for w, f in zip(runs["webkit"], runs["floor"])]
        print(f"floor + WebKit / floor, median of rounds: {statistics.median(loading):.3f} (for reference)")
    ratios = [s / f for s, f in zip(runs["second"], runs["floor"])]
    print(f"second-launch ratio (second launch / floor, median of {len(ratios)} rounds): "
          f"{statistics.median(ratios):.3f} (goal at most 1.5)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
