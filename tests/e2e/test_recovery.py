#!/usr/bin/env python3
"""End-to-end cases of a window that recovers by itself: a page that cannot load, a web process
that ends, a page that hangs, and the reload keys.

    test_recovery.py <case> --program <path of quarn-staging-test>

Each case gets a world of its own (see harness.Session)."""

import os
import signal
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ORIGIN, check, run_cases, wait_for  # noqa: E402

READY = {"name": "desktop_window_ready"}
HUNG_TITLE = "Quarn Staging is not responding"
CHILD_PATH = "/desktop?poll=0&window=child"
MAIN_HREF = ORIGIN + "/desktop"
CHILD_HREF = ORIGIN + CHILD_PATH
WEB_PROCESS = "WebKitWebProces"  # the kernel keeps 15 bytes of a name


def web_processes(program):
    """The live web processes of program's session (its WebKit helpers live there)."""
    found = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if name.startswith(WEB_PROCESS) and fields[0] != "Z" and int(fields[3]) == program.pid:
            found.add(int(entry))
    return found


def hellos(session, href):
    return [r for r in session.reports("hello") if r["href"] == href]


def wait_hellos(session, href, count, what):
    wait_for(what, lambda: (len(seen := hellos(session, href)) >= count, seen))
    session.note(f"{what}: hello {count}")


def crash_lines(program):
    return [line for line in program.stderr().splitlines() if line.startswith("shell: the web process")]


def kill_page(session, pids, what):
    check(pids, f"no web process to end for {what}")
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    session.note(f"killed the web process {sorted(pids)} of {what}")


def press(session, window, keys):
    session.xdotool("windowactivate", "--sync", window)
    session.xdotool("key", "--clearmodifiers", keys)
    session.note(f"pressed {keys}")


def unreachable_then_up(session):
    """The web app is down at start: the window still shows when its timers say, and once the
    app is up the window loads the desktop page by itself, its bridge working as on a first
    load."""
    session.start(webapp=False)
    program = session.launch()
    session.wait_error_page(session.wait_mapped(program, timeout=60))
    session.start_webapp()
    session.configure(calls=[READY])
    hello = session.wait_report("hello", timeout=60)
    check(hello["bridge"] is True, "the page loaded on a retry found no window.desktopBridge")
    answer = session.wait_answer("desktop_window_ready")
    check(answer.get("ok") is True, f"desktop_window_ready after the retry: {answer}")
    check(program.running(), "the program ended")


def web_process_ends(session):
    """A killed web process reloads its window's page, the main window's and a child window's
    alike, each on a budget of its own: the main window's fourth end in a row shows the page
    that says it stopped, whose Reload button loads the page again."""
    session.start()
    session.configure(calls=[READY])
    program = session.launch()
    session.wait_answer("desktop_window_ready")
    main = session.wait_mapped(program)
    # Each window's page has a web process of its own; the main window's is the first.
    main_pids = web_processes(program)
    kill_page(session, main_pids, "the main window")
    wait_hellos(session, MAIN_HREF, 2, "the main window's reload")
    main_pids = web_processes(program)

    session.queue_command("open_child_window", {"path": CHILD_PATH})
    wait_hellos(session, CHILD_HREF, 1, "the child window's page")
    child_pids = web_processes(program) - main_pids
    kill_page(session, child_pids, "the child window")
    wait_hellos(session, CHILD_HREF, 2, "the child window's reload")
    child_pids = web_processes(program) - main_pids
    lines = crash_lines(program)
    check(len(lines) == 2 and lines[0] == "shell: the web process crashed; reloading the page of window main"
          and lines[1].startswith("shell: the web process crashed; reloading the page of window child-"),
          f"standard error should name each window once: {lines}")

    for number in (2, 3):
        kill_page(session, main_pids, "the main window")
        wait_hellos(session, MAIN_HREF, number + 1, f"the main window's reload {number}")
        main_pids = web_processes(program) - child_pids
    desktop_hellos = len(hellos(session, MAIN_HREF))
    kill_page(session, main_pids, "the main window")
    wait_for("the stopped page's line", lambda: (len(lines := crash_lines(program)) == 5, lines))
    check(crash_lines(program)[-1] == "shell: the web process crashed too often; the page stopped in window main",
          f"the main window's fourth end said {crash_lines(program)[-1]!r}")
    check(program.running(), "the program ended after the fourth end")
    # The page's Reload button, reached from the keyboard.
    session.wait_error_page(main)
    press(session, main.id, "Tab")
    press(session, main.id, "Return")
    wait_hellos(session, MAIN_HREF, desktop_hellos + 1, "the page after Reload")


def hung_page(session):
    """A page that runs forever gets the dialog, which belongs to its window; Return takes its
    default button, Reload, which loads the page again in a new web process."""
    session.start()
    session.configure(calls=[READY], loop=True)
    program = session.launch()
    session.wait_report("looping")
    main = session.wait_mapped(program)

    def probe():
        found = [w for w in session.windows_of(program) if w.name == HUNG_TITLE and w.viewable]
        if not found:
            # The engine finds a page unresponsive when it does not answer, as on a key press.
            session.xdotool("windowactivate", "--sync", main.id)
            session.xdotool("key", "shift")
        return bool(found), session.windows_of(program)
    shown = wait_for("the not-responding dialog", probe, timeout=60, interval=1.0)
    dialog_window = [w for w in shown if w.name == HUNG_TITLE][0]
    transient = session._x(["xprop", "-id", dialog_window.id, "WM_TRANSIENT_FOR"])
    check(f"{int(main.id):#x}" in transient, f"the dialog is not its window's: {transient!r}")

    session.configure(loop=False)
    before = len(session.reports("hello"))
    press(session, dialog_window.id, "Return")
    wait_for("the page to load again", lambda: (len(seen := session.reports("hello")) > before, seen))
    wait_for("the dialog to go", lambda: (
        not [w for w in session.windows_of(program) if w.name == HUNG_TITLE and w.viewable],
        session.windows_of(program)))
    check(not crash_lines(program), f"the shell's own reload counted as a crash: {crash_lines(program)}")


def reload_keys(session):
    """Ctrl+R and F5 reload the page; with Shift, past the cache (the request says no-cache;
    a plain reload's says nothing of the cache)."""
    session.start()
    session.configure(calls=[READY])
    program = session.launch()
    session.wait_answer("desktop_window_ready")
    main = session.wait_mapped(program)
    for keys, bypass in (("ctrl+r", False), ("F5", False), ("ctrl+shift+r", True), ("shift+F5", True)):
        before = session.last_seq()
        press(session, main.id, keys)
        request = session.wait_request("/desktop", after=before)
        headers = request["headers"]
        cache = headers.get("cache-control"), headers.get("pragma")
        want = ("no-cache", "no-cache") if bypass else (None, None)
        check(cache == want, f"{keys}: the request's cache-control and pragma are {cache}, not {want}")


CASES = {f.__name__: f for f in (unreachable_then_up, web_process_ends, hung_page, reload_keys)}

if __name__ == "__main__":
    sys.exit(run_cases(CASES))
