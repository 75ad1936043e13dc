#!/usr/bin/env python3
"""Soak: many mixed bridge calls from the main window and a child window, and many status
reads, with the tray loop running over connections whose fake daemons answer; the shell's
resident memory and open descriptors at the start (after a warm-up) and at the end.

    soak.py --program <quarn-staging-test> [--calls 10000] [--status-reads 1000]
            [--connections 3] [--warmup 1000]

The world is the end-to-end suite's (X server, session bus with a tray watcher, the fixture
web app on https://localhost, fresh HOME and XDG directories, the fake runner and opener). The
pages make the calls themselves (the fixture's soak mode), a batch in flight at a time, and
report one summary each. Run by hand; not part of the suite. Flat memory and descriptors are
the goal; the last line gives the end/start ratios. Exits 1 when the program ended, a soak did
not finish, or a call failed with a text that its command should not give."""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
from quarn_e2e.network import in_own_network  # noqa: E402
from quarn_e2e.session import Session  # noqa: E402
from quarn_e2e.vocabulary import READY, Failure, process_stats, wait_for  # noqa: E402

# Polls the queue too, and takes only the soak commands addressed to "child".
CHILD_PATH = "/desktop?window=child"
NOT_A_WORKSPACE = "not-a-workspace"

# The error texts the mixes are meant to meet; any other error is a fault.
EXPECTED_ERRORS = {
    "desktop_notification_settings: Open your system notification settings to allow notifications.",
    "desktop_update_download: No update is available",
    "local_runner_status: Invalid workspace",
    "local_runner_wake: Command local_runner_wake not allowed by ACL",
    "local_runner_status: Command local_runner_status not allowed by ACL",
    "local_runner_usage: Command local_runner_usage not allowed by ACL",
    "open_child_window: path must be app-relative",
}


def workspaces(count):
    return [f"5d0c9a4e-7b21-4f3a-9c1e-{i:012x}" for i in range(count)]


def main_mix(ids):
    """Inline commands, runtime commands (control channel, runner runs, the opener) and
    refusals, from the main window."""
    mix = [
        {"name": "desktop_update_status"},
        {"name": "desktop_notification_settings"},
        {"name": "desktop_window_ready", "args": {}},
        {"name": "desktop_update_download"},
        {"name": "open_child_window", "args": {"path": CHILD_PATH}},  # focuses the child
        {"name": "desktop_notification_permission", "args": {"request": False}},
        {"name": "local_runner_status", "args": {"workspaceId": NOT_A_WORKSPACE}},
        {"name": "local_runner_wake", "args": {"workspaceId": ids[0]}},
        {"name": "local_runner_usage", "args": {"workspaceId": ids[0], "request": {"period": "day"}}},
        {"name": "open_external", "args": {"url": "https://example.com/soak"}},
    ]
    mix += [{"name": "local_runner_status", "args": {"workspaceId": w}} for w in ids]
    return mix


def child_mix(ids):
    """What a child window may call, and runner commands it is refused."""
    return [
        {"name": "desktop_update_status"},
        {"name": "desktop_window_ready", "args": {}},
        {"name": "desktop_window_ready", "args": {"background": "#20242a"}},
        {"name": "open_child_window", "args": {"path": CHILD_PATH}},
        {"name": "open_child_window", "args": {"path": "//elsewhere"}},
        {"name": "desktop_notification_settings"},
        {"name": "desktop_notification_permission", "args": {"request": True}},
        {"name": "local_runner_status", "args": {"workspaceId": ids[0]}},
        {"name": "local_runner_usage", "args": {"workspaceId": ids[0], "request": {}}},
    ]


def status_mix(ids):
    return [{"name": "local_runner_status", "args": {"workspaceId": w}} for w in ids]


def sample(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    rss_kib = int(fields["VmRSS"].split()[0])
    threads = int(fields["Threads"])
    return {"rss_kib": rss_kib, "fds": len(os.listdir(f"/proc/{pid}/fd")), "threads": threads,
            "zombies": zombie_children(pid)}


def zombie_children(pid):
    """Ended children not yet reaped: each runner or opener run must be waited for."""
    return sum(1 for _, _, fields in process_stats() if fields[0] == "Z" and int(fields[1]) == pid)


def show(moment, s):
    return (f"{moment}: VmRSS {s['rss_kib'] / 1024:.1f} MiB, {s['fds']} open descriptors, {s['threads']} threads, "
            f"{s['zombies']} unreaped children")


def run_soaks(session, process, plans, timeout):
    """Queues every plan (window, tag, mix, count) at once and waits for each page's summary."""
    tags = set()
    for window, tag, mix, count in plans:
        session.webapp.queue_command("fixture:soak", {"window": window, "tag": tag, "count": count, "batch": 20,
                                                      "calls": mix})
        tags.add(tag)

    def probe():
        if not process.running():
            raise Failure(f"the program ended with {process.popen.returncode} during the soak; "
                          f"stderr: {process.stderr()[-800:]!r}")
        found.update({r["tag"]: r for r in session.webapp.reports("soak") if r.get("tag") in tags})
        return len(found) == len(tags), f"summaries of {sorted(found)} of {sorted(tags)}"
    found = {}
    wait_for("the soak summaries", probe, timeout, interval=0.5)
    for tag, summary in found.items():
        if "error" in summary:
            raise Failure(f"soak {tag}: {summary['error']}")
    return [found[tag] for _, tag, _, _ in plans]


# Only a daemon answers, so supervision starts one for each connection.
DAEMON_ONLY = {"daemon": {"status": {"connected": True}}, "status": {"exitCode": 1, "stderr": "no daemon answers"}}


def soak(args):
    ids = workspaces(args.connections)
    with Session("soak", args.program) as session:
        session.start()
        session.webapp.configure(calls=[READY])
        directories = [session.program.add_connection(w, DAEMON_ONLY) for w in ids]
        process = session.program.launch(program=session.program.with_runner())
        session.display.wait_mapped(process)
        session.tray.item(lambda item: item["menu"][0]["label"] == "Local execution connected", timeout=120)
        wait_for("every daemon's endpoint", lambda: (
            all(os.path.exists(os.path.join(d, "broker.json")) for d in directories),
            [sorted(os.listdir(d)) for d in directories]), 120)

        opened = session.webapp.wait_answer(
            command_id=session.webapp.queue_command("open_child_window", {"path": CHILD_PATH}))
        if opened.get("ok") is not True:
            raise Failure(f"open_child_window failed: {opened}")
        wait_for("the child window's page", lambda: (
            any("window=child" in (r.get("href") or "") for r in session.webapp.reports("hello")),
            [r.get("href") for r in session.webapp.reports("hello")]), 60)

        main, child, status = main_mix(ids), child_mix(ids), status_mix(ids)
        half = args.calls // 2
        session.note(f"warm-up: {args.warmup} mixed calls and {args.warmup // 5} status reads")
        run_soaks(session, process, [("main", "warm-main", main, args.warmup // 2),
                                     ("child", "warm-child", child, args.warmup // 2),
                                     ("main", "warm-status", status, args.warmup // 5)], 600)
        start = sample(process.pid)
        session.note(show("start", start))
        began = time.monotonic()
        summaries = run_soaks(session, process, [("main", "main", main, half),
                                                 ("child", "child", child, args.calls - half),
                                                 ("main", "status", status, args.status_reads)], 3600)
        span = time.monotonic() - began
        end = sample(process.pid)
        if not process.running():
            raise Failure(f"the program ended with {process.popen.returncode}")
    return start, end, summaries, span


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--calls", type=int, default=10000)
    parser.add_argument("--status-reads", type=int, default=1000)
    parser.add_argument("--connections", type=int, default=3)
    parser.add_argument("--warmup", type=int, default=1000)
    args = parser.parse_args()
    in_own_network()
    try:
        start, end, summaries, span = soak(args)
    except Failure as failure:
        print(f"soak: {failure}", file=sys.stderr)
        return 1
    errors, unexpected = {}, 0
    calls = sum(s["calls"] for s in summaries)
    for s in summaries:
        slowest = s["slowest"]
        print(f"{s['tag']}: {s['calls']} calls, {s['ok']} answered, {s['calls'] - s['ok']} errors; "
              f"slowest {slowest['name']} {slowest['ms']:.1f} ms")
        for text, n in s["errors"].items():
            errors[text] = errors.get(text, 0) + n
    slowest = max(summaries, key=lambda s: s["slowest"]["ms"])["slowest"]
    print(f"{calls} calls in {span:.1f} s; slowest call: {slowest['name']} {slowest['ms']:.1f} ms")
    print("errors by text:")
    for text, n in sorted(errors.items(), key=lambda e: -e[1]):
        mark = "" if text in EXPECTED_ERRORS else "  (unexpected)"
        unexpected += 0 if mark == "" else n
        print(f"  {n:6d}  {text}{mark}")
    print(show("start", start))
    print(show("end", end))
    print(f"end/start: VmRSS {end['rss_kib'] / start['rss_kib']:.3f}, open descriptors {end['fds'] / start['fds']:.3f}")
    return 1 if unexpected else 0


if __name__ == "__main__":
    sys.exit(main())
