#!/usr/bin/env bash
# Every benchmark: installs what is missing, builds, and runs each bench/*_bench under a virtual
# X server and a private session bus, one after another (bridge, local runner, peer, second
# launch, start-up). Each ends with its ratio against a floor measured in the same run; non-zero
# when any of them failed. The peer benchmark's browser comes from scripts/bench-packages.txt;
# where it cannot be installed, that benchmark says so and skips.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
"$root/scripts/install-deps.sh" "$root/scripts/bench-packages.txt" ||
  echo "bench.sh: the peer benchmark's packages could not be installed" >&2
build=${QUARN_BUILD_DIR:-$root/build}
exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash -c '
  failed=0
  for bench in "$1"/bench/*_bench; do
    echo "== ${bench##*/}"
    "$bench" || { echo "${bench##*/} failed with status $?"; failed=1; }
  done
  exit $failed' bench "$build"
