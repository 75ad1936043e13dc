#!/usr/bin/env python3
"""scripts/demo.sh as a newcomer runs it, on a display of its own, without building:

    test_demo.py demo --program <path of quarn-staging-demo>

The demo page answers, the sign-in round trip completes through the browser stand-in and a real
second launch, the child window and the external link answer, a notification's "Open task" routes
the page, the demo workspace connects and its daemon answers its status, the tray's status line
follows it, the offered update downloads, installs and the program restarts into the release,
whose item the demo's tray window then shows, nothing lands in the caller's HOME or XDG folders,
the terminal gets only the demo's own lines, the tray window's quit item ends the demo, and the
demo's own world is gone once it ends."""

import glob
import os
import secrets
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quarn_e2e import identity  # noqa: E402
from quarn_e2e.session import run_cases  # noqa: E402
from quarn_e2e.vocabulary import SOURCE_DIR, Failure, check, wait_for  # noqa: E402

DEMO_SCRIPT = os.path.join(SOURCE_DIR, "scripts", "demo.sh")


def wait_note(session, text):
    """The first note that holds text."""
    def probe():
        notes = [n["text"] for n in session.webapp.reports("note")]
        return any(text in n for n in notes), f"notes so far: {notes}"
    wait_for(f"a note saying {text!r}", probe)


def caller_files(session):
    found = []
    for top in (session.home, session.config_home, session.data_home, session.cache_home):
        for folder, _, files in os.walk(top):
            found.extend(os.path.join(folder, f) for f in files)
    return found


def demo(session):
    demo_dir = os.path.dirname(session.program.path)
    with open(os.path.join(demo_dir, "origin"), encoding="utf-8") as f:
        port = int(f.read().strip().rsplit(":", 1)[1])
    session.display.start()
    before = caller_files(session)  # the window manager's own
    env = session.base_env()
    env.update({"QUARN_BUILD_DIR": os.path.dirname(demo_dir), "TMPDIR": session.root})
    script = session.spawn("demo", [DEMO_SCRIPT, "--no-build"], env=env)

    def world():
        if not script.running():
            raise Failure(f"demo.sh ended with {script.popen.returncode}; stderr: {script.stderr()[-800:]!r}")
        worlds = glob.glob(os.path.join(session.root, "quarn-demo.*"))
        return bool(worlds) and "demo: web application on" in script.stdout(), f"worlds {worlds}"
    wait_for("the demo's web application", world)
    root = glob.glob(os.path.join(session.root, "quarn-demo.*"))[0]
    session.webapp.use(port, os.path.join(root, "cert.pem"))

    ready = session.webapp.wait_answer("desktop_window_ready")
    check(ready.get("ok") is True and ready.get("value") is None, f"the demo page's first call answered {ready}")

    signed = session.webapp.queue_command("start_desktop_auth")
    check(session.webapp.wait_answer(command_id=signed).get("ok") is True, "start_desktop_auth failed on the demo page")
    outcome = wait_for("the session request", lambda: (bool(a := session.webapp.control("GET", "/__auth")), a))
    check([(o["codeKnown"], o["verifierMatches"]) for o in outcome] == [(True, True)],
          f"the web app judged the session requests so: {outcome}")
    wait_note(session, "the program given the link ended with status 0")

    external = session.webapp.queue_command("open_external", {"url": "https://example.org/"})
    answer = session.webapp.wait_answer(command_id=external)
    check(answer.get("ok") is True and answer.get("value") is None, f"open_external answered {answer}")
    wait_note(session, "asked to open https://example.org/")

    child = session.webapp.queue_command("open_child_window", {"path": "/demo/child"})
    answer = session.webapp.wait_answer(command_id=child)
    check(answer.get("ok") is True and answer.get("value") is None, f"open_child_window answered {answer}")
    wait_note(session, "A child window opened on /demo/child.")

    # Notifications: the demo's service shows each as a window; "Open task" routes the page.
    plain = session.webapp.queue_command("desktop_notification_send", {"title": "Plain", "body": "no task"})
    answer = session.webapp.wait_answer(command_id=plain)
    check(answer.get("ok") is True and answer.get("value") is None, f"a notification without a task answered {answer}")
    task = session.webapp.queue_command("desktop_notification_send",
                                        {"title": "Task 7", "body": "waits", "taskPath": "/demo-ws/tasks/task-7"})
    answer = session.webapp.wait_answer(command_id=task)
    check(answer.get("ok") is True and answer.get("value") is None, f"a notification with a task answered {answer}")
    popup = wait_for("the task notification's window", lambda: (
        bool(ids := session.display.query(["xdotool", "search", "--name", "^Quarn notification: Task 7$"]).split()),
        ids))[0]
    session.display.xdotool("windowactivate", "--sync", popup)
    session.display.xdotool("key", "--clearmodifiers", "Return")
    wait_note(session, "window.__quarnNavigate got the route /demo-ws/tasks/task-7")

    # The demo workspace: connecting starts its daemon, whose control channel then answers.
    code = secrets.token_urlsafe(32)
    session.secrets.add(code)
    workspace = "5d0c9a4e-7b21-4f3a-9c1e-2a6b8d4f0e17"
    connect = session.webapp.queue_command("local_runner_connect", {"workspaceId": workspace, "code": code})
    answer = session.webapp.wait_answer(command_id=connect)
    check(answer.get("ok") is True and answer["value"].get("connected") is True, f"connect answered {answer}")

    def daemon_status():
        asked = session.webapp.wait_answer(
            command_id=session.webapp.queue_command("local_runner_status", {"workspaceId": workspace}))
        value = asked.get("value") or {}
        return asked.get("ok") is True and value.get("recovering") is False, asked
    status = wait_for("the demo daemon's status", daemon_status)
    check(status["value"].get("connected") is True, f"the demo workspace's status: {status}")
    line = "demo: tray: Quarn Staging \u00b7 Local execution connected"
    wait_for("the tray's status line in the demo's output", lambda: (line in script.stdout(), script.stdout()[-600:]))

    registered = glob.glob(os.path.join(root, "data", "applications", "*.desktop"))
    check(registered, "the demo build registered no desktop entry in the demo's own folders")
    added = sorted(set(caller_files(session)) - set(before))
    check(not added, f"the demo wrote into the caller's folders: {added}")

    # The update: found at start, downloaded, installed, and the program back as the release.
    def update_status(test):
        def probe():
            asked = session.webapp.wait_answer(command_id=session.webapp.queue_command("desktop_update_status"))
            return asked.get("ok") is True and test(asked["value"]), asked
        return probe
    wait_for("the demo's release to be found", update_status(lambda s: s["phase"] == "available"))
    answer = session.webapp.wait_answer(command_id=session.webapp.queue_command("desktop_update_download"))
    check(answer.get("ok") is True, f"desktop_update_download answered {answer}")
    ready = wait_for("the downloaded release", update_status(lambda s: s["phase"] != "downloading"))
    check(ready["value"]["phase"] == "ready" and ready["value"]["error"] is None, f"after the download: {ready}")
    answer = session.webapp.wait_answer(command_id=session.webapp.queue_command("desktop_update_install"))
    check(answer.get("ok") is True and answer["value"]["phase"] == "installing", f"install answered {answer}")
    wait_note(session, f"Release {identity.of_program(session.program.path)['QUARN_NEXT_VERSION']} started")

    # The tray window follows the restarted program's item: said anew after it registers.
    def tray_follows():
        with open(os.path.join(root, "tray.out"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        items = [i for i, line in enumerate(lines) if line.startswith("registered ")]
        return len(items) >= 2 and any(line.startswith("tray: Quarn Staging") for line in lines[items[1]:]), lines
    wait_for("the tray window to show the restarted program", tray_follows)
    tray = session.display.query(["xdotool", "search", "--name", "^Quarn demo tray$"]).split()
    check(len(tray) == 1, f"the demo's tray windows: {tray}")
    # Its last button is the quit item, which ends the program and so the demo.
    geometry = dict(line.split("=")
                    for line in session.display.xdotool("getwindowgeometry", "--shell", tray[0]).split())
    session.display.xdotool("windowactivate", "--sync", tray[0])
    session.display.xdotool("mousemove", "--window", tray[0], str(int(geometry["WIDTH"]) // 2),
                            str(int(geometry["HEIGHT"]) - 26), "click", "1")
    code = script.wait_exit(60)
    check(code == 0, f"the demo ended with {code}; stderr: {script.stderr()[-800:]!r}")
    others = [line for line in script.stdout().splitlines() if not line.startswith("demo: ")]
    check(not others, f"the terminal got lines not of the demo: {others}")
    check(not os.path.exists(root), f"the demo's world {root} outlived it")


if __name__ == "__main__":
    sys.exit(run_cases({"demo": demo}))
