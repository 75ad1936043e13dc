#!/usr/bin/env bash
# The whole suite: installs what is missing, builds, and runs every test under a virtual
# X server and a private session bus. Ends with ctest's summary; non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
build=${QUARN_BUILD_DIR:-$root/build}
cd "$build"
exec xvfb-run -a -s "-screen 0 1280x1024x24" \
  dbus-run-session -- ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@"
