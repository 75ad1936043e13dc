#!/usr/bin/env bash
# Signs a package with minisign and writes the release manifest beside it:
#   scripts/release.sh --key SECRET_KEY --url-base URL [--notes TEXT] [--pubkey PUBLIC_KEY]
#                      [--out DIR] PACKAGE.deb
# DIR (default: release/ in the current folder) receives the package, its .minisig and
# latest.json, whose url is URL/<package file name>: upload the three together. The signature
# is checked before the manifest is written, against PUBLIC_KEY (a minisign public-key file)
# or, without it, against the key the build tree embeds (QUARN_UPDATE_PUBKEY of
# $QUARN_BUILD_DIR or build/), so a release the installed program would refuse is never made.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: $0 --key SECRET_KEY --url-base URL [--notes TEXT] [--pubkey PUBLIC_KEY] [--out DIR] PACKAGE.deb"
key= url_base= notes= pubkey= out=release package=
while (($#)); do
  case $1 in
    --key) key=$2; shift 2 ;;
    --url-base) url_base=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --pubkey) pubkey=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) [[ -z $package ]] || { echo "$usage" >&2; exit 2; }; package=$1; shift ;;
  esac
done
[[ -n $key && -n $url_base && -n $package ]] || { echo "$usage" >&2; exit 2; }
[[ -f $package ]] || { echo "$package: no such file" >&2; exit 1; }
[[ $url_base == https://* ]] || { echo "the url base must be an https address: $url_base" >&2; exit 1; }

version=$(dpkg-deb -f "$package" Version)
arch=$(dpkg-deb -f "$package" Architecture)
# The manifest has one platform entry, linux-x86_64.
[[ $arch == amd64 ]] || { echo "$package is for $arch, not amd64 (linux-x86_64)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [[ -z $pubkey ]]; then
  cache=${QUARN_BUILD_DIR:-$root/build}/CMakeCache.txt
  embedded=$(sed -n 's/^QUARN_UPDATE_PUBKEY:STRING=//p' "$cache" 2>/dev/null || true)
  [[ -n $embedded ]] || { echo "no QUARN_UPDATE_PUBKEY in $cache: give --pubkey" >&2; exit 1; }
  printf '%s' "$embedded" | base64 -d >"$work/embedded.pub"
  pubkey=$work/embedded.pub
fi

mkdir -p "$out"
file=$(basename "$package")
signed=$out/$file
[[ $package -ef $signed ]] || cp "$package" "$signed"
minisign -S -s "$key" -m "$signed" -x "$signed.minisig" -t "$file $version"
if ! minisign -V -H -q -p "$pubkey" -m "$signed" -x "$signed.minisig"; then
  echo "the signature does not verify with $pubkey: the secret key is not its pair" >&2
  rm -f "$signed.minisig"
  exit 1
fi

python3 - "$out/latest.json" "$version" "$notes" "$url_base" "$file" "$signed.minisig" <<'EOF'
import datetime, json, sys
path, version, notes, url_base, file, sigfile = sys.argv[1:]
with open(sigfile, encoding="utf-8") as f:
    signature = f.read()
manifest = {
    "version": version,
    "notes": notes,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat().replace("+00:00", "Z"),
    "platforms": {"linux-x86_64": {"url": url_base.rstrip("/") + "/" + file, "signature": signature}},
}
with open(path, "w", encoding="utf-8") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
EOF
echo "$out/latest.json"
