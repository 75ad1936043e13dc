#!/usr/bin/env python3
"""Variants of the shell side by side: each a name and the environment it starts with, against
the bare WebKitGTK window on the same page, cold, the order turning every round.

    variants.py --program <quarn-staging-test> --floor <bare_webview> [--page desktop|cards]
                [--rounds N] [--warm] [--chromium PATH] NAME=[VAR=VALUE ...] ...

The first variant is the one the others are weighed against, e.g.

    variants.py --program ... --floor ... shell= quiet-gl='GALLIUM_DRIVER=softpipe'

For each run, as in the peer benchmark: exec to the page's load event, the CPU time of the
process tree up to then, and its PSS and private memory one second later. Printed per variant:
the medians, and the medians of the rounds' ratios against the bare window and against the first
variant. It measures; it has no goal."""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
from quarn_e2e.chromium import app_command, end_run, launch_until_loaded, tree_memory, whole_tree  # noqa: E402
from quarn_e2e.network import in_own_network  # noqa: E402
from quarn_e2e.session import Session  # noqa: E402
from quarn_e2e.vocabulary import ORIGIN, READY, Failure  # noqa: E402

SETTLE_SECONDS = 1.0
MB = 1024 * 1024
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ms(pids):
    """User and system time of pids and of their children that have been waited for."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        total += sum(int(x) for x in stat[stat.rindex(")") + 2:].split()[11:15])
    return total * 1000 / TICKS


def one_run(session, name, command, cold):
    process, load_ns = launch_until_loaded(session, name, command, cold, chromium=name == "chromium")
    cpu = cpu_ms(whole_tree(process.pid))
    time.sleep(SETTLE_SECONDS)
    pss, private, _ = tree_memory(process.pid)
    end_run(session, process)
    return load_ns, pss, private, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--page", choices=("desktop", "cards"), default="desktop",
                        help="the fixture's desktop page, or its list of 60 cards and a script")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--warm", action="store_true", help="keep HOME and the profiles between runs")
    parser.add_argument("--chromium", help="Chromium's app mode too, from this path")
    parser.add_argument("variants", nargs="+", metavar="NAME=[VAR=VALUE ...]")
    options = parser.parse_args()
    variants = {}
    for text in options.variants:
        name, _, environment = text.partition("=")
        if not name or name in ("bare", "chromium") or name in variants:
            parser.error(f"a variant needs a name of its own: {text!r}")
        variants[name] = [e for e in environment.split(" ") if e]
    first = next(iter(variants))
    in_own_network()

    with Session("variants", options.program) as session:
        session.start()
        session.webapp.configure(calls=[READY], page=options.page)
        # env in front of each, so every contestant pays for the same extra exec.
        commands = {"bare": ["env", options.floor, ORIGIN + "/desktop"]}
        for name, environment in variants.items():
            commands[name] = ["env"] + environment + [options.program]
        if options.chromium:
            profile = os.path.join(session.home, "chromium-profile")
            commands["chromium"] = app_command(options.chromium, profile, ORIGIN + "/desktop")
        names = list(commands)
        runs = {name: [] for name in names}
        cold = not options.warm
        try:
            for name in names:  # not counted: the files come into the page cache, HOME is filled
                one_run(session, name, commands[name], cold=True)
            for n in range(options.rounds):
                order = names[n % len(names):] + names[:n % len(names)]
                for name in order:
                    runs[name].append(one_run(session, name, commands[name], cold))
        except Failure as failure:
            print(f"variants: {failure}", file=sys.stderr)
            return 1

    def ratio(name, other, field):
        return statistics.median(a[field] / b[field] for a, b in zip(runs[name], runs[other]))

    print(f"page /{options.page}, {'cold' if cold else 'warm'}, {options.rounds} rounds; ended "
          f"{time.strftime('%H:%M')}, load average {open('/proc/loadavg').read().split()[0]}")
    print(f"| variant | load ms | CPU ms | PSS MB | private MB | load/bare | PSS/bare | load/{first} | PSS/{first} |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name in names:
        rows = runs[name]
        print(f"| {name} | {statistics.median(r[0] for r in rows) / 1e6:.0f} | "
              f"{statistics.median(r[3] for r in rows):.0f} | {statistics.median(r[1] for r in rows) / MB:.1f} | "
              f"{statistics.median(r[2] for r in rows) / MB:.1f} | {ratio(name, 'bare', 0):.3f} | "
              f"{ratio(name, 'bare', 1):.3f} | {ratio(name, first, 0):.3f} | {ratio(name, first, 1):.3f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
