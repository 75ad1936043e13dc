#!/usr/bin/env python3
"""End-to-end cases of the self-update: the program, a release server of the test's own on
loopback, keys and signatures made with the minisign program, and fake installers.

    test_update.py <case> --program <path>"""

import base64
import json
import os
import shlex
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quarn_e2e import identity  # noqa: E402
from quarn_e2e.session import run_cases  # noqa: E402
from quarn_e2e.vocabulary import APP_IDENTIFIER, FIXTURES, ORIGIN, READY, check, read_line, wait_for  # noqa: E402

RELEASE_SERVER = os.path.join(FIXTURES, "updates", "release_server.py")
INSTALLERS = os.path.join(FIXTURES, "bin")


def system_platform_key():
    """The platforms entry of the package built for this machine's release, from its os-release."""
    for path in ("/etc/os-release", "/usr/lib/os-release"):
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                fields = dict(line.split("=", 1) for line in shlex.split(f.read(), comments=True) if "=" in line)
            return f"linux-x86_64-{fields.get('ID', 'linux')}-{fields.get('VERSION_ID')}"
    raise SystemExit("this machine has no os-release")
MARKER_ARG = "--e2e-launch-marker"
BUS_NAME = APP_IDENTIFIER + ".SingleInstance"


def run(argv, **kwargs):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    check(done.returncode == 0, f"{argv[0]} failed: {done.stderr.decode(errors='replace')}")
    return done


class ReleaseWorld:
    """Keys, a signed release of the program at the version after its own, and the server that
    offers it."""

    def __init__(self, session):
        self.session = session
        self.identity = identity.of_program(session.program.path)
        self.version = self.identity["QUARN_NEXT_VERSION"]
        self.keys = os.path.join(session.root, "keys")
        self.served = os.path.join(session.root, "served")
        self.log = os.path.join(session.root, "release-requests.log")
        os.makedirs(self.keys)
        os.makedirs(self.served)
        self.pub = os.path.join(self.keys, "release.pub")
        self.key = os.path.join(self.keys, "release.key")
        run(["minisign", "-G", "-W", "-p", self.pub, "-s", self.key])
        with open(self.pub, "rb") as f:
            self.pubkey = base64.b64encode(f.read()).decode()
        self.port = None

    def package(self, installed_path, version=None, file_name="quarn.deb"):
        """A Debian package whose one file replaces installed_path (below the session root) with
        a program that records how it was started and whether the bus name was free."""
        name, version = self.identity["QUARN_DEBIAN_PACKAGE_NAME"], version or self.version
        tree = os.path.join(self.session.root, f"package-tree-{file_name}")
        relative = os.path.relpath(installed_path, self.session.root)
        os.makedirs(os.path.join(tree, "DEBIAN"))
        os.makedirs(os.path.join(tree, os.path.dirname(relative)))
        with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
            f.write(f"Package: {name}\nVersion: {version}\nArchitecture: all\n"
                    "Maintainer: Quarn tests <tests@quarn.invalid>\nDescription: stand-in for a release\n")
        program = os.path.join(tree, relative)
        with open(program, "w") as f:
            f.write("#!/bin/sh\n"
                    "# The new version: records its start, then ends.\n"
                    "out=$QUARN_E2E_STARTS\n"
                    "{ echo \"program $0\"; for a in \"$@\"; do echo \"arg $a\"; done\n"
                    "  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                    f"org.freedesktop.DBus.NameHasOwner string:{BUS_NAME} | sed -n 's/^ *boolean /bus-name-owned /p'\n"
                    "} >\"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n")
        os.chmod(program, 0o755)
        deb = os.path.join(self.served, file_name)
        run(["dpkg-deb", "--root-owner-group", "--build", tree, deb])
        run(["minisign", "-S", "-s", self.key, "-m", deb, "-x", deb + ".minisig", "-t", f"quarn {version}"])
        with open(deb + ".minisig", encoding="utf-8") as f:
            signature = f.read()
        with open(deb, "rb") as f:
            return f.read(), signature

    def start(self):
        server = self.session.spawn("release-server", [
            sys.executable, RELEASE_SERVER, "--root", self.served, "--cert", self.session.webapp.cert,
            "--key", self.session.webapp.key, "--log", self.log], stdout_pipe=True)
        line = read_line(server.popen.stdout, 30, "the release server")
        check(line.startswith("listening "), f"the release server said {line!r}")
        self.port = int(line.split()[1])

    def url(self, path):
        return f"https://127.0.0.1:{self.port}/{path}"

    def offer(self, package_path, signature):
        # As a release has them: this release's own package, and another release's, named too
        # under the entry that older programs read.
        elsewhere = {"url": self.url("other-release/quarn.deb"), "signature": signature}
        manifest = {"version": self.version, "notes": "A newer shell", "pub_date": "2026-12-01T10:00:00Z",
                    "platforms": {"linux-x86_64": elsewhere, "linux-x86_64-other-1": elsewhere,
                                  system_platform_key(): {"url": self.url(package_path), "signature": signature}}}
        with open(os.path.join(self.served, "latest.json"), "w", encoding="utf-8") as f:
            json.dump(manifest, f)

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return f.read().split()


def call(session, name):
    answer = session.webapp.wait_answer(command_id=session.webapp.queue_command(name))
    return answer


def status(session):
    answer = call(session, "desktop_update_status")
    check(answer.get("ok") is True, f"desktop_update_status failed: {answer}")
    return answer["value"]


def wait_status(session, what, test, timeout=60):
    seen = {}

    def probe():
        seen["status"] = status(session)
        return test(seen["status"]), f"last status {seen['status']}"
    wait_for(what, probe, timeout)
    return seen["status"]


def update_restarts_as_new_version(session):
    """The test build finds the next version at the test's endpoint; the page downloads it,
    watches its progress, installs it (the fake pkexec and apt-get of QUARN_TEST_INSTALLER_DIR, the
    test builds' install helper between them), and the program comes back as the installed file
    with the arguments it had, the bus name already free."""
    check(os.geteuid() == 0, "the installer fakes stand for apt-get run as root; run the suite as root")
    session.start()
    world = ReleaseWorld(session)
    folder = os.path.join(session.root, "installed")
    program = session.program.install(os.path.join(folder, os.path.basename(session.program.path)))
    package, signature = world.package(program)
    world.start()
    world.offer("gated/quarn.deb", signature)
    install_log = os.path.join(session.root, "install-log")
    os.makedirs(install_log)
    starts = os.path.join(session.root, "new-version-start")

    session.webapp.configure(calls=[READY])
    process = session.program.launch([MARKER_ARG], program=program, env={
        "QUARN_DESKTOP_URL": ORIGIN,
        "QUARN_TEST_UPDATE_ENDPOINT": world.url("latest.json"),
        "QUARN_TEST_UPDATE_PUBKEY": world.pubkey,
        "QUARN_TEST_INSTALLER_DIR": INSTALLERS,
        "FAKE_INSTALL_LOG": install_log,
        "FAKE_APT_ROOT": session.root,
        "QUARN_E2E_STARTS": starts,
    })
    session.webapp.wait_report("loaded")

    found = wait_status(session, "the update to be found", lambda s: s["phase"] == "available")
    check(found == {"phase": "available", "version": world.version, "downloaded": 0, "total": None, "error": None},
          f"found: {found}")

    answer = call(session, "desktop_update_download")
    check(answer.get("ok") is True and answer["value"]["phase"] == "downloading", f"download answered {answer}")
    half = len(package) // 2
    midway = wait_status(session, "half of the package", lambda s: s["downloaded"] == half)
    check(midway["phase"] == "downloading" and midway["total"] == len(package), f"midway: {midway}")
    with open(os.path.join(world.served, "quarn.deb.go"), "w"):
        pass
    ready = wait_status(session, "the verified package", lambda s: s["phase"] != "downloading")
    check(ready == {"phase": "ready", "version": world.version, "downloaded": len(package), "total": len(package),
                    "error": None}, f"after the download: {ready}")

    answer = call(session, "desktop_update_install")
    check(answer.get("ok") is True and answer["value"]["phase"] == "installing", f"install answered {answer}")

    wait_for("the installed program to start", lambda: (os.path.exists(starts), "no start recorded yet"), 60)
    with open(starts, encoding="utf-8") as f:
        lines = f.read().split("\n")
    check(lines[0] == f"program {program}", f"the restart ran {lines[0]!r}, not the installed {program}")
    check([l for l in lines if l.startswith("arg ")] == [f"arg {MARKER_ARG}"], f"arguments after restart: {lines}")
    check("bus-name-owned false" in lines, f"the old process still owned {BUS_NAME} at the restart: {lines}")
    code = process.wait_exit(30)
    check(code == 0, f"the restarted program ended with {code}")

    with open(os.path.join(install_log, "calls"), encoding="utf-8") as f:
        calls = [c.split("\n")[:-1] for c in f.read().split("--\n")[1:]]
    check(len(calls) == 2, f"installer calls: {calls}")
    pkexec, apt_get = calls
    check(pkexec[:7] == ["pkexec", os.environ.get("QUARN_E2E_INSTALL_HELPER"), "--key", world.pubkey, "--apt-get",
                         os.path.join(INSTALLERS, "apt-get"),
                         pkexec[6]] and pkexec[7:] == [pkexec[6] + ".minisig", world.version], f"pkexec ran {pkexec}")
    check(apt_get[:4] == ["apt-get", "install", "--yes", "--no-remove"] and len(apt_get) == 5
          and os.path.dirname(apt_get[4]) != os.path.dirname(pkexec[6]),
          f"apt-get was handed the user's file: {apt_get}")
    with open(os.path.join(install_log, "package-0.deb"), "rb") as f:
        check(f.read() == package, "apt-get was handed other bytes than the signed package")
    check("updater: check failed" not in process.stderr(), f"stderr: {process.stderr()[-800:]!r}")


def update_refuses_an_older_release(session):
    """A manifest announcing the next version whose package is a genuine, signed one of this
    program at the running version: it downloads and its signature holds, yet it is refused, back
    to available with a text that names both versions, and nothing is installed."""
    session.start()
    world = ReleaseWorld(session)
    older = world.identity["QUARN_VERSION"]
    _, signature = world.package(os.path.join(session.root, "installed", "quarn"), version=older)
    world.start()
    world.offer("quarn.deb", signature)
    install_log = os.path.join(session.root, "install-log")
    os.makedirs(install_log)
    session.webapp.configure(calls=[READY])
    session.program.launch(env={
        "QUARN_DESKTOP_URL": ORIGIN,
        "QUARN_TEST_UPDATE_ENDPOINT": world.url("latest.json"),
        "QUARN_TEST_UPDATE_PUBKEY": world.pubkey,
        "QUARN_TEST_INSTALLER_DIR": INSTALLERS,
        "FAKE_INSTALL_LOG": install_log,
    })
    session.webapp.wait_report("loaded")
    wait_status(session, "the update to be found", lambda s: s["phase"] == "available")
    answer = call(session, "desktop_update_download")
    check(answer.get("ok") is True, f"download answered {answer}")
    after = wait_status(session, "the download to end", lambda s: s["phase"] != "downloading")
    refused = f"the update package is version {older}, not the announced {world.version}"
    check(after["phase"] == "available" and after["error"] == refused, f"after the download: {after}")
    answer = call(session, "desktop_update_install")
    check(answer.get("ok") is False and answer.get("error") == "Download the update first",
          f"install answered {answer}")
    check(os.listdir(install_log) == [], f"an installer ran: {os.listdir(install_log)}")


def product_ignores_update_overrides(session):
    """The product build reads none of the test build's update variables: its check goes to the
    built-in endpoint (which fails here, offline), never to the endpoint the environment names."""
    with open(session.program.path, "rb") as f:
        image = f.read()
    for marker in ("QUARN_TEST_UPDATE_ENDPOINT", "QUARN_TEST_UPDATE_PUBKEY", "QUARN_TEST_CA_FILE",
                   "QUARN_TEST_INSTALLER_DIR", "quarn-staging-install-test"):
        check(marker.encode() not in image, f"the product build holds {marker!r}")
    session.start()
    world = ReleaseWorld(session)
    world.start()
    world.offer("quarn.deb", "untrusted comment: none\n")
    process = session.program.launch(env={
        "QUARN_DESKTOP_URL": ORIGIN,
        "QUARN_TEST_UPDATE_ENDPOINT": world.url("latest.json"),
        "QUARN_TEST_UPDATE_PUBKEY": world.pubkey,
    })
    wait_for("the first update check to fail", lambda: (
        "updater: check failed: " in process.stderr(), f"stderr: {process.stderr()[-600:]!r}"), 120)
    check(world.requests() == [], f"the product build asked the test's endpoint for {world.requests()}")


CASES = {f.__name__: f for f in (update_restarts_as_new_version, update_refuses_an_older_release,
                                 product_ignores_update_overrides)}

if __name__ == "__main__":
    sys.exit(run_cases(CASES))
