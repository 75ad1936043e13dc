#!/usr/bin/env bash
# Installs what is missing (scripts/packages.txt and test-packages.txt), then configures and
# builds the whole tree, tests and benchmarks included, into build/ (or $QUARN_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" "$root/scripts/packages.txt" "$root/scripts/test-packages.txt"
build=${QUARN_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DQUARN_WERROR=${QUARN_WERROR:-ON} "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
