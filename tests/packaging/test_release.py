#!/usr/bin/env python3
"""Builds the Debian package from the build tree with scripts/package.sh, checks what it holds
with dpkg-deb, then makes a release with a throwaway minisign key through scripts/release.sh and
checks it verifies with `minisign -V -H` and with the program's own signature check."""

import argparse
import base64
import datetime
import json
import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(SOURCE_DIR, "scripts")
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
from quarn_e2e import identity  # noqa: E402

URL_BASE = "https://releases.example.test/desktop"

failures = []


def system_release():
    """This machine's release as os-release names it: "debian-13"."""
    path = "/etc/os-release" if os.path.exists("/etc/os-release") else "/usr/lib/os-release"
    with open(path, encoding="utf-8") as f:
        fields = dict(line.split("=", 1) for line in shlex.split(f.read(), comments=True) if "=" in line)
    return f"{fields.get('ID', 'linux')}-{fields.get('VERSION_ID')}"


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def must(args, **kwargs):
    done = run(args, **kwargs)
    if done.returncode != 0:
        raise SystemExit(f"{args[0]} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def library_package(soname):
    """The installed package that holds the amd64 library soname."""
    owners = {line.split(":", 1)[0] for line in must(["dpkg", "-S", f"*/x86_64-linux-gnu/{soname}"]).splitlines()}
    check(len(owners) == 1, f"{soname} is held by {sorted(owners)}, not one package")
    return owners.pop()


def check_package(deb, names, unpacked):
    version, package = names["QUARN_VERSION"], names["QUARN_DEBIAN_PACKAGE_NAME"]
    name = names["QUARN_MAIN_BINARY_NAME"]
    helper = f"/usr/lib/{name}/{name}-install"
    policy = f"./usr/share/polkit-1/actions/{names['QUARN_APP_IDENTIFIER']}.install-update.policy"
    fields = {k: must(["dpkg-deb", "-f", deb, k]).strip()
              for k in ("Package", "Version", "Architecture", "Depends", "Recommends")}
    # An update is installed only when its package bears the name the program expects.
    check(fields["Package"] == package, f"the program takes updates of {package}, the package is {fields['Package']}")
    check(fields["Version"] == version, f"package version {fields['Version']}, project version {version}")
    check(fields["Architecture"] == "amd64", f"architecture: {fields['Architecture']}")
    depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
    # The program library's too: the web engine and libcurl are its dependencies, not the executable's.
    # A library's package is named as this release names it (Debian 13's libgtk-3-0t64, say).
    for needed in [library_package(soname) for soname in (
            "libc.so.6", "libgtk-3.so.0", "libwebkit2gtk-4.1.so.0", "libjavascriptcoregtk-4.1.so.0",
            "libsoup-3.0.so.0", "libcurl.so.4")] + ["xdg-utils"]:
        check(needed in depends, f"Depends lacks {needed}: {fields['Depends']}")
    # Opened at run time, so dpkg-shlibdeps cannot find it; the program does not start without it.
    groups = [d.strip() for d in fields["Depends"].split(",")]
    check("libayatana-appindicator3-1 | libappindicator3-1" in groups, f"Depends lacks the tray library: {groups}")
    # The program starts and runs without pkexec; only an update's install needs it.
    check([r.strip() for r in fields["Recommends"].split(",")] == ["desktop-file-utils", "pkexec"],
          f"Recommends: {fields['Recommends']}")
    # Built on this machine, so for its release.
    check(os.path.basename(deb) == f"{package}_{version}_{system_release()}_amd64.deb", f"package file name: {deb}")
    must(["dpkg-deb", "-I", deb])

    # Every file: its mode, owner and path.
    files = {}
    for line in must(["dpkg-deb", "-c", deb]).splitlines():
        parts = line.split()
        if not parts[0].startswith("d"):
            files[parts[5]] = (parts[0], parts[1])
    expected = {
        f"./usr/bin/{name}": "-rwxr-xr-x",
        f".{helper}": "-rwxr-xr-x",
        policy: "-rw-r--r--",
        f"./usr/lib/{name}/lib{name}.so": "-rw-r--r--",
        f"./usr/share/applications/{name}.desktop": "-rw-r--r--",
        f"./usr/share/icons/hicolor/32x32/apps/{name}.png": "-rw-r--r--",
        f"./usr/share/icons/hicolor/128x128/apps/{name}.png": "-rw-r--r--",
        f"./usr/share/icons/hicolor/256x256/apps/{name}.png": "-rw-r--r--",
        f"./usr/share/doc/{package}/copyright": "-rw-r--r--",
        f"./usr/share/doc/{package}/changelog.gz": "-rw-r--r--",
        f"./usr/share/man/man1/{name}.1.gz": "-rw-r--r--",
        f"./usr/share/lintian/overrides/{package}": "-rw-r--r--",
    }
    check(set(files) == set(expected), f"package files: {sorted(files)}")
    for path, mode in expected.items():
        if path in files:
            check(files[path] == (mode, "root/root"), f"{path}: {files[path]}")

    must(["dpkg-deb", "-x", deb, unpacked])
    entry_path = os.path.join(unpacked, f"usr/share/applications/{name}.desktop")
    with open(entry_path, encoding="utf-8") as f:
        entry = f.read().splitlines()
    check(entry[0] == "[Desktop Entry]", f"desktop entry starts with {entry[0]!r}")
    for line in ("Type=Application", f"Name={names['QUARN_PRODUCT_NAME']}", f"Exec=/usr/bin/{name} %u", f"Icon={name}",
                 f"MimeType=x-scheme-handler/{names['QUARN_DEEP_LINK_SCHEME']};"):
        check(line in entry, f"desktop entry lacks {line!r}: {entry}")
    validated = run(["desktop-file-validate", entry_path])
    check(validated.returncode == 0 and "error" not in validated.stdout, f"desktop-file-validate: {validated.stdout}")
    for size in (32, 128, 256):
        icon = os.path.join(unpacked, f"usr/share/icons/hicolor/{size}x{size}/apps/{name}.png")
        check(png_size(icon) == (size, size), f"{size}x{size} icon is {png_size(icon)}")

    # pkexec runs the helper under the package's own polkit action; the product's helper takes
    # neither a key nor an apt-get from whoever starts it.
    action = ElementTree.parse(os.path.join(unpacked, policy)).getroot().find("action")
    exec_path = action.find("annotate[@key='org.freedesktop.policykit.exec.path']") if action is not None else None
    check(exec_path is not None and exec_path.text == helper, f"the polkit action does not name {helper}")
    given = run([os.path.join(unpacked, helper.lstrip("/")), "--key", "x", "--apt-get", "/bin/true", "a.deb",
                 "a.deb.minisig", version])
    check(given.returncode == 2 and given.stderr.startswith("usage: "),
          f"the packaged helper took options: {given.returncode} {given.stderr.strip()}")

    # The product build, never the test build that trusts a test certificate.
    with open(os.path.join(unpacked, f"usr/bin/{name}"), "rb") as f:
        program = f.read()
    check(b"QUARN_TEST_CA_FILE" not in program, "the packaged program is the test build")
    # The program weighs releases against its own version: a package of another version would be
    # offered again as an update once it was installed.
    answered = run([os.path.join(unpacked, f"usr/bin/{name}"), "--version"])
    check(answered.returncode == 0 and answered.stdout == f"{name} {version}\n",
          f"the packaged program says its version is {answered.stdout.strip()!r} ({answered.returncode}), "
          f"the package's is {version}")
    # A second launch hands over before it needs the web engine or libcurl: an executable that
    # linked them would make every launch load them. The first instance's library links them.
    def needed(path):
        return re.findall(r"\(NEEDED\).*\[(.+)\]", must(["readelf", "-d", os.path.join(unpacked, path)]))
    late = re.compile(r"lib(webkit2gtk-|javascriptcoregtk-|soup-|curl\.)")
    program_needs = needed(f"usr/bin/{name}")
    check(program_needs and not any(late.match(n) for n in program_needs),
          f"the packaged program links a library only its first instance needs: {program_needs}")
    library_needs = needed(f"usr/lib/{name}/lib{name}.so")
    for library in ("libwebkit2gtk-4.1.so.0", "libcurl.so.4"):
        check(library in library_needs, f"the program library does not link {library}: {library_needs}")
    check_program_runs(unpacked, name)


def check_program_runs(unpacked, name):
    """The unpacked program, started on a bus and in folders of its own, opens its library from
    the package's folder (the window's page need not load)."""
    if not os.environ.get("DISPLAY"):
        check(False, "no display to start the packaged program on")
        return
    program = os.path.join(unpacked, f"usr/bin/{name}")
    library = os.path.realpath(os.path.join(unpacked, f"usr/lib/{name}/lib{name}.so"))
    home = os.path.join(unpacked, "home")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"))
    started = subprocess.Popen(["dbus-run-session", "--", program], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    mapped = False
    deadline = time.monotonic() + 60
    try:
        while not mapped and started.poll() is None and time.monotonic() < deadline:
            mapped = any(library in maps for maps in process_maps(started.pid))
            if not mapped:
                time.sleep(0.05)
    finally:
        os.killpg(started.pid, signal.SIGTERM)
        try:
            _, err = started.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(started.pid, signal.SIGKILL)
            _, err = started.communicate()
    check(mapped, f"the packaged program did not open {library}: {err.strip()[-2000:]}")


def process_maps(root):
    """The memory maps of a process and its descendants."""
    pids, out = [root], []
    while pids:
        pid = pids.pop()
        try:
            with open(f"/proc/{pid}/maps", encoding="utf-8", errors="replace") as f:
                out.append(f.read())
            with open(f"/proc/{pid}/task/{pid}/children", encoding="utf-8") as f:
                pids.extend(int(child) for child in f.read().split())
        except OSError:
            pass
    return out


def check_release(deb, version, work, build_dir, verifier):
    keys = os.path.join(work, "keys")
    os.mkdir(keys)
    for name in ("release", "other"):
        must(["minisign", "-G", "-W", "-p", os.path.join(keys, f"{name}.pub"), "-s", os.path.join(keys, f"{name}.key")])
    key = os.path.join(keys, "release.key")
    pub = os.path.join(keys, "release.pub")
    notes = 'Faster start-up; "quoted" notes\nover two lines'

    # The package of the other supported release, as its machine would have built it: only its
    # file name tells release.sh which release it is for.
    this = system_release()
    other_release = "debian-12" if this == "debian-13" else "debian-13"
    other = os.path.join(work, "other", os.path.basename(deb).replace(f"_{this}_", f"_{other_release}_"))
    os.makedirs(os.path.dirname(other))
    shutil.copyfile(deb, other)
    release_sh = [os.path.join(SCRIPTS, "release.sh"), "--key", key, "--pubkey", pub, "--no-install-check"]
    env = dict(os.environ, QUARN_BUILD_DIR=build_dir)  # whose identity names the package

    out = os.path.join(work, "release")
    printed = must(release_sh + ["--url-base", URL_BASE + "/", "--notes", notes, "--out", out, deb, other],
                   env=env).strip().splitlines()[-1]
    manifest_path = os.path.join(out, "latest.json")
    check(printed == manifest_path, f"release.sh printed {printed}")
    signed = os.path.join(out, os.path.basename(deb))
    sig_path = signed + ".minisig"
    with open(manifest_path, encoding="utf-8") as f:
        manifest = json.load(f)
    with open(deb, "rb") as a, open(signed, "rb") as b:
        check(a.read() == b.read(), "the released package differs from the built one")

    check(list(manifest) == ["version", "notes", "pub_date", "platforms"], f"manifest keys: {list(manifest)}")
    check(manifest.get("version") == version, f"manifest version: {manifest.get('version')}")
    check(manifest.get("notes") == notes, f"manifest notes: {manifest.get('notes')!r}")
    pub_date = manifest.get("pub_date", "")
    rfc3339 = re.fullmatch(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})", pub_date)
    if check(rfc3339, f"pub_date is not RFC 3339: {pub_date!r}"):
        when = datetime.datetime.fromisoformat(pub_date.replace("Z", "+00:00"))
        age = datetime.datetime.now(datetime.timezone.utc) - when
        check(datetime.timedelta(0) <= age < datetime.timedelta(days=1), f"pub_date is not now: {pub_date}")
    platforms = manifest.get("platforms", {})
    check(list(platforms) == ["linux-x86_64", "linux-x86_64-debian-12", "linux-x86_64-debian-13"],
          f"platforms: {list(platforms)}")
    for release, package in ((this, deb), (other_release, other)):
        entry = platforms.get(f"linux-x86_64-{release}", {})
        file = os.path.basename(package)
        check(entry.get("url") == f"{URL_BASE}/{file}", f"{release} url: {entry.get('url')}")
        with open(os.path.join(out, file + ".minisig"), encoding="utf-8") as f:
            check(entry.get("signature") == f.read(), f"the {release} signature is not its .minisig text")
    # Programs before per-release packages read linux-x86_64, and every one of them is on Debian 12.
    check(platforms.get("linux-x86_64") == platforms.get("linux-x86_64-debian-12"),
          "linux-x86_64 does not name the Debian 12 package")

    for wrong, args in (("a package whose name says no release", [deb.replace(f"_{this}_", "_")]),
                        ("two packages for one release", [deb, deb])):
        if not os.path.exists(args[0]):
            shutil.copyfile(deb, args[0])
        refused = run(release_sh + ["--url-base", URL_BASE, "--out", os.path.join(work, "refused"), *args], env=env)
        check(refused.returncode != 0, f"release.sh made a release of {wrong}")
        check(not os.path.exists(os.path.join(work, "refused", "latest.json")),
              f"release.sh wrote latest.json for {wrong}")

    verified = run(["minisign", "-V", "-H", "-p", pub, "-m", signed, "-x", sig_path])
    check(verified.returncode == 0, f"minisign -V: {verified.stderr.strip()}")

    pub_b64 = base64.b64encode(open(pub, "rb").read()).decode()
    key_of_this = f"linux-x86_64-{this}"
    own = run([verifier, manifest_path, key_of_this, signed, pub_b64])
    check(own.returncode == 0, f"verify_minisign refused the release: {own.stderr.strip()}")
    # The same check refuses the package once a byte of it changes, and another key.
    tampered = os.path.join(work, "tampered.deb")
    data = bytearray(open(signed, "rb").read())
    data[len(data) // 2] ^= 0x01
    open(tampered, "wb").write(bytes(data))
    own = run([verifier, manifest_path, key_of_this, tampered, pub_b64])
    check(own.returncode == 1, f"verify_minisign on a tampered package: {own.returncode} {own.stderr.strip()}")
    other_b64 = base64.b64encode(open(os.path.join(keys, "other.pub"), "rb").read()).decode()
    own = run([verifier, manifest_path, key_of_this, signed, other_b64])
    check(own.returncode == 1, f"verify_minisign with another key: {own.returncode} {own.stderr.strip()}")

    # A secret key that is not the pair of the key the program checks with makes no release.
    wrong_out = os.path.join(work, "wrong")
    wrong = run([os.path.join(SCRIPTS, "release.sh"), "--key", os.path.join(keys, "other.key"), "--pubkey", pub,
                 "--no-install-check", "--url-base", URL_BASE, "--out", wrong_out, deb], env=env)
    check(wrong.returncode != 0, "release.sh signed with a key that is not the pair of --pubkey")
    check(not os.path.exists(os.path.join(wrong_out, "latest.json")), "release.sh wrote latest.json for a wrong key")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--verifier", required=True)
    args = parser.parse_args()
    names = identity.read(args.build_dir)

    work = tempfile.mkdtemp(prefix="quarn-release-")
    try:
        printed = must([os.path.join(SCRIPTS, "package.sh"), "--build-dir", args.build_dir, "--out",
                        os.path.join(work, "package")])
        deb = printed.strip().splitlines()[-1]
        check_package(deb, names, os.path.join(work, "unpacked"))
        check_release(deb, names["QUARN_VERSION"], work, args.build_dir, args.verifier)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for failure in failures:
        print("FAIL:", failure)
    print(f"release checks: {len(failures)} problem(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
