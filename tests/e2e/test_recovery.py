#!/usr/bin/env python3
"""End-to-end cases of a window that recovers by itself: a page that cannot load, a web process
that ends, a page that hangs, and the reload keys.

    test_recovery.py <case> --program <path of quarn-staging-test>

Each case gets a world of its own (see quarn_e2e.session)."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quarn_e2e.network import own_network  # noqa: E402
from quarn_e2e.session import run_cases  # noqa: E402
from quarn_e2e.vocabulary import (HANG_PATIENCE, ORIGIN, READY, Skip, check, hang_dialogs, press,  # noqa: E402
                                  process_stats, wait_for, wait_hang_dialog_gone)

CHILD_PATH = "/desktop?poll=0&window=child"
MAIN_HREF = ORIGIN + "/desktop"
CHILD_HREF = ORIGIN + CHILD_PATH
WEB_PROCESS = "WebKitWebProces"  # the kernel keeps 15 bytes of a name
SYSTEM_PATH = "/usr/sbin:/sbin:/usr/bin:/bin"  # an ordinary user's PATH may lack ip's folder


def web_processes(program):
    """The live web processes of program's session (its WebKit helpers live there)."""
    return {pid for pid, name, fields in process_stats()
            if name.startswith(WEB_PROCESS) and fields[0] != "Z" and int(fields[3]) == program.pid}


def hellos(session, href):
    return [r for r in session.webapp.reports("hello") if r["href"] == href]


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


def wait_hang_dialog(session, program, main, nudge=True):
    """The not-responding dialog, once it shows; nudge: key presses on main meanwhile, which the
    engine needs to find a page unresponsive (it notices when a page does not answer one)."""
    def probe():
        found = hang_dialogs(session, program)
        if not found and nudge:
            session.display.xdotool("windowactivate", "--sync", main.id)
            session.display.xdotool("key", "shift")
        return bool(found), session.display.windows_of(program)
    wait_for("the not-responding dialog", probe, timeout=60, interval=1.0)
    session.note("the not-responding dialog shows")
    return hang_dialogs(session, program)[0]


class FailingPort:
    """Port 443 held by a listener that ends each connection at once, as a server does on its
    way up; when each came is kept (time.monotonic, the fixture's clock too)."""

    def __init__(self):
        self.times = []
        self._listener = socket.create_server(("127.0.0.1", 443))
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            self.times.append(time.monotonic())
            connection.close()

    def attempts(self, gap=2.0):
        """The start of each load attempt: connections less than gap apart are one attempt's."""
        times = list(self.times)
        return [at for i, at in enumerate(times) if i == 0 or at - times[i - 1] >= gap]

    def close(self):
        self._listener.shutdown(socket.SHUT_RDWR)
        self._listener.close()
        self._thread.join(5)


def ip(*args):
    program = shutil.which("ip", path=SYSTEM_PATH)
    if program is None:
        raise Skip("no ip program to change the network with (Debian's package iproute2)")
    done = subprocess.run([program] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    check(done.returncode == 0, f"ip {' '.join(args)} failed: {done.stderr.decode(errors='replace')}")
    return done.stdout.decode()


def unreachable_then_up(session):
    """The web app is down at start: the window still shows when its timers say, and once the
    app is up the window loads the desktop page by itself, its bridge working as on a first
    load."""
    session.start(webapp=False)
    program = session.program.launch()
    session.display.wait_error_page(session.display.wait_mapped(program, timeout=60))
    session.webapp.start()
    session.webapp.configure(calls=[READY])
    hello = session.webapp.wait_report("hello", timeout=60)
    check(hello["bridge"] is True, "the page loaded on a retry found no window.desktopBridge")
    answer = session.webapp.wait_answer("desktop_window_ready")
    check(answer.get("ok") is True, f"desktop_window_ready after the retry: {answer}")
    check(program.running(), "the program ended")


def network_change_retries(session):
    """While the error page shows, the network coming up makes the window try again at once,
    not at its next backoff step. The web app fails every connection until the backoff waits
    20 s; then it comes up, a default route makes GIO's monitor find the network available,
    and the page loads well within half of that wait."""
    if not own_network():
        raise Skip("the case changes the routes: it needs a network namespace of its own")
    check(not ip("route", "show", "default").strip(), "a new network namespace already has a default route")
    session.start(webapp=False)
    port = FailingPort()
    program = session.program.launch()
    session.display.wait_error_page(session.display.wait_mapped(program, timeout=60))
    # The first load, then retries 5 s and 10 s later; the one after waits 20 s.
    starts = wait_for("three failed attempts", lambda: (len(seen := port.attempts()) >= 3, seen), timeout=90)
    gaps = [round(b - a, 1) for a, b in zip(starts, starts[1:3])]
    session.note(f"attempts {gaps} s apart")
    check(gaps[0] >= 4 and gaps[1] >= 9, f"the retries came {gaps} s apart, not on a backoff of 5 s, then 10 s")
    third = starts[2]
    port.close()
    session.webapp.start()
    ip("route", "add", "default", "dev", "lo")
    routed = time.monotonic()
    session.note(f"default route added {routed - third:.1f} s after the third attempt")
    request = session.webapp.wait_request("/desktop", timeout=60)
    after = int(request["tNs"]) / 1e9 - third
    check(after < 10, f"the page was asked for {after:.1f} s after the attempt that began a 20 s wait "
          f"({routed - third:.1f} s after it the network came up): the network change did not retry at once")
    session.webapp.wait_report("hello")


def network_change_burst(session):
    """Fifty route changes in about ten seconds, as a VPN or a container runtime makes while the
    error page shows, bring one try at most; the backoff's own tries go on as before (5 s, then
    10 s after the first failure), so the burst sees three attempts at most."""
    if not own_network():
        raise Skip("the case changes the routes: it needs a network namespace of its own")
    session.start(webapp=False)
    port = FailingPort()
    program = session.program.launch()
    session.display.wait_error_page(session.display.wait_mapped(program, timeout=60))
    first = wait_for("the first attempt", lambda: (len(seen := list(port.times)) > 0, seen), timeout=60)
    time.sleep(0.5)
    per_attempt = len(port.times)
    began = time.monotonic()
    for number in range(50):
        if number % 2 == 0:
            ip("route", "add", "default", "dev", "lo")
        else:
            ip("route", "del", "default", "dev", "lo")
        time.sleep(0.2)
    ended = time.monotonic()
    time.sleep(1.0)
    during = [at for at in port.times if began <= at <= ended + 1.0]
    backoff = [at for at in (first[0] + 5, first[0] + 15) if began <= at <= ended + 1.0]
    session.note(f"{len(during)} connections in the {ended - began:.1f} s burst (one attempt makes {per_attempt}), "
                 f"{len(backoff)} backoff tries due in it")
    check(len(during) <= per_attempt * (len(backoff) + 1),
          f"the burst brought {len(during)} connections, more than one try besides the backoff's {len(backoff)} "
          f"(a try makes {per_attempt})")
    check(program.running(), "the program ended")


def web_process_ends(session):
    """A killed web process reloads its window's page, the main window's and a child window's
    alike, each on a budget of its own: the main window's fourth end in a row shows the page
    that says it stopped, whose Reload button loads the page again."""
    session.start()
    session.webapp.configure(calls=[READY])
    program = session.program.launch()
    session.webapp.wait_answer("desktop_window_ready")
    main = session.display.wait_mapped(program)
    # Each window's page has a web process of its own; the main window's is the first.
    main_pids = web_processes(program)
    kill_page(session, main_pids, "the main window")
    wait_hellos(session, MAIN_HREF, 2, "the main window's reload")
    main_pids = web_processes(program)

    session.webapp.queue_command("open_child_window", {"path": CHILD_PATH})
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
    session.display.wait_error_page(main)
    press(session, main.id, "Tab")
    press(session, main.id, "Return")
    wait_hellos(session, MAIN_HREF, desktop_hellos + 1, "the page after Reload")


def hung_page(session):
    """A page that runs forever gets the dialog, which belongs to its window; Return takes its
    default button, Reload, which loads the page again in a new web process."""
    session.start()
    session.webapp.configure(calls=[READY], loop=True)
    program = session.program.launch()
    session.webapp.wait_report("looping")
    main = session.display.wait_mapped(program)
    dialog_window = wait_hang_dialog(session, program, main)
    transient = session.display.query(["xprop", "-id", dialog_window.id, "WM_TRANSIENT_FOR"])
    check(f"{int(main.id):#x}" in transient, f"the dialog is not its window's: {transient!r}")

    session.webapp.configure(loop=False)
    before = len(session.webapp.reports("hello"))
    press(session, dialog_window.id, "Return")
    wait_for("the page to load again", lambda: (len(seen := session.webapp.reports("hello")) > before, seen))
    wait_hang_dialog_gone(session, program, "the dialog went")
    check(not crash_lines(program), f"the shell's own reload counted as a crash: {crash_lines(program)}")


def hung_page_waits(session):
    """The dialog's Wait closes it and leaves the page as it is; the page still hangs, so the
    dialog asks again 10 s later; when the page answers again the dialog goes by
    itself. Nothing reloads and no web process ends meanwhile."""
    session.start()
    session.webapp.configure(calls=[READY], loop="poll")
    program = session.program.launch()
    session.webapp.wait_report("looping")
    main = session.display.wait_mapped(program)
    pages = web_processes(program)
    dialog_window = wait_hang_dialog(session, program, main)
    # Focus starts on Reload, the default; Wait is the button before it.
    press(session, dialog_window.id, "shift+Tab")
    press(session, dialog_window.id, "space")
    waited = time.monotonic()
    wait_hang_dialog_gone(session, program, "the dialog went on Wait")
    check(program.running(), "the program ended on Wait")
    check(pages <= web_processes(program),
          f"Wait ended the page's web process: {sorted(pages)}, now {sorted(web_processes(program))}")
    wait_hang_dialog(session, program, main, nudge=False)
    again = time.monotonic() - waited
    check(again >= HANG_PATIENCE - 1, f"the dialog asked again {again:.1f} s after Wait")

    session.webapp.configure(loop=False)
    session.webapp.wait_report("loop_ended")
    wait_hang_dialog_gone(session, program, "the dialog went as the page answered")
    requests = session.webapp.requests("/desktop")
    hellos_seen = session.webapp.reports("hello")
    check(len(requests) == 1 and len(hellos_seen) == 1,
          f"the page loaded again: {len(requests)} requests for /desktop, {len(hellos_seen)} hello reports")
    check(pages <= web_processes(program) and not crash_lines(program),
          f"the page's web process ended: {sorted(pages)}, now {sorted(web_processes(program))}; "
          f"{crash_lines(program)}")


def reload_keys(session):
    """Ctrl+R and F5 reload the page; with Shift, past the cache (the request says no-cache;
    a plain reload's says nothing of the cache)."""
    session.start()
    session.webapp.configure(calls=[READY])
    program = session.program.launch()
    session.webapp.wait_answer("desktop_window_ready")
    main = session.display.wait_mapped(program)
    for keys, bypass in (("ctrl+r", False), ("F5", False), ("ctrl+shift+r", True), ("shift+F5", True)):
        before = session.webapp.last_seq()
        press(session, main.id, keys)
        request = session.webapp.wait_request("/desktop", after=before)
        headers = request["headers"]
        cache = headers.get("cache-control"), headers.get("pragma")
        want = ("no-cache", "no-cache") if bypass else (None, None)
        check(cache == want, f"{keys}: the request's cache-control and pragma are {cache}, not {want}")


CASES = {f.__name__: f for f in (unreachable_then_up, network_change_retries, network_change_burst, web_process_ends,
                                  hung_page, hung_page_waits, reload_keys)}

if __name__ == "__main__":
    sys.exit(run_cases(CASES))
