#!/usr/bin/env python3
"""Peer benchmark: the shell against a bare WebKitGTK window and Chromium's app mode.

    peer_bench.py --program <quarn-staging-test> --floor <bare_webview> [--chromium PATH] [--rounds N] [--wayland]
                  [--page desktop|cards]

The three open the same page of the fixture web app on https://localhost (its desktop page, or
with --page cards its list of 60 cards and a script), taking turns, in the world of the start-up
benchmark. Cold: a fresh HOME, XDG directories and browser profile for every run; warm: the ones
of the first run of each kept. For each run: the time from exec to the page's load event (the
fixture's arrival time of the page's "loaded" report) and the PSS of the whole process tree one
second later. Chromium trusts the fixture's certificate through an NSS
database of its own in the fresh HOME, made before the run's clock starts, so it checks the
certificate as it would any other. Each round's shell run is weighed against that round's
others; the medians of the rounds' ratios are printed, and the last line is shell/Chromium,
cold, load. Goals: load at most 0.95 of Chromium's, PSS at most 0.50 of Chromium's, load within
1.05 of the bare window's. Without Chromium it says so and skips (status 0)."""

import argparse
import os
import shutil
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
from quarn_e2e.chromium import app_command, end_run, launch_until_loaded, missing, tree_memory  # noqa: E402
from quarn_e2e.network import in_own_network  # noqa: E402
from quarn_e2e.session import Session  # noqa: E402
from quarn_e2e.vocabulary import ORIGIN, READY, Failure  # noqa: E402

SETTLE_SECONDS = 1.0
MB = 1024 * 1024
PAGE = ORIGIN + "/desktop"
CONTESTANTS = ("shell", "bare", "chromium")
GOALS = {"load": 0.95, "pss": 0.50}


def one_run(session, kind, command, cold):
    name = f"{kind}-{'cold' if cold else 'warm'}"
    process, load_ns = launch_until_loaded(session, name, command, cold, chromium=kind == "chromium")
    time.sleep(SETTLE_SECONDS)
    pss, _, processes = tree_memory(process.pid)
    end_run(session, process)
    return load_ns, pss, processes


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--wayland", action="store_true", help="under a headless Wayland compositor, not X11")
    parser.add_argument("--page", choices=("desktop", "cards"), default="desktop",
                        help="the fixture's desktop page, or its list of 60 cards and a script")
    options = parser.parse_args()
    if reason := missing(options.chromium):
        print(f"peer_bench: skipped: {reason}")
        return 0
    in_own_network()

    with Session("peer-bench", options.program) as session:
        session.start(wayland=options.wayland)
        session.webapp.configure(calls=[READY], page=options.page)
        chromium_profile = os.path.join(session.home, "chromium-profile")
        commands = {
            "shell": [options.program],
            "bare": [options.floor, PAGE],
            "chromium": app_command(options.chromium, chromium_profile, PAGE, wayland=options.wayland),
        }
        runs = {(kind, cold): [] for kind in CONTESTANTS for cold in (True, False)}
        try:
            # Not counted: the files of all three come into the page cache.
            for kind in CONTESTANTS:
                one_run(session, kind, commands[kind], cold=True)
            for cold in (True, False):
                for n in range(options.rounds):
                    order = CONTESTANTS[n % 3:] + CONTESTANTS[:n % 3]
                    for kind in order:
                        if not cold and n == 0:
                            # The warm runs share one HOME: its first run fills it, uncounted.
                            if kind == order[0]:
                                session.fresh_folders()
                            one_run(session, kind, commands[kind], cold=False)
                        runs[(kind, cold)].append(one_run(session, kind, commands[kind], cold))
        except Failure as failure:
            print(f"peer_bench: {failure}", file=sys.stderr)
            return 1

    for cold in (True, False):
        label = "cold" if cold else "warm"
        for kind in CONTESTANTS:
            rows = runs[(kind, cold)]
            print(f"{label} {kind:8} load ms: {', '.join(f'{r[0] / 1e6:.0f}' for r in rows)}; "
                  f"PSS MB: {', '.join(f'{r[1] / MB:.1f}' for r in rows)}; "
                  f"processes: {', '.join(str(r[2]) for r in rows)}")
        medians = {kind: (statistics.median(r[0] for r in runs[(kind, cold)]) / 1e6,
                          statistics.median(r[1] for r in runs[(kind, cold)]) / MB) for kind in CONTESTANTS}
        print(f"{label} median load ms / PSS MB: " +
              "; ".join(f"{kind} {medians[kind][0]:.0f} / {medians[kind][1]:.1f}" for kind in CONTESTANTS))

    def ratio(other, cold, field):
        return statistics.median(s[field] / o[field] for s, o in zip(runs[("shell", cold)], runs[(other, cold)]))

    lines = []
    for cold in (False, True):
        label = "cold" if cold else "warm"
        lines.append(f"{label} shell/bare (median of rounds): load {ratio('bare', cold, 0):.3f} (goal 1.05), "
                     f"PSS {ratio('bare', cold, 1):.3f}")
        lines.append(f"{label} shell/Chromium PSS (median of rounds): {ratio('chromium', cold, 1):.3f} "
                     f"(goal {GOALS['pss']:.2f})")
    lines.append(f"warm shell/Chromium load (median of rounds): {ratio('chromium', False, 0):.3f}")
    lines.append(f"cold shell/Chromium load (median of rounds): {ratio('chromium', True, 0):.3f} "
                 f"(goal {GOALS['load']:.2f})")
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
