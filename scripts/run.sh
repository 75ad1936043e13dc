#!/usr/bin/env bash
# Installs what building and running need (scripts/packages.txt) when it is missing, builds the
# program into build/ (or $QUARN_BUILD_DIR) and starts it on the desktop. QUARN_DESKTOP_URL points
# it at another web application; the arguments (for example a quarn-staging:// link) are handed
# to the program. A build tree that exists is not configured again: its build tool reruns CMake
# when a CMakeLists.txt changed, and builds only what is out of date.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" "$root/scripts/packages.txt"
build=${QUARN_BUILD_DIR:-$root/build}
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -DQUARN_WERROR=${QUARN_WERROR:-ON} >/dev/null
fi
cmake --build "$build" --target quarn-staging -j "$(nproc)"
exec "$build/src/quarn-staging" "$@"
