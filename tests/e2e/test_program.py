#!/usr/bin/env python3
"""End-to-end cases: the built program against the fixture web application.

    test_program.py <case> --program <path of quarn-staging-test>

Each case gets a world of its own (see quarn_e2e.session)."""

import hashlib
import html
import json
import os
import re
import secrets
import shlex
import shutil
import subprocess
import sys
import time
import urllib.parse

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quarn_e2e.session import run_cases  # noqa: E402
from quarn_e2e.vocabulary import (ORIGIN, READY, TASK, USER_AGENT, WINDOW_TITLE, check,  # noqa: E402
                                  expect_answer, form_pairs, send_notification, shown_notification,
                                  wait_for, wait_navigated)

START_AUTH = {"name": "start_desktop_auth"}
BAD_BACKGROUND = "background must be #rrggbb"
REVEAL_TIMER_SECONDS = 6.0
SETUP_FAILED = "Failed to setup app: error encountered during setup hook: "
LOGIN_URL = re.compile(r"https://localhost/login\?callbackUrl=%2Fdesktop-auth%3Fc%3D([0-9a-f]{64})%26channel%3Dstaging")


def since(process):
    return f"{(time.monotonic_ns() - process.started) / 1e9:.1f} s after launch"


def check_hidden(session, program, moment):
    """The main window must not be viewable yet. Only a window seen within 6 s of the launch
    is a fault for certain: from then on the setup timer may have revealed it, so a slow run
    says so and goes on."""
    viewable = session.display.viewable_windows(program)
    elapsed = (time.monotonic_ns() - program.started) / 1e9
    if not viewable:
        return
    check(elapsed >= REVEAL_TIMER_SECONDS, f"a window was viewable {moment} ({since(program)}): {viewable}")
    session.note(f"a window was viewable {moment}, but {since(program)} the setup timer may have shown it")


def wait_size(session, process, width, height):
    def probe():
        mains = [w for w in session.display.main_windows(process) if w.viewable]
        return any((w.width, w.height) == (width, height) for w in mains), f"main windows: {mains}"
    wait_for(f"the main window at {width}x{height}", probe)


def wait_colour(session, window, colour):
    # Inside the web view, away from any text of a page.
    x, y = window.width - 20, window.height - 20
    wait_for(f"the colour {colour} at ({x}, {y}) of the main window",
             lambda: ((seen := session.display.pixel(window, x, y)) == colour, seen), timeout=20)


def watch_windows(session, process, into):
    """Remembers every viewable window of process and any window with the main title."""
    def look():
        into.extend(w for w in session.display.windows_of(process) if w.viewable or w.name == WINDOW_TITLE)
    return look


def registration_files(session):
    """Identity and time of the files a scheme registration writes."""
    applications = os.path.join(session.data_home, "applications")
    paths = [os.path.join(applications, n) for n in sorted(os.listdir(applications))] \
        if os.path.isdir(applications) else []
    paths.append(os.path.join(session.config_home, "mimeapps.list"))
    return {p: (st.st_ino, st.st_mtime_ns) for p in paths if os.path.exists(p) for st in [os.stat(p)]}


def take_login_verifier(session):
    # The command answers once the opener is started, not when it has written its log.
    wait_for("the opener to run", lambda: (bool(c := session.program.opener_calls()) and all(c), c))
    calls = session.program.opener_calls()
    check(len(calls) == 1 and len(calls[0]) == 1,
          f"the opener should run once with one argument; it ran {len(calls)} times with "
          f"{[len(c) for c in calls]} arguments")
    login = calls[0][0]
    token = re.search(r"c%3D([0-9a-f]*)", login)
    if token:
        session.secrets.add(token.group(1))  # never shown from here on
    match = LOGIN_URL.fullmatch(login)
    check(match is not None, f"the opener got {login!r}, not the login URL form")
    return login, match.group(1)


# The cases.

def desktop_page_before_window(session):
    """The desktop page is asked for with the exact user agent while the window is unmapped."""
    session.start()
    session.webapp.configure(desktop="hold", calls=[READY])
    program = session.program.launch()
    request = session.webapp.wait_request("/desktop")
    check_hidden(session, program, "while the desktop page was still being requested")
    check(request["url"] == "/desktop", f"the page was requested as {request['url']!r}")
    check(request["headers"].get("host") == "localhost", f"Host was {request['headers'].get('host')!r}")
    check(request["headers"].get("user-agent") == USER_AGENT,
          f"User-Agent was {request['headers'].get('user-agent')!r}, not {USER_AGENT!r}")
    session.webapp.release_desktop()
    hello = session.webapp.wait_report("hello")
    check(hello["userAgent"] == USER_AGENT, f"the page's navigator.userAgent is {hello['userAgent']!r}")
    check(hello["bridge"] is True, "the page found no window.desktopBridge")
    expect_answer(session.webapp.wait_answer("desktop_window_ready"))
    session.display.wait_mapped(program)


def reveal_on_ready(session):
    """desktop_window_ready from the page maps the window; an invalid background does not."""
    session.start()
    # The page never finishes loading (a picture that never comes), so only the command or
    # the 6 s timer can reveal the window. Telling those two apart would take a timed
    # assertion; the window is only held to be hidden up to the command.
    session.webapp.configure(hang=True)
    program = session.program.launch()
    session.webapp.wait_report("hello")
    check_hidden(session, program, "before the page asked")
    bad = session.webapp.queue_command("desktop_window_ready", {"background": "#abc"})
    expect_answer(session.webapp.wait_answer(command_id=bad), error=BAD_BACKGROUND)
    check_hidden(session, program, "after a call with an invalid background")
    good = session.webapp.queue_command("desktop_window_ready")
    expect_answer(session.webapp.wait_answer(command_id=good))
    window = session.display.wait_mapped(program)
    session.display.wait_focused(window)
    check(not os.path.exists(os.path.join(session.program.data_dir(), "window-background")),
          "a call without a background wrote the window-background file")


def reveal_after_setup_timer(session):
    """The window maps after the 6 s timer when the page never calls desktop_window_ready and
    never finishes loading, and also when the desktop page is never answered at all."""
    session.start()
    session.webapp.configure(hang=True)
    program = session.program.launch()
    session.webapp.wait_report("hello")
    session.display.wait_mapped(program, timeout=60)
    check(not session.webapp.reports("answer") and not session.webapp.reports("loaded"),
          f"the page called or loaded after all: {session.webapp.reports()}")
    code = session.tray.quit(program)
    check(code == 0, f"quitting from the tray ended the program with {code}")

    session.webapp.configure(desktop="hold", hang=False)
    before = session.webapp.last_seq()
    second = session.program.launch(name="program-2")
    session.webapp.wait_request("/desktop", after=before)
    session.display.wait_mapped(second, timeout=60)
    late = [r for r in session.webapp.reports() if r["seq"] > before]
    check(not late, f"a page ran although none was served: {late}")


def background_kept(session):
    """The page's background is stored in window-background and paints the next start."""
    session.start()
    session.webapp.configure(calls=[{"name": "desktop_window_ready", "args": {"background": " #1E1E1E\n"}}])
    first = session.program.launch()
    expect_answer(session.webapp.wait_answer("desktop_window_ready"))
    window = session.display.wait_mapped(first)
    path = os.path.join(session.program.data_dir(), "window-background")
    check(os.path.exists(path), f"no {path} after the page reported its background")
    with open(path, "rb") as f:
        stored = f.read()
    check(stored == b"#1e1e1e", f"window-background holds {stored!r}, not b'#1e1e1e'")
    code = session.tray.quit(first)
    check(code == 0, f"quitting from the tray ended the program with {code}")

    # Nothing is loaded in the second run: what shows is the web view's own background.
    session.webapp.configure(desktop="hold", calls=[])
    second = session.program.launch(name="program-2")
    window = session.display.wait_mapped(second, timeout=60)
    wait_colour(session, window, "#1e1e1e")


def second_launch(session):
    """A second launch hands its deep link to the running instance, shows and focuses the
    minimized main window, makes no window of its own and exits 0."""
    session.start()
    session.webapp.configure(calls=[READY, START_AUTH])
    first = session.program.launch()
    window = session.display.wait_mapped(first)
    expect_answer(session.webapp.wait_answer("start_desktop_auth"))
    _, verifier = take_login_verifier(session)

    session.display.xdotool("windowminimize", "--sync", window.id)
    wait_for("the main window to be minimized",
             lambda: (not session.display.viewable_windows(first), session.display.windows_of(first)))

    registration = registration_files(session)
    check(registration, "the running instance registered no desktop entry")
    link = "quarn-staging://auth?code=second+launch"
    second = session.program.launch([link], name="program-2")
    seen = []
    code = second.wait_exit(while_waiting=watch_windows(session, second, seen))
    check(code == 0, f"the second launch ended with {code}; stderr: {second.stderr()!r}")
    check(not seen, f"the second launch showed windows of its own: {seen}")
    check(registration_files(session) == registration, "the second launch registered the scheme again: "
          f"{registration} became {registration_files(session)}")

    request = session.webapp.wait_request("/api/desktop-auth/session")
    pairs = form_pairs(request["query"])
    check([k for k, _ in pairs] == ["code", "verifier"], f"the session request carried {[k for k, _ in pairs]}")
    check(pairs[0][1] == "second launch", f"the session request's code is {pairs[0][1]!r}, not 'second launch'")
    check(pairs[1][1] == verifier, "the session request's verifier is not the one the login URL carried")

    shown = session.display.wait_mapped(first)
    check(shown.id == window.id, f"another window was shown: {shown} (was {window})")
    check("_NET_WM_STATE_HIDDEN" not in session.display.window_state(window.id),
          f"the main window is still minimized: {session.display.window_state(window.id)}")
    session.display.wait_focused(window)
    check(first.running(), f"the running instance ended with {first.popen.returncode}")


def sign_in(session):
    """start_desktop_auth opens the login page in the browser; the code comes back through a
    real second launch with quarn-staging://auth, and the main window asks the session
    endpoint with the same verifier."""
    session.start()
    session.webapp.configure(calls=[READY, START_AUTH])
    # The base URL as a user may write it: Unicode white space around it, slashes after it.
    program = session.program.launch(env={"QUARN_DESKTOP_URL": "\u2003 https://localhost/// \n"})
    session.display.wait_mapped(program)
    expect_answer(session.webapp.wait_answer("start_desktop_auth"))
    login, verifier = take_login_verifier(session)
    desktop = [r["url"] for r in session.webapp.requests() if r["path"].endswith("desktop")]
    check(desktop == ["/desktop"], f"the desktop page was requested as {desktop}")

    # The browser: sign-in page, then the callback, which hands over the deep link.
    target = urllib.parse.urlsplit(login)
    status, headers, _ = session.webapp.request("GET", f"{target.path}?{target.query}")
    check(status == 302, f"the login page answered {status}")
    callback = headers.get("location") or headers.get("Location")
    check(callback == f"/desktop-auth?c={verifier}&channel=staging", "the login page's callback is not "
          "/desktop-auth?c=<the verifier>&channel=staging")
    status, _, page = session.webapp.request("GET", callback)
    check(status == 200, f"/desktop-auth answered {status}")
    link = html.unescape(re.search(r'id="deep-link" href="([^"]+)"', page).group(1))
    code = dict(form_pairs(urllib.parse.urlsplit(link).query))["code"]

    second = session.program.launch([link], name="program-2")
    code_of_exit = second.wait_exit()
    check(code_of_exit == 0, f"the second launch ended with {code_of_exit}; stderr: {second.stderr()!r}")

    outcome = wait_for("the session request", lambda: (bool(a := session.webapp.control("GET", "/__auth")), a))
    check(outcome == [{"seq": outcome[0]["seq"], "codeKnown": True, "verifierMatches": True}],
          f"the web app judged the session requests so: {outcome}")
    request = session.webapp.requests("/api/desktop-auth/session")[0]
    expected = "?" + urllib.parse.urlencode([("code", code), ("verifier", verifier)])
    check(request["query"] == expected, "the session query is not code=<code, form-encoded>&verifier=<verifier>: "
          f"{request['query']!r}")
    check(request["headers"].get("user-agent") == USER_AGENT,
          f"the session request came with User-Agent {request['headers'].get('user-agent')!r}")
    for process in (program, second):
        check(verifier not in process.raw_output(), f"the verifier appeared in the output of {process.name}")
    check(program.running(), f"the program ended with {program.popen.returncode}")


def invalid_desktop_url(session):
    """A base URL that does not make a desktop URL stops start-up with the setup failure
    message, which names the variable and its value (credentials hidden), gives the parser's
    text and says what a valid value looks like; no window ever maps and nothing is asked of
    the web app."""
    session.start()
    session.secrets.add("hunter2")
    hint = "; it takes an absolute URL such as https://host:port"
    cases = [
        (" https://quarn:hunter2@bad host/ ",
         'invalid QUARN_DESKTOP_URL " https://***@bad host/ ": forbidden host code point' + hint),
        ("127.0.0.1:3000", 'invalid QUARN_DESKTOP_URL "127.0.0.1:3000": relative URL without a base' + hint),
    ]
    for number, (value, reason) in enumerate(cases, 1):
        program = session.program.launch(env={"QUARN_DESKTOP_URL": value}, name=f"program-{number}")
        seen = []
        code = program.wait_exit(while_waiting=watch_windows(session, program, seen))
        err = program.stderr()
        lines = [line for line in err.splitlines() if SETUP_FAILED in line]
        check(len(lines) == 1, f"standard error should hold one setup failure line; it holds {err!r}")
        want = SETUP_FAILED + reason
        check(lines[0] == want, f"the setup failure line is {lines[0]!r}, not {want!r}")
        check("hunter2" not in program.raw_output(), "the password in QUARN_DESKTOP_URL reached the output")
        check(code == 101, f"the program ended with {code}, not 101")
        check(not seen, f"windows were shown: {seen}")
    check(not session.webapp.requests(), f"the web app was asked: {[r['url'] for r in session.webapp.requests()]}")


def close_minimizes(session):
    """With a tray host showing the icon, closing the main window minimizes it and the program
    goes on; the tray's quit item ends it with status 0."""
    session.start()
    session.webapp.configure(calls=[READY])
    program = session.program.launch()
    window = session.display.wait_mapped(program)
    # The program has asked the watcher that took its item whether a host draws it.
    session.tray.wait_lines(session.tray.watcher, "registered ", "asked host true")
    session.display.close_window(window)
    wait_for("the main window to be minimized", lambda: (
        "_NET_WM_STATE_HIDDEN" in session.display.window_state(window.id), session.display.window_state(window.id)))
    check(program.running(), f"closing the window ended the program with {program.popen.returncode}")
    check([w.id for w in session.display.main_windows(program)] == [window.id],
          f"the main window was not kept: {session.display.main_windows(program)}")
    code = session.tray.quit(program)
    check(code == 0, f"the program ended with {code}; stderr: {program.stderr()!r}")
    # Debian 13's tray library says at every start that it is deprecated; nobody can act on that.
    check("libayatana-appindicator-WARNING" not in program.stderr(), f"stderr: {program.stderr()!r}")


def close_quits_without_tray(session):
    """With nothing on the desktop to show the tray icon, a minimized window would be lost:
    closing it stops local execution first, then the program ends with status 0."""
    session.start(tray=False)
    session.webapp.configure(calls=[READY])
    directory = session.program.add_connection(WORKSPACE, {"daemon": {"status": {"connected": True}},
                                                           "status": {"stdout": json.dumps({"connected": True})}})
    program = session.program.launch(program=session.program.with_runner())
    window = session.display.wait_mapped(program)
    session.display.close_window(window)
    code = program.wait_exit(60)
    check(code == 0, f"the program ended with {code}; stderr: {program.stderr()[-800:]!r}")
    halts = [r for r in runner_log(directory) if r["subcommand"] == "halt"]
    check(len(halts) == 1, f"the runner was halted {len(halts)} times before the exit")


def close_follows_tray_host(session):
    """Whether closing minimizes follows the desktop while the program runs: a watcher that
    appears later without a host, a host that registers with it, and that host leaving."""
    session.start(tray=False)
    session.webapp.configure(calls=[READY])
    program = session.program.launch()
    window = session.display.wait_mapped(program)
    watcher = session.tray.start_watcher("--no-host")
    session.tray.wait_lines(watcher, "registered ", "asked host false")
    host = session.tray.start_host()
    session.tray.wait_lines(watcher, "registered ", "host ", "asked host true")
    session.display.close_window(window)
    wait_for("the main window to be minimized", lambda: (
        "_NET_WM_STATE_HIDDEN" in session.display.window_state(window.id), session.display.window_state(window.id)))
    check(program.running(), f"closing the window ended the program with {program.popen.returncode}")

    session.tray.click("Open Quarn Staging")
    wait_for("the main window to come back", lambda: (
        "_NET_WM_STATE_HIDDEN" not in session.display.window_state(window.id), session.display.window_state(window.id)))
    host.stop()
    session.tray.wait_lines(watcher, "host gone ", "asked host false")
    session.display.close_window(window)
    code = program.wait_exit(60)
    check(code == 0, f"the program ended with {code}; stderr: {program.stderr()[-800:]!r}")


def close_waits_for_the_tray_host(session):
    """Closed before the desktop has said whether a host shows the tray icon, the main window is
    minimized until it answers: with a host the program goes on, without one it then ends."""
    session.start(tray=False)
    session.webapp.configure(calls=[READY])
    for options, answer in (((), "asked host true"), (("--no-host",), "asked host false")):
        watcher = session.tray.start_watcher(*options, "--answer-host-after", "6000")
        program = session.program.launch(name=f"program-{answer.split()[-1]}")
        window = session.display.wait_mapped(program)
        session.tray.wait_lines(watcher, "registered ")
        check("asked host" not in watcher.stdout(), f"the watcher answered before the close: {watcher.stdout()!r}")
        session.display.close_window(window)
        wait_for("the main window to be minimized", lambda: (
            "_NET_WM_STATE_HIDDEN" in session.display.window_state(window.id), session.display.window_state(window.id)))
        check(program.running(), f"closing the window ended the program with {program.popen.returncode}")
        session.tray.wait_lines(watcher, answer)
        if answer == "asked host true":
            check(program.running(), f"the host's answer ended the program with {program.popen.returncode}")
            code = session.tray.quit(program)
        else:
            code = program.wait_exit(60)
        check(code == 0, f"the program ended with {code}; stderr: {program.stderr()[-800:]!r}")
        watcher.stop()


def unusable_runtime_dir(session):
    """A runtime folder that cannot take the tray's icon file does not stop the start: the
    window shows and the tray item registers, with its icon written elsewhere."""
    session.start()
    session.webapp.configure(calls=[READY])
    blocked = os.path.join(session.root, "not-a-folder")
    with open(blocked, "w", encoding="utf-8") as f:
        f.write("a file where the runtime folder should be\n")
    program = session.program.launch(env={"XDG_RUNTIME_DIR": os.path.join(blocked, "runtime")})
    session.display.wait_mapped(program)
    item = session.tray.item()
    check(item["Id"] == "quarn-local", f"the tray item's Id is {item['Id']!r}")
    check(item["IconName"].startswith(session.cache_home) and os.path.exists(item["IconName"]),
          f"the tray item's icon is {item['IconName']!r}")
    code = session.tray.quit(program)
    check(code == 0, f"the program ended with {code}; stderr: {program.stderr()[-800:]!r}")


def window_state_roundtrip(session):
    """A size set by the user is saved when the program quits and restored at the next start,
    without showing the window before its reveal."""
    session.start()
    session.webapp.configure(calls=[READY])
    first = session.program.launch()
    window = session.display.wait_mapped(first)
    check((window.width, window.height) == (1280, 820), f"the main window first mapped as {window}")
    session.display.xdotool("windowsize", "--sync", window.id, "1000", "700")
    wait_size(session, first, 1000, 700)
    code = session.tray.quit(first)
    check(code == 0, f"quitting from the tray ended the program with {code}")

    path = os.path.join(session.program.config_dir(), ".window-state.json")
    check(os.path.exists(path), f"no {path} after the program quit")
    with open(path, encoding="utf-8") as f:
        saved = json.load(f)
    main = saved.get("main", {})
    check((main.get("width"), main.get("height")) == (1000, 700), f"the state file holds {saved}")
    check("visible" not in main, f"the state file records visibility: {saved}")

    session.webapp.configure(desktop="hold")
    before = session.webapp.last_seq()
    second = session.program.launch(name="program-2")
    session.webapp.wait_request("/desktop", after=before)
    check_hidden(session, second, "with its state restored, before any reveal")
    session.webapp.release_desktop()
    session.display.wait_mapped(second)
    wait_size(session, second, 1000, 700)


def parse_exec(value):
    """The argument vector of a desktop entry's Exec value: string escapes first, then the
    quoting of the Exec key."""
    unescaped, i = "", 0
    escapes = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value) and value[i + 1] in escapes:
            unescaped += escapes[value[i + 1]]
            i += 2
        else:
            unescaped += value[i]
            i += 1
    args, current, quoted, i, started = [], "", False, 0, False
    while i < len(unescaped):
        c = unescaped[i]
        if quoted:
            if c == "\\" and i + 1 < len(unescaped) and unescaped[i + 1] in '"`$\\':
                current += unescaped[i + 1]
                i += 1
            elif c == '"':
                quoted = False
            else:
                current += c
        elif c == '"':
            quoted, started = True, True
        elif c == " ":
            if started:
                args.append(current)
            current, started = "", False
        else:
            current += c
            started = True
        i += 1
    check(not quoted, f"unterminated quote in Exec {value!r}")
    if started:
        args.append(current)
    # Field codes last: "%%" stands for "%".
    return [a if a == "%u" else a.replace("%%", "%") for a in args]


def desktop_entry(session):
    """The scheme registration: a valid desktop entry naming this program, the default handler
    of x-scheme-handler/quarn-staging, and its Exec line hands a link to the running instance."""
    session.start()
    session.webapp.configure(calls=[READY])
    # Installed where every character that Exec must quote or escape is in the path.
    installed = os.path.join(session.root, 'Quarn "Apps" $HOME `x` 100% back\\slash', "quarn-staging")
    session.program.path = session.program.install(installed)
    program = session.program.launch()
    session.display.wait_mapped(program)

    env = session.base_env()
    query = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/quarn-staging"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    name = query.stdout.strip()
    check(query.returncode == 0 and name.endswith(".desktop"),
          f"xdg-mime names {name!r} (status {query.returncode}, {query.stderr.strip()!r})")
    applications = os.path.join(session.data_home, "applications")
    entry = os.path.join(applications, name)
    check(os.path.isfile(entry), f"{name} is not in {applications}: {os.listdir(applications)}")

    validate = subprocess.run(["desktop-file-validate", entry], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    check(validate.returncode == 0 and "error" not in validate.stdout,
          f"desktop-file-validate: status {validate.returncode}: {validate.stdout}")

    with open(entry, encoding="utf-8") as f:
        keys = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line and not line.startswith("#"))
    check(keys.get("Name") == WINDOW_TITLE, f"the entry's Name is {keys.get('Name')!r}")
    check("x-scheme-handler/quarn-staging" in keys.get("MimeType", "").split(";"),
          f"the entry's MimeType is {keys.get('MimeType')!r}")
    # The icon the menu and the dock show: installed for the user where the icon theme finds it.
    icon = keys.get("Icon", "")
    icons = [os.path.join(session.data_home, "icons", "hicolor", f"{n}x{n}", "apps", f"{icon}.png") for n in (32, 128)]
    check(icon and all(os.path.isfile(i) for i in icons), f"the entry's Icon {icon!r} is not installed: {icons}")
    argv = parse_exec(keys.get("Exec", ""))
    check(argv[-1:] == ["%u"] and len(argv) == 2
          and os.path.realpath(argv[0]) == os.path.realpath(session.program.path),
          f"Exec {keys.get('Exec')!r} does not start {session.program.path} with %u")

    with open(os.path.join(applications, "mimeinfo.cache"), encoding="utf-8") as f:
        cache = f.read()
    check(f"x-scheme-handler/quarn-staging={name};" in cache, f"mimeinfo.cache holds {cache!r}")

    # What the desktop runs for a link: the Exec line with %u replaced.
    link = "quarn-staging://auth?code=from-entry"
    command = [link if a == "%u" else a for a in argv]
    handed = session.spawn("program-2", command, env=session.program.env())
    code = handed.wait_exit()
    check(code == 0, f"{shlex.join(command)} ended with {code}; stderr: {handed.stderr()!r}")
    check(program.running(), f"the running instance ended with {program.popen.returncode}")


def product_trusts_no_test_certificate(session):
    """Run with the product build: it carries no test hook, so the certificate that
    QUARN_TEST_CA_FILE names is not trusted and the web app is never asked for a page. Neither
    the hook nor the demo's origin is in it at all."""
    demo_origin = os.environ.get("QUARN_DEMO_ORIGIN")
    check(demo_origin, "QUARN_DEMO_ORIGIN (the demo build's origin) is not set; ctest sets it")
    with open(session.program.path, "rb") as f:
        image = f.read()
    for marker in ("QUARN_TEST_CA_FILE", demo_origin):
        check(marker.encode() not in image, f"the product build holds {marker!r}")
    session.start()
    session.webapp.configure(calls=[READY])
    program = session.program.launch(env={"QUARN_DESKTOP_URL": ORIGIN})
    # A page, when trusted, is asked for before its load ends and the window is revealed.
    window = session.display.wait_mapped(program, timeout=60)
    # Refused as ever, with the shell's page that says so, and no way on past it.
    session.display.wait_error_page(window)
    check(not session.webapp.requests(),
          f"the product build fetched {[r['url'] for r in session.webapp.requests()]} "
          "over a connection only the test certificate vouches for")


# The local runner flow.

# The permission table grants the runner commands to the main window alone, so a child
# window's call ends at the bridge before any command body could refuse it.
CHILD_REFUSED = "Command local_runner_connect not allowed by ACL"
WORKSPACE = "5d0c9a4e-7b21-4f3a-9c1e-2a6b8d4f0e17"
JOB = "9b3e2f10-4c5d-4e6f-8a7b-1c2d3e4f5a6b"


def connection_dir(session):
    found = [os.path.join(d, WORKSPACE) for d in
             [os.path.join(session.program.data_dir(), "local-execution", n)
              for n in sorted(os.listdir(os.path.join(session.program.data_dir(), "local-execution")))]
             if os.path.isdir(os.path.join(d, WORKSPACE))]
    check(len(found) == 1, f"the workspace's connection directory: {found}")
    return found[0]


def runner_log(directory, name="fake-runner.log"):
    path = os.path.join(directory, name)
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def runner_call(session, name, args):
    answer = session.webapp.wait_answer(command_id=session.webapp.queue_command(name, args))
    check(answer.get("ok") is True, f"{name} failed: {answer}")
    return answer["value"]


def local_runner_flow(session):
    """From the page in the main window: connect a workspace, prepare it, read its status,
    interrupt a job, read usage, disconnect. The connection code reaches the runner on its
    standard input only. The same connect from a child window is refused."""
    session.start()
    session.webapp.configure(calls=[READY])
    code = secrets.token_urlsafe(32)
    session.secrets.add(code)
    check(len(code) == 43, "a connection code is 43 base64url characters")
    program = session.program.launch(program=session.program.with_runner())
    session.display.wait_mapped(program)
    ws = {"workspaceId": WORKSPACE}

    # The runner's own status subcommand answers only through a daemon, so the shell's
    # supervision has one to start; the steering waits where the connection will be made.
    steering = os.path.join(session.program.data_dir(), "local-execution", "https___localhost", WORKSPACE)
    os.makedirs(steering)
    with open(os.path.join(steering, "fake-runner.json"), "w", encoding="utf-8") as f:
        json.dump({"status": {"exitCode": 1, "stderr": "no daemon answers"}}, f)

    connected = runner_call(session, "local_runner_connect", dict(ws, code=code))
    check(connected == {"connected": True, "runnerId": "fake-runner-id"}, f"connect answered {connected}")
    directory = connection_dir(session)
    check(os.stat(directory).st_mode & 0o777 == 0o700, f"the connection directory has mode "
                                                      f"{oct(os.stat(directory).st_mode & 0o777)}")
    prepared = runner_call(session, "local_runner_prepare", ws)
    check(prepared == {"connected": True, "origin": ORIGIN, "workspaceId": WORKSPACE}, f"prepare answered {prepared}")

    check(directory == steering, f"the connection was made in {directory}, not {steering}")
    # Until the daemon announces its endpoint the shell asks the runner's status subcommand.
    broker = os.path.join(directory, "broker.json")
    wait_for("the daemon's endpoint", lambda: (os.path.exists(broker), os.listdir(directory)))
    status = runner_call(session, "local_runner_status", ws)
    check(status == {"available": True, "capabilities": [], "connected": True, "error": None, "recovering": False,
                     "revoked": False, "runnerId": "fake-runner-id"}, f"status answered {status}")
    control = runner_log(directory, "fake-runner.control.log")
    check(control and all(r["authorized"] and r["url"] == "/control" for r in control),
          f"the daemon's control channel saw {control}")

    interrupted = runner_call(session, "local_runner_interrupt", dict(ws, jobId=JOB))
    check(interrupted == {"accepted": True}, f"interrupt answered {interrupted}")
    line = json.dumps({"jobId": JOB, "type": "interrupt"}, separators=(",", ":")) + "\n"
    wait_for("the interrupt on the daemon's standard input", lambda: (
        (seen := open(os.path.join(directory, "fake-runner.stdin.log")).read()
         if os.path.exists(os.path.join(directory, "fake-runner.stdin.log")) else "") == line, seen))

    request = {"period": "day"}
    usage = runner_call(session, "local_runner_usage", dict(ws, request=request))
    check(usage == {"received": request, "subcommand": "usage"}, f"usage answered {usage}")

    disconnected = runner_call(session, "local_runner_disconnect", ws)
    check(disconnected == {"connected": False}, f"disconnect answered {disconnected}")
    after = runner_call(session, "local_runner_status", ws)
    check(after.get("connected") is False and after.get("revoked") is True, f"status after disconnect: {after}")

    runs = runner_log(directory)
    configure = [r for r in runs if r["subcommand"] == "configure"]
    check([json.loads(bytes.fromhex(r["stdinHex"]))["type"] for r in configure] == ["connect", "prepare", "disconnect"],
          f"configure ran {len(configure)} times")
    check(configure[0].get("codeSha256") == hashlib.sha256(code.encode()).hexdigest(),
          "the runner's standard input did not carry the connection code")
    daemons = [r for r in runs if r["subcommand"] == "daemon"]
    check(len(daemons) == 1, f"{len(daemons)} daemons were started")

    # A child window on the same page may not connect.
    child_code = secrets.token_urlsafe(32)
    session.secrets.add(child_code)
    calls = json.dumps([{"name": "local_runner_connect", "args": dict(ws, code=child_code)}])
    path = "/desktop?poll=0&calls=" + urllib.parse.quote(calls)
    check(runner_call(session, "open_child_window", {"path": path}) is None, "open_child_window failed")

    def child_answer():
        answers = [a for a in session.webapp.reports("answer")
                   if "poll=0" in a["href"] and a["name"] == "local_runner_connect"]
        return bool(answers), answers
    refused = wait_for("the child window's answer", child_answer)[0]
    check(refused.get("ok") is False and refused.get("error") == CHILD_REFUSED,
          f"the child window's connect should fail with {CHILD_REFUSED!r}; it saw {refused}")
    check(len([r for r in runner_log(directory) if r["subcommand"] == "configure"]) == 3,
          "the child window's connect reached the runner")

    # Only standard input carried a code: no command line, environment, output or runner file.
    for run in runner_log(directory):
        for field in ("cmdlineHex", "environHex", "stdinHex"):
            text = bytes.fromhex(run[field]).decode("utf-8", "replace")
            check(code not in text and child_code not in text, f"a code appeared in the {field} of a "
                                                               f"{run['subcommand']} run")
    for name in os.listdir(directory):
        with open(os.path.join(directory, name), "rb") as f:
            check(code.encode() not in f.read(), f"the connection code landed in {name}")
    check(code not in program.raw_output() and child_code not in program.raw_output(),
          "a connection code appeared in the program's output")


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def started_programs_outlive_the_shell(session):
    """The sign-in terminal and what the review opener starts have the program's own standard
    streams: each still writes to both after the program has quit, and lives on. A review
    target holding a tab is opened as it is."""
    session.start()
    session.webapp.configure(calls=[READY])
    session.program.add_connection(WORKSPACE, {
        "status": {"exitCode": 1, "stderr": "no daemon answers"},
        "review": {"stdout": json.dumps({"target": "/srv/a\tfolder"})}})
    terminal_log = os.path.join(session.root, "terminal.log")
    terminal_hold = os.path.join(session.root, "terminal.hold")
    child_hold = os.path.join(session.root, "opened.hold")
    for hold in (terminal_hold, child_hold):
        open(hold, "w").close()
    program = session.program.launch(program=session.program.with_runner(), env={
        "FAKE_TERMINAL_LOG": terminal_log, "FAKE_TERMINAL_HOLD": terminal_hold,
        "FAKE_OPENER_CHILD_HOLD": child_hold})
    session.display.wait_mapped(program)
    ws = {"workspaceId": WORKSPACE}

    check(runner_call(session, "local_runner_login", dict(ws, provider="codex")) is None, "the sign-in failed")
    wait_for("the terminal", lambda: ("pid=" in (seen := read_text(terminal_log)), seen))
    opened = runner_call(session, "local_runner_review", dict(ws, request={"action": "folder"}))
    check(opened == {"opened": True}, f"review answered {opened}")
    check(session.program.opener_calls() == [["/srv/a\tfolder"]],
          f"the opener was given {session.program.opener_calls()}")

    code = session.tray.quit(program)
    check(code == 0, f"the program ended with {code}; stderr: {program.stderr()[-800:]!r}")
    for hold in (terminal_hold, child_hold):
        os.remove(hold)
    for what, done in (("the terminal", terminal_log + ".after"),
                       ("the opened program", session.program.opener_log + ".child")):
        wait_for(f"{what} to write after the quit", lambda: (read_text(done) == "wrote\n", read_text(done)))
    for stream in (program.stdout(), program.stderr()):
        check(stream.count("still here") == 2, f"the program's stream did not get both lines: {stream[-800:]!r}")


HOME = "/ws-1/home"


def second_launch_with(session, link, name):
    second = session.program.launch([link], name=name)
    code = second.wait_exit()
    check(code == 0, f"the launch with {link} ended with {code}; stderr: {second.stderr()!r}")


def ready_with_notifications(session, program=None, **page):
    """The session with the notification service, the program (program: another copy of it) up
    and its window ready: (the process, its main window)."""
    session.start()
    session.notifications.start()
    session.webapp.configure(calls=[READY], **page)
    process = session.program.launch(program=program) if program else session.program.launch()
    window = session.display.wait_mapped(process)
    expect_answer(session.webapp.wait_answer("desktop_window_ready"))
    return process, window


def notification_in_page(session):
    """On a page that defines window.__quarnNavigate, "Open task" and a notification link both
    hand the route to the page, which moves without a load."""
    program, _ = ready_with_notifications(session, navigate=True)

    send_notification(session)
    plain = shown_notification(session, 1)
    check(plain["actions"] == [], f"a notification without a task has actions: {plain}")
    send_notification(session, TASK)
    shown = shown_notification(session, 2)
    check(shown["appName"] == WINDOW_TITLE and shown["appIcon"] == os.path.basename(session.program.path),
          f"the notification was sent as {shown['appName']!r} with the icon {shown['appIcon']!r}")
    check(shown["actions"] == ["default", "Open task"] and shown["summary"] == "A task needs you",
          f"the notification with a task was shown as {shown}")

    session.notifications.call("Invoke", shown["id"], "default")
    wait_navigated(session, TASK)
    navigated = session.webapp.reports("navigated")[0]
    check(navigated["href"] == ORIGIN + TASK, f"the page moved to {navigated['href']}")

    second_launch_with(session, "quarn-staging://notification?path=%2Fws-1%2Fhome", "program-2")
    wait_navigated(session, HOME)
    loads = [r["path"] for r in session.webapp.requests() if r["path"] in (TASK, HOME)]
    check(not loads, f"the task pages were loaded although the page routes itself: {loads}")
    check(program.running(), f"the program ended with {program.popen.returncode}")


def notification_follows_in_page_routes(session):
    """The foreground test reads the address the page shows now: after the page routes itself to
    a task (pushState), and after a fragment on it, a notification for that task is not shown;
    after it replaces its address with another page's, it is."""
    program, window = ready_with_notifications(session)
    session.display.wait_focused(window)

    def route(**to):
        command_id = session.webapp.queue_command("fixture:route", to)
        return wait_for(f"the page to route {to}", lambda: (
            bool(mine := [r for r in session.webapp.reports("routed") if r["id"] == command_id]), mine))[0]["href"]

    for to, href, shown in (({"push": TASK}, ORIGIN + TASK, 0),
                            ({"hash": "comments"}, ORIGIN + TASK + "#comments", 0),
                            ({"replace": "/ws-1/tasks/other"}, ORIGIN + "/ws-1/tasks/other", 1)):
        check(route(**to) == href, f"the page did not move to {href}")
        send_notification(session, TASK)
        calls = session.notifications.calls()
        check(len(calls) == shown, f"after {to} the service was asked to show {len(calls)} notifications, not {shown}")
    loads = [r["path"] for r in session.webapp.requests() if r["path"].startswith("/ws-1/")]
    check(not loads, f"the page loaded {loads} while it routed itself")


def notification_icon_after_upgrade(session):
    """A package upgrade replaces the program's file while it runs: its notifications still
    carry the program's name as their icon, not that of the deleted file."""
    installed = session.program.install(os.path.join(session.root, "bin", os.path.basename(session.program.path)))
    program, _ = ready_with_notifications(session, program=installed)

    # As the package manager does it: the new file is renamed over the running one.
    shutil.copy2(session.program.path, installed + ".new")
    os.rename(installed + ".new", installed)
    running = os.readlink(f"/proc/{program.popen.pid}/exe")
    check(running.endswith(" (deleted)"), f"the running program's file reads {running!r}")

    send_notification(session)
    shown = shown_notification(session, 1)
    check(shown["appIcon"] == os.path.basename(installed), f"the notification's icon is {shown['appIcon']!r}")
    check(program.running(), f"the program ended with {program.popen.returncode}")


def notification_full_load(session):
    """On a page without window.__quarnNavigate, "Open task" loads the task page; a
    notification for that page while it is in front is not shown; a notification link then
    loads its page too."""
    program, window = ready_with_notifications(session)

    send_notification(session, TASK)
    shown = shown_notification(session, 1)
    session.notifications.call("Invoke", shown["id"], "default")
    session.webapp.wait_request(TASK)

    def task_page():
        hellos = [r["href"] for r in session.webapp.reports("hello")]
        return ORIGIN + TASK in hellos, f"pages that said hello: {hellos}"
    wait_for("the task page in the main window", task_page)
    session.display.wait_focused(window)
    send_notification(session, TASK)  # from the task page itself, in front
    send_notification(session, HOME)  # a home page is never in front
    home = shown_notification(session, 2)
    check(home["actions"] == ["default", "Open task"], f"the home page's notification was shown as {home}")

    before = session.webapp.last_seq()
    second_launch_with(session, f"quarn-staging://notification?path={HOME}", "program-2")
    session.webapp.wait_request(HOME, after=before)
    check(program.running(), f"the program ended with {program.popen.returncode}")


def tray_status_and_quit(session):
    """The tray item of the running program: its identity, its menu, the status line of two
    connections of which one runs a task, and the quit item that stops both runners first."""
    session.start()
    session.webapp.configure(calls=[READY])
    root = os.path.join(session.program.data_dir(), "local-execution", "https___localhost")
    busy, idle = WORKSPACE, WORKSPACE[:-1] + ("0" if WORKSPACE[-1] != "0" else "1")
    for workspace, status in ((busy, {"connected": True, "activeTaskId": "task-1"}), (idle, {"connected": True})):
        directory = os.path.join(root, workspace)
        os.makedirs(directory)
        with open(os.path.join(directory, "connection.json"), "w", encoding="utf-8") as f:
            json.dump({"workspaceId": workspace}, f)
        with open(os.path.join(directory, "fake-runner.json"), "w", encoding="utf-8") as f:
            # Answered by the daemon once supervision started it, and by the status subcommand before.
            json.dump({"daemon": {"status": status}, "status": {"stdout": json.dumps(status)}}, f)
    program = session.program.launch(program=session.program.with_runner())
    session.display.wait_mapped(program)

    item = session.tray.item(lambda item: item["menu"][0]["label"] == "1 local task active", timeout=60)
    check(item["Id"] == "quarn-local", f"the tray item's Id is {item['Id']!r}")
    check(item["Status"] == "Active", f"the tray item's Status is {item['Status']!r}")
    check(item["Title"] == "Quarn Staging \u00b7 1 local task active", f"the tray item's Title is {item['Title']!r}")
    check(item["IconName"].endswith(".png") and os.path.exists(item["IconName"]),
          f"the tray item's icon is {item['IconName']!r}")
    menu = [(e["type"], e["label"], e["enabled"]) for e in item["menu"]]
    check(menu == [("standard", "1 local task active", False), ("separator", "", True),
                   ("standard", "Open Quarn Staging", True), ("standard", "Stop local runs and quit", True)],
          f"the tray menu is {menu}")

    session.tray.click("1 local task active")  # disabled: nothing happens
    code = session.tray.quit(program, label="Stop local runs and quit")
    check(code == 0, f"the program ended with {code}; stderr: {program.stderr()[-800:]!r}")
    for workspace in (busy, idle):
        halts = [r for r in runner_log(os.path.join(root, workspace)) if r["subcommand"] == "halt"]
        check(len(halts) == 1, f"the runner of {workspace} was halted {len(halts)} times")


CASES = {f.__name__: f for f in (
    desktop_page_before_window,
    reveal_on_ready,
    reveal_after_setup_timer,
    background_kept,
    second_launch,
    sign_in,
    invalid_desktop_url,
    close_minimizes,
    close_quits_without_tray,
    close_follows_tray_host,
    close_waits_for_the_tray_host,
    unusable_runtime_dir,
    tray_status_and_quit,
    window_state_roundtrip,
    desktop_entry,
    product_trusts_no_test_certificate,
    local_runner_flow,
    started_programs_outlive_the_shell,
    notification_in_page,
    notification_follows_in_page_routes,
    notification_full_load,
    notification_icon_after_upgrade,
)}

if __name__ == "__main__":
    sys.exit(run_cases(CASES))
