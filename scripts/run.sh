#!/usr/bin/env bash
# Installs what building and running need (scripts/packages.txt) when it is missing, builds the
# program into build/ (or $QUARN_BUILD_DIR) and starts it on the desktop. QUARN_DESKTOP_URL points
# it at another web application; the arguments (for example a quarn-staging:// link) are handed
# to the program. A build tree that has its build files is not configured again (its build tool reruns CMake
# when a CMakeLists.txt changed), and nothing is built while no source is newer than the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" "$root/scripts/packages.txt"
build=${QUARN_BUILD_DIR:-$root/build}
program=$build/src/quarn-staging
# The build tool takes seconds to find that nothing changed; a change since the last build makes
# a file of the program's sources newer than the newest of what that build made.
current() {
  local made=("$program" "$build/lib/quarn-staging/libquarn-staging.so" "$build/src/install_helper/quarn-staging-install")
  local newest=${made[0]} file
  for file in "${made[@]}"; do
    [[ -e $file ]] || return 1
    [[ $file -nt $newest ]] && newest=$file
  done
  [[ -z $(find "$root/CMakeLists.txt" "$root/src" "$root/manifest" "$root/icons" ! -type d -newer "$newest" -print -quit) ]]
}
if ! current; then
  # A configure that failed leaves a cache but no build files: configure again then.
  [[ -f $build/Makefile || -f $build/build.ninja ]] || cmake -S "$root" -B "$build" -DQUARN_WERROR=${QUARN_WERROR:-ON} >/dev/null
  cmake --build "$build" --target quarn-staging -j "$(nproc)"
fi
exec "$program" "$@"
