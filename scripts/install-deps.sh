#!/usr/bin/env bash
# Installs every Debian package in scripts/packages.txt (or the list given) that is missing;
# safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "${1:-$here/packages.txt}")
command -v node >/dev/null 2>&1 || wanted+=(nodejs)

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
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
