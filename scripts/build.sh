#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ (or $QUARN_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${QUARN_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DQUARN_WERROR=${QUARN_WERROR:-ON} "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
