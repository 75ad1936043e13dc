#!/usr/bin/env bash
# Installs what is missing, builds the program into build/ (or $QUARN_BUILD_DIR) and starts it
# on the desktop. QUARN_DESKTOP_URL points it at another web application; the arguments (for
# example a quarn-staging:// link) are handed to the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${QUARN_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DQUARN_WERROR=${QUARN_WERROR:-ON} >/dev/null
cmake --build "$build" --target quarn-staging -j "$(nproc)"
exec "$build/src/quarn-staging" "$@"
