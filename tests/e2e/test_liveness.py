#!/usr/bin/env python3
"""End-to-end cases of a hung page noticed from the pointer: clicks and pointer moves over a
page that runs forever bring the not-responding dialog, with no key pressed; a page waiting on
its own alert does not count as hung.

    test_liveness.py <case> --program <path of quarn-staging-test>

Each case gets a world of its own (see quarn_e2e.session)."""

import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quarn_e2e.session import run_cases  # noqa: E402
from quarn_e2e.vocabulary import (HANG_PATIENCE, READY, check, hang_dialogs, press, wait_for,  # noqa: E402
                                  wait_hang_dialog_gone)

# The engine gives a page 3 s to answer before it counts it unresponsive; then the shell's
# patience; then slack for a loaded machine.
NOTICED_WITHIN = 3.0 + HANG_PATIENCE + 10.0


def click(session, window):
    session.display.xdotool("mousemove", "--window", window.id, "200", "200", "click", "1")


def move(session, window, step):
    session.display.xdotool("mousemove", "--window", window.id, str(100 + 40 * (step % 8)), str(150 + 30 * (step % 5)))


def wait_noticed(session, program, main, nudge, what):
    """The not-responding dialog, nudging main from the pointer once a second meanwhile; the
    seconds it took from the first nudge."""
    first = time.monotonic()
    steps = [0]

    def probe():
        found = hang_dialogs(session, program)
        if not found:
            nudge(session, main, steps[0])
            steps[0] += 1
        return bool(found), session.display.windows_of(program)
    wait_for(f"the not-responding dialog after {what}", probe, timeout=NOTICED_WITHIN, interval=1.0)
    took = time.monotonic() - first
    session.note(f"the not-responding dialog shows {took:.1f} s after the first of {what}")
    return hang_dialogs(session, program)[0]


def hung_page_noticed_from_the_pointer(session):
    """Clicks on a page that runs forever bring the dialog; its Reload loads the page again,
    which runs forever again; pointer moves then bring the dialog too."""
    session.start()
    session.webapp.configure(calls=[READY], loop=True)
    program = session.program.launch()
    session.webapp.wait_report("looping")
    main = session.display.wait_mapped(program)
    dialog_window = wait_noticed(session, program, main, lambda s, w, _: click(s, w), "clicks")

    before = len(session.webapp.reports("looping"))
    press(session, dialog_window.id, "Return")
    wait_for("the page to load again and hang", lambda: (len(seen := session.webapp.reports("looping")) > before, seen))
    wait_hang_dialog_gone(session, program, "the dialog went on Reload")
    dialog_window = wait_noticed(session, program, main, move, "pointer moves")

    session.webapp.configure(loop=False)
    press(session, dialog_window.id, "Return")
    wait_hang_dialog_gone(session, program, "the dialog went")


def alert_is_no_hang(session):
    """A page that waits on its own alert answers nothing meanwhile, yet is no hung page: clicks
    and pointer moves over it bring no dialog, and the page goes on once the alert is accepted."""
    session.start()
    session.webapp.configure(calls=[READY], alert="waiting for you")
    program = session.program.launch()
    main = session.display.wait_mapped(program)
    session.webapp.wait_report("alerting")
    until = time.monotonic() + 3.0 + HANG_PATIENCE + 3.0
    step = 0
    while time.monotonic() < until:
        if step % 2:
            click(session, main)
        else:
            move(session, main, step)
        check(not hang_dialogs(session, program),
              f"a dialog came up over the alert: {session.display.windows_of(program)}")
        step += 1
        time.sleep(1.0)
    press(session, main.id, "Return")
    session.webapp.wait_report("alerted")
    check(not hang_dialogs(session, program),
          f"a dialog came up after the alert: {session.display.windows_of(program)}")


CASES = {f.__name__: f for f in (hung_page_noticed_from_the_pointer, alert_is_no_hang)}

if __name__ == "__main__":
    sys.exit(run_cases(CASES))
