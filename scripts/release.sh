#!/usr/bin/env bash
# Makes a release of the packages built for each Debian release (scripts/package.sh on that
# release): signs each with minisign and writes the release manifest beside them:
#   scripts/release.sh --key SECRET_KEY --url-base URL [--notes TEXT] [--pubkey PUBLIC_KEY]
#                      [--out DIR] [--no-install-check] PACKAGE.deb...
# Each package's file name says its release (<package>_<version>_debian-13_amd64.deb, as
# scripts/package.sh names it); all are of one version, at most one per release. DIR (default:
# release/ in the current folder) receives the packages, their .minisig files and latest.json,
# whose platforms entry linux-x86_64-<release> names URL/<package file name> for each; the Debian
# 12 package is also named under linux-x86_64, the entry that programs before per-release
# packages read. Upload them together, the manifest last.
# The package and program names are those of the build tree, $QUARN_BUILD_DIR or build/ (its
# identity.env). Before the manifest is written, each signature is checked against PUBLIC_KEY (a
# minisign public-key file) or, without it, against the key the build tree embeds
# (QUARN_UPDATE_PUBKEY), so a release the installed program would refuse is never made;
# and each package is installed with apt-get in a fresh root of its release
# (scripts/fresh-root.sh, as root) and must start there (--version) with every library it needs,
# unless --no-install-check is given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: $0 --key SECRET_KEY --url-base URL [--notes TEXT] [--pubkey PUBLIC_KEY] [--out DIR] [--no-install-check] PACKAGE.deb..."
key= url_base= notes= pubkey= out=release install_check=1 packages=()
while (($#)); do
  case $1 in
    --key) key=$2; shift 2 ;;
    --url-base) url_base=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --pubkey) pubkey=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --no-install-check) install_check=; shift ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) packages+=("$1"); shift ;;
  esac
done
[[ -n $key && -n $url_base && ${#packages[@]} -gt 0 ]] || { echo "$usage" >&2; exit 2; }
[[ $url_base == https://* ]] || { echo "the url base must be an https address: $url_base" >&2; exit 1; }

# The fresh root of each release a package can be for.
declare -A codenames=([debian-12]=bookworm [debian-13]=trixie)
build=${QUARN_BUILD_DIR:-$root/build}
[[ -f $build/identity.env ]] || { echo "no build tree at $build: its identity.env names the package" >&2; exit 1; }
. "$build/identity.env"
name=$QUARN_DEBIAN_PACKAGE_NAME
program=$QUARN_MAIN_BINARY_NAME
version= releases=()
declare -A seen
for package in "${packages[@]}"; do
  [[ -f $package ]] || { echo "$package: no such file" >&2; exit 1; }
  file=$(basename "$package")
  [[ $file =~ ^${name}_([^_]+)_([a-z0-9._-]+-[a-z0-9._-]+)_amd64\.deb$ ]] ||
    { echo "$file does not say its release: ${name}_<version>_<release>_amd64.deb (scripts/package.sh)" >&2; exit 1; }
  release=${BASH_REMATCH[2]}
  [[ -n ${codenames[$release]:-} ]] || { echo "$file is for $release, which has no fresh root here" >&2; exit 1; }
  [[ -z ${seen[$release]:-} ]] || { echo "two packages for $release: ${seen[$release]} and $package" >&2; exit 1; }
  seen[$release]=$package
  [[ $(dpkg-deb -f "$package" Package) == "$name" ]] || { echo "$package is not $name" >&2; exit 1; }
  # The manifest's entries are for linux-x86_64.
  arch=$(dpkg-deb -f "$package" Architecture)
  [[ $arch == amd64 ]] || { echo "$package is for $arch, not amd64 (linux-x86_64)" >&2; exit 1; }
  this=$(dpkg-deb -f "$package" Version)
  [[ $this == "${BASH_REMATCH[1]}" ]] || { echo "$package is version $this, not the ${BASH_REMATCH[1]} of its name" >&2; exit 1; }
  [[ -z $version || $this == "$version" ]] || { echo "$package is version $this, the others $version" >&2; exit 1; }
  version=$this
  releases+=("$release")
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [[ -z $pubkey ]]; then
  cache=$build/CMakeCache.txt
  embedded=$(sed -n 's/^QUARN_UPDATE_PUBKEY:STRING=//p' "$cache" 2>/dev/null || true)
  [[ -n $embedded ]] || { echo "no QUARN_UPDATE_PUBKEY in $cache: give --pubkey" >&2; exit 1; }
  printf '%s' "$embedded" | base64 -d >"$work/embedded.pub"
  pubkey=$work/embedded.pub
fi

if [[ -n $install_check ]]; then
  for release in "${releases[@]}"; do
    package=${seen[$release]}
    file=$(basename "$package")
    started=$SECONDS
    # What a person does: install the file with apt-get, which fetches its dependencies from the
    # release's own archive; then the program must start and find every library it opens.
    if ! "$root/scripts/fresh-root.sh" "${codenames[$release]}" --copy "$package" -- bash -c '
        set -euo pipefail
        file=$1 name=$2 release=$3
        system=$(. /etc/os-release && echo "$ID-$VERSION_ID")
        [[ $system == "$release" ]] || { echo "the fresh root is $system, not $release" >&2; exit 1; }
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq "./$file" >/dev/null
        [[ -z $(dpkg --audit) ]] || { dpkg --audit >&2; exit 1; }
        apt-get check -qq
        for binary in /usr/bin/$name /usr/lib/$name/lib$name.so /usr/lib/$name/$name-install; do
          missing=$(ldd "$binary" | grep "not found" || true)
          [[ -z $missing ]] || { echo "$binary: $missing" >&2; exit 1; }
        done
        "/usr/bin/$name" --version' check "$file" "$program" "$release"; then
      echo "$file does not install and start in a fresh $release root: no release made" >&2
      exit 1
    fi
    echo "release: $file installs and starts on $release ($((SECONDS - started)) s)" >&2
  done
fi

mkdir -p "$out"
entries=()
for release in "${releases[@]}"; do
  package=${seen[$release]}
  file=$(basename "$package")
  signed=$out/$file
  [[ $package -ef $signed ]] || cp "$package" "$signed"
  minisign -S -s "$key" -m "$signed" -x "$signed.minisig" -t "$file $version"
  if ! minisign -V -H -q -p "$pubkey" -m "$signed" -x "$signed.minisig"; then
    echo "the signature does not verify with $pubkey: the secret key is not its pair" >&2
    rm -f "$signed.minisig"
    exit 1
  fi
  entries+=("$release" "$file" "$signed.minisig")
done

python3 - "$out/latest.json" "$version" "$notes" "$url_base" "${entries[@]}" <<'EOF'
import datetime, json, sys
path, version, notes, url_base, *entries = sys.argv[1:]
platforms = {}
for release, file, sigfile in zip(entries[0::3], entries[1::3], entries[2::3]):
    with open(sigfile, encoding="utf-8") as f:
        entry = {"url": url_base.rstrip("/") + "/" + file, "signature": f.read()}
    platforms["linux-x86_64-" + release] = entry
    # Every program before per-release packages was installed from a Debian 12 package.
    if release == "debian-12":
        platforms["linux-x86_64"] = entry
manifest = {
    "version": version,
    "notes": notes,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat().replace("+00:00", "Z"),
    "platforms": dict(sorted(platforms.items())),
}
with open(path, "w", encoding="utf-8") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
EOF
echo "$out/latest.json"
