"""What the end-to-end cases, the peers of their world and the benchmarks all speak: the
program's identity, failing and skipping, waits with deadlines that say what they saw, secrets
kept out of what is shown, the processes /proc tells of, and the calls, notifications and
dialogs that more than one case script meets."""

import os
import select
import time
import urllib.parse

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures")

APP_IDENTIFIER = "app.quarn.desktop.staging"
WINDOW_TITLE = "Quarn Staging"
ORIGIN = "https://localhost"
USER_AGENT = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) "
              "Version/17.4 Safari/605.1.15 QuarnDesktop/0.1.2")

SKIP = 77  # ctest's SKIP_RETURN_CODE for the e2e entries

READY = {"name": "desktop_window_ready"}  # the call that reveals the main window
TASK = "/ws-1/tasks/task-9"  # a task page of the fixture's workspace
HUNG_TITLE = "Quarn Staging is not responding"
HANG_PATIENCE = 10.0  # seconds unresponsive before the dialog asks, and again after Wait


class Failure(AssertionError):
    pass


class Skip(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, probe, timeout=30.0, interval=0.05):
    """Calls probe() until it answers (True, value); fails after timeout with the last thing
    probe() reported seeing."""
    deadline = time.monotonic() + timeout
    seen = None
    while True:
        done, seen = probe()
        if done:
            return seen
        if time.monotonic() >= deadline:
            raise Failure(f"{what}: not seen within {timeout:.0f} s; last seen: {seen}")
        time.sleep(interval)


def read_line(stream, timeout, what):
    deadline = time.monotonic() + timeout
    buffer = b""
    fd = stream.fileno()
    while b"\n" not in buffer:
        left = deadline - time.monotonic()
        if left <= 0:
            raise Failure(f"{what}: no line within {timeout:.0f} s (read {buffer!r})")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                raise Failure(f"{what}: ended before its line (read {buffer!r})")
            buffer += chunk
    return buffer.split(b"\n", 1)[0].decode("utf-8", "replace")


def redact(text, secrets):
    for secret in secrets:
        if secret:
            text = text.replace(secret, "<secret>")
    return text


def form_pairs(query):
    return urllib.parse.parse_qsl(query.lstrip("?"), keep_blank_values=True)


# Processes, as /proc tells of them.

def process_stats():
    """(pid, command name, the fields of /proc/<pid>/stat after the name) of every process; one
    that ends meanwhile is left out."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        yield int(entry), stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry, _, fields in process_stats():
        children.setdefault(int(fields[1]), []).append(entry)
    out, todo = [], [pid]
    while todo:
        current = todo.pop()
        out.append(current)
        todo.extend(children.get(current, []))
    return out


def memory_bytes(pid):
    """(PSS, private) of pid from smaps_rollup; (0, 0) once it is gone."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in ("Pss", "Private_Clean", "Private_Dirty"):
                    fields[name] = int(rest.split()[0]) * 1024
    except OSError:
        pass
    return fields.get("Pss", 0), fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)


# What the pages of the fixture web app are asked, and what they answer.

def expect_answer(answer, value=None, error=None):
    if error is None:
        check(answer.get("ok") is True and answer.get("value") == value,
              f"{answer['name']} should answer {value!r}; the page saw {answer}")
    else:
        check(answer.get("ok") is False and answer.get("error") == error,
              f"{answer['name']} should fail with {error!r}; the page saw {answer}")


def send_notification(session, task_path=None):
    args = {"title": "A task needs you", "body": "The agent waits for an answer"}
    if task_path is not None:
        args["taskPath"] = task_path
    expect_answer(session.webapp.wait_answer(
        command_id=session.webapp.queue_command("desktop_notification_send", args)))


def shown_notification(session, count):
    """The newest of count notifications the service was asked to show."""
    calls = wait_for(f"{count} notification(s) at the service",
                     lambda: (len(c := session.notifications.calls()) >= count, c))
    check(len(calls) == count, f"the service was asked to show {len(calls)} notifications, not {count}: {calls}")
    return calls[-1]


def wait_navigated(session, route):
    def probe():
        routes = [r["route"] for r in session.webapp.reports("navigated")]
        return route in routes, f"routes handed to window.__quarnNavigate: {routes}"
    wait_for(f"the page to be handed {route}", probe)


# Keys, and the not-responding dialog.

def press(session, window, keys):
    session.display.xdotool("windowactivate", "--sync", window)
    session.display.xdotool("key", "--clearmodifiers", keys)
    session.note(f"pressed {keys}")


def hang_dialogs(session, program):
    return [w for w in session.display.windows_of(program) if w.name == HUNG_TITLE and w.viewable]


def wait_hang_dialog_gone(session, program, what):
    wait_for(what, lambda: (not hang_dialogs(session, program), session.display.windows_of(program)))
    session.note(what)
