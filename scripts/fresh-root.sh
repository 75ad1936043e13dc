#!/usr/bin/env bash
# Runs a command in a fresh Debian root of the given release, as a new machine has it: the base
# system (mmdebstrap's minbase) with git, ca-certificates and sudo, Debian's own hosts file, and
# nothing else, so nothing installed by hand on this machine can hide a missing install step.
#   scripts/fresh-root.sh RELEASE [--clone REPO] [--copy PATH]... -- COMMAND [ARGUMENT...]
# RELEASE is bookworm or trixie. --clone clones the committed tree of REPO to /work/quarn,
# --copy copies a file or folder into /work; COMMAND runs as root in /work (or /work/quarn).
# The root lives in mount and process namespaces of its own, so /proc, /sys, /dev and every
# process in it go when the command ends, on success or failure; the folder is then removed.
# Needs root and mmdebstrap, which it installs when missing. Exits with COMMAND's status.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage() {
  echo "usage: $0 bookworm|trixie [--clone REPO] [--copy PATH]... -- COMMAND [ARGUMENT...]" >&2
  exit 2
}
(($# >= 3)) || usage
release=$1
shift
case $release in bookworm | trixie) ;; *) usage ;; esac
clone=
copies=()
while (($#)); do
  case $1 in
    --clone) clone=$(cd "$2" && pwd); shift 2 ;;
    --copy) copies+=("$(realpath "$2")"); shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
(($#)) || usage

if [[ $(id -u) -ne 0 ]]; then
  echo "fresh-root: a fresh root needs root; run it with sudo" >&2
  exit 1
fi
"$here/install-deps.sh" "$here/ci-packages.txt"

base=$(mktemp -d "${QUARN_ROOTS_DIR:-/var/tmp}/quarn-root-$release.XXXXXX")
# The namespaces held every mount, so nothing here reaches into the host's /dev.
trap 'rm -rf --one-file-system "$base"' EXIT
dir=$base/root

mirror=http://deb.debian.org
started=$SECONDS
if ! mmdebstrap --quiet --mode=root --variant=minbase --include=git,ca-certificates,sudo "$release" "$dir" \
    "deb $mirror/debian $release main" "deb $mirror/debian $release-updates main" \
    "deb $mirror/debian-security $release-security main"; then
  echo "fresh-root: mmdebstrap could not make a $release root" >&2
  exit 1
fi
echo "fresh-root: a fresh $release root in $((SECONDS - started)) s" >&2
# What Debian's installer writes: localhost names both loopback addresses.
echo "quarn-$release" >"$dir/etc/hostname"
printf '%s\n' "127.0.0.1	localhost" "127.0.1.1	quarn-$release" "" \
  "# The following lines are desirable for IPv6 capable hosts" \
  "::1     localhost ip6-localhost ip6-loopback" "ff02::1 ip6-allnodes" "ff02::2 ip6-allrouters" \
  >"$dir/etc/hosts"
cp /etc/resolv.conf "$dir/etc/resolv.conf"

mkdir -p "$dir/work"
workdir=/work
if [[ -n $clone ]]; then
  git clone --quiet --no-hardlinks "$clone" "$dir/work/quarn"
  workdir=/work/quarn
fi
for path in ${copies[@]+"${copies[@]}"}; do cp -a "$path" "$dir/work/"; done

# The root becomes the mount namespace's own root by pivot_root, not chroot: a chrooted process
# may not make the user namespaces that the e2e cases make. The shell stays the first process
# of the new process namespace (no exec) and so reaps the orphans given to it.
enter='set -e
dir=$1 workdir=$2
shift 2
mount --bind "$dir" "$dir"
mount -t proc proc "$dir/proc"
mount --rbind /sys "$dir/sys"
mount --rbind /dev "$dir/dev"
cd "$dir"
mkdir .host
pivot_root . .host
umount -l /.host
rmdir /.host
cd "$workdir"
status=0
"$@" || status=$?
exit $status'
status=0
unshare --mount --pid --fork --kill-child --propagation private bash -c "$enter" enter "$dir" "$workdir" \
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  ${CI:+CI=$CI} "$@" || status=$?
exit $status
