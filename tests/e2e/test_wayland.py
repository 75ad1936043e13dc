#!/usr/bin/env python3
"""End-to-end cases under a headless Wayland compositor (sway): the built program as a user of a
Wayland desktop meets it.

    test_wayland.py <case> --program <path of quarn-staging-test>

Each case gets a world of its own (see quarn_e2e.compositor). Focus and visibility
are the compositor's answers (swaymsg -t get_tree); activation tokens come from the compositor
as a launcher's do."""

import json
import os
import re
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quarn_e2e.session import run_cases  # noqa: E402
from quarn_e2e.vocabulary import (ORIGIN, READY, TASK, check, expect_answer, send_notification,  # noqa: E402
                                  shown_notification, wait_for, wait_navigated)

# The desktop page without the command queue, which stays the main window's.
CHILD_PATH = "/desktop?poll=0"
# What GTK and GLib print when the program misuses them.
TOOLKIT_COMPLAINT = re.compile(r"^.*\b(Gtk|Gdk|GLib|GLib-GObject|GLib-GIO)-(CRITICAL|WARNING)\b.*$", re.MULTILINE)


def no_toolkit_complaint(process):
    complaints = [m.group(0) for m in TOOLKIT_COMPLAINT.finditer(process.stderr())]
    check(not complaints, f"{process.name} wrote GTK or GLib warnings: {complaints}")


def check_no_egl_without_gpu(process):
    """Without a GPU render node the window's process draws without compositing and loads no EGL
    driver: no Mesa EGL, no software rasterizer."""
    dri = "/dev/dri"
    if os.path.isdir(dri) and any(n.startswith("renderD") for n in os.listdir(dri)):
        return
    with open(f"/proc/{process.pid}/maps", encoding="utf-8", errors="replace") as f:
        maps = f.read()
    loaded = sorted({line.split()[-1] for line in maps.splitlines()
                     if "libEGL_mesa" in line or "swrast_dri" in line})
    check(not loaded, f"the window's process loaded EGL drivers: {loaded}")


def focused(session, process, what, view_id=None):
    """The view (by default the main window's) once it has the focus."""
    return session.compositor.view(process, lambda v: v["focused"], what, view_id)


def child_window_takes_focus(session, program, main):
    """Opens a child window from the main window's page; it maps and takes the focus."""
    answer = session.webapp.wait_answer(
        command_id=session.webapp.queue_command("open_child_window", {"path": CHILD_PATH}))
    check(answer.get("ok") is True, f"open_child_window failed: {answer}")

    def probe():
        views = session.compositor.views(program)
        return (any(v["focused"] and v["id"] != main["id"] for v in views),
                [(v["id"], v["name"], v["focused"]) for v in views])
    wait_for("the child window to take the focus", probe)


def launch_again(session, name, token=None):
    env = {"XDG_ACTIVATION_TOKEN": token} if token else None
    second = session.program.launch(env=env, name=name)
    code = second.wait_exit()
    check(code == 0, f"{name} ended with {code}; stderr: {second.stderr()!r}")


def raised_by_second_launch(session):
    """The window reveals focused; a command is answered; a child window opens and takes the
    focus. A second launch without a token shows the main window but cannot take the focus
    back; one carrying a token the compositor issued (as a launcher's) does. Without a GPU the
    window's process has loaded no EGL driver."""
    session.start(wayland=True)
    session.webapp.configure(calls=[READY])
    program = session.program.launch()
    expect_answer(session.webapp.wait_answer("desktop_window_ready"))
    main = focused(session, program, "the main window to reveal with the focus")

    child_window_takes_focus(session, program, main)
    launch_again(session, "program-2")
    view = session.compositor.view(program, lambda v: v["visible"], "the main window to stay shown", main["id"])
    check(not view["focused"], "the main window took the focus without a token; the compositor gives none "
          "for GTK's own requests, so the case no longer tells a token's work apart")

    launch_again(session, "program-3", token=session.compositor.activation_token())
    focused(session, program, "the main window to take the focus with the launcher's token", main["id"])
    no_toolkit_complaint(program)
    check_no_egl_without_gpu(program)
    code = session.tray.quit(program)
    check(code == 0, f"the program ended with {code}; stderr: {program.stderr()[-800:]!r}")


def close_hides_with_tray(session):
    """With a tray host, closing the main window takes it off the screen; the tray's "Open"
    brings it back. Its state is saved, but a position saved under X11 stays untouched."""
    session.start(wayland=True)
    session.webapp.configure(calls=[READY])
    os.makedirs(session.program.config_dir())
    state_file = os.path.join(session.program.config_dir(), ".window-state.json")
    with open(state_file, "w", encoding="utf-8") as f:
        json.dump({"main": {"width": 1000, "height": 700, "x": 123, "y": 45}}, f)
    # The client's trace tells which version of the window protocol the toolkit binds.
    program = session.program.launch(env={"WAYLAND_DEBUG": "client"})
    focused(session, program, "the main window to reveal with the focus")
    session.tray.wait_lines(session.tray.watcher, "registered ", "asked host true")

    session.compositor.sway(f"[pid={program.pid}] kill")
    wait_for("the main window to leave the screen",
             lambda: (not session.compositor.views(program), session.compositor.views(program)))
    check(program.running(), f"closing the window ended the program with {program.popen.returncode}")
    session.tray.click("Open Quarn Staging")
    focused(session, program, "the main window to come back with the focus")
    no_toolkit_complaint(program)
    code = session.tray.quit(program)
    check(code == 0, f"the program ended with {code}; stderr: {program.stderr()[-800:]!r}")
    with open(state_file, encoding="utf-8") as f:
        main = json.load(f).get("main", {})
    check((main.get("x"), main.get("y")) == (123, 45), f"the position saved under X11 changed: {main}")
    # A tiled window is maximized where the compositor says so: sway 1.7 does; later ones say
    # tiled to a toolkit that binds the version of the protocol with tiled states.
    bound = re.search(r'\.bind\(\d+, "xdg_wm_base", (\d+)', program.stderr())
    check(bound is not None, "the program's Wayland trace shows no xdg_wm_base bound")
    states = session.compositor.tiled_window_states(int(bound.group(1)))
    check(main.get("maximized") is ("maximized" in states) and main.get("width", 0) > 0 and main.get("height", 0) > 0,
          f"the state file holds {main}; a tiled window's states: {states}")


def close_quits_without_tray(session):
    """Without a tray host (a desktop without a tray) the start prints no GTK warning, and
    closing the main window ends the program with status 0."""
    session.start(wayland=True, tray=False)
    session.webapp.configure(calls=[READY])
    program = session.program.launch()
    focused(session, program, "the main window to reveal with the focus")
    session.compositor.sway(f"[pid={program.pid}] kill")
    code = program.wait_exit(60)
    check(code == 0, f"the program ended with {code}; stderr: {program.stderr()[-800:]!r}")
    no_toolkit_complaint(program)


def notification_open_task(session):
    """A notification's "Open task", with the activation token the service sends just before
    it, opens the task in the main window and gives it the focus back from a child window."""
    session.start(wayland=True)
    session.notifications.start()
    session.webapp.configure(calls=[READY], navigate=True)
    program = session.program.launch()
    expect_answer(session.webapp.wait_answer("desktop_window_ready"))
    main = focused(session, program, "the main window to reveal with the focus")
    send_notification(session, TASK)
    shown = shown_notification(session, 1)
    child_window_takes_focus(session, program, main)

    session.notifications.call("Token", shown["id"], session.compositor.activation_token())
    session.notifications.call("Invoke", shown["id"], "default")
    wait_navigated(session, TASK)
    check(session.webapp.reports("navigated")[0]["href"] == ORIGIN + TASK,
          f"the page moved to {session.webapp.reports('navigated')}")
    focused(session, program, "the main window to take the focus with the service's token", main["id"])
    no_toolkit_complaint(program)


CASES = {f.__name__: f for f in (raised_by_second_launch, close_hides_with_tray, close_quits_without_tray,
                                  notification_open_task)}

if __name__ == "__main__":
    sys.exit(run_cases(CASES))
