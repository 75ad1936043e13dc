#!/usr/bin/env bash
# Installs every Debian package of the lists given (default: scripts/packages.txt) that is
# missing; safe to run again, and quick when nothing is.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
(($#)) || set -- "$here/packages.txt"
for list; do
  [[ -f $list ]] || { echo "install-deps: no package list $list" >&2; exit 1; }
done
mapfile -t wanted < <(cat "$@" | grep -v -E '^\s*(#|$)' | sort -u)
if command -v node >/dev/null 2>&1; then
  mapfile -t wanted < <(printf '%s\n' "${wanted[@]}" | grep -v -x nodejs)
fi

# One query for all of them: the installed ones are printed, the others only named on stderr.
mapfile -t installed < <(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${wanted[@]}" 2>/dev/null |
  sed -n 's/^installed //p')
missing=()
for pkg in "${wanted[@]}"; do
  [[ " ${installed[*]} " == *" $pkg "* ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
echo "installing: ${missing[*]}" >&2
# A fresh desktop often runs unattended upgrades at first boot: wait for the package lock
# (up to this many seconds) instead of failing at once. env carries the settings past sudo.
lock_wait=1800
apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get -o DPkg::Lock::Timeout=$lock_wait)
# apt-get update does not wait for the lists lock by itself.
deadline=$((SECONDS + lock_wait))
until out=$("${apt[@]}" update -qq 2>&1); do
  if [[ $out != *"Could not get lock"* ]] || ((SECONDS >= deadline)); then
    printf '%s\n' "$out" >&2
    exit 1
  fi
  [[ -n ${waiting:-} ]] || echo "waiting for another package manager to finish" >&2
  waiting=1
  sleep 5
done
[[ -z $out ]] || printf '%s\n' "$out" >&2
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
