#!/usr/bin/env python3
"""Builds the Debian package from the build tree with scripts/package.sh and checks it with
lintian (--pedantic --display-info): no error, no warning and no hardening-no-* tag (fortify,
RELRO, immediate binding). Every binary, the install helper that runs as root first, also carries
a stack protector, fortified calls, RELRO and immediate binding, read with readelf. And apt would install nothing besides it without
its recommendations: scripts/install-deps.sh installed what the program needs."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
from quarn_e2e import identity  # noqa: E402


def run(args):
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{args[0]} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def hardening_problems(path):
    problems = []
    headers = run(["readelf", "--wide", "--program-headers", "--dynamic", path])
    if "GNU_RELRO" not in headers:
        problems.append("no RELRO")
    if not re.search(r"\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b", headers):
        problems.append("no immediate binding")
    symbols = run(["readelf", "--wide", "--dyn-syms", path])
    if "__stack_chk_fail" not in symbols:
        problems.append("no stack protector")
    # The checked forms _FORTIFY_SOURCE puts in: __memcpy_chk and the like, __open_2.
    if not re.search(r"\b__\w+_chk\b|\b__open(at)?(64)?_2\b", symbols):
        problems.append("no fortified call")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    args = parser.parse_args()
    names = identity.read(args.build_dir)
    name = names["QUARN_MAIN_BINARY_NAME"]

    failures = []
    work = tempfile.mkdtemp(prefix="quarn-lintian-")
    try:
        printed = run([os.path.join(SOURCE_DIR, "scripts", "package.sh"), "--build-dir", args.build_dir,
                       "--out", os.path.join(work, "package")])
        deb = printed.strip().splitlines()[-1]
        unpacked = os.path.join(work, "unpacked")
        run(["dpkg-deb", "-x", deb, unpacked])
        for binary in (f"usr/lib/{name}/{name}-install", f"usr/bin/{name}", f"usr/lib/{name}/lib{name}.so"):
            for problem in hardening_problems(os.path.join(unpacked, binary)):
                failures.append(f"/{binary}: {problem}")

        # What the machine lacks to install the package as scripts/install-deps.sh installs.
        simulated = run(["apt-get", "install", "--simulate", "--no-install-recommends", deb])
        lacking = [line.split()[1] for line in simulated.splitlines() if line.startswith("Inst ")]
        lacking = [package for package in lacking if package != names["QUARN_DEBIAN_PACKAGE_NAME"]]
        if lacking:
            failures.append(f"a --no-install-recommends install of the package would also install {lacking}")

        # lintian leaves its index files in the temporary folder: give it ours, which goes.
        linted = subprocess.run(["lintian", "--pedantic", "--display-info", "--no-cfg", deb],
                                env=dict(os.environ, TMPDIR=work),
                                capture_output=True, text=True)
        tags = [line for line in linted.stdout.splitlines() if re.match(r"^[A-Z]: ", line)]
        print("\n".join(tags) or "lintian: no tag")
        if linted.returncode not in (0, 1) or (linted.returncode == 1 and not tags):
            failures.append(f"lintian did not run ({linted.returncode}): {linted.stderr.strip()}")
        for tag in tags:
            if tag.startswith(("E: ", "W: ")) or " hardening-no-" in tag:
                failures.append(f"lintian: {tag}")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for failure in failures:
        print("FAIL:", failure)
    print(f"lintian checks: {len(failures)} problem(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
