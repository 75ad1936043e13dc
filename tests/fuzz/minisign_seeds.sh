#!/usr/bin/env bash
# Makes the fixed key, message and signature of the minisign fuzz target with the minisign
# program, and its seeds: "<base64 of the key file>\0<signature file>\0<message>". The secret
# key is a throwaway made without a password and deleted at the end. Run once; the output is
# committed, so rerunning it changes the target's data.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
data=$here/data/minisign
seeds=$here/corpus/minisign
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$data" "$seeds"

# Longer than one BLAKE2b block, so a hash over a prefix alone would be caught.
python3 - "$data/package" <<'PY'
import sys
lines = [f"quarn package 1.4.30 part {i:02d}: " + "".join(chr(33 + (i * 7 + j) % 94) for j in range(40)) for i in range(12)]
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
PY

minisign -G -W -p "$data/quarn.pub" -s "$work/quarn.key" >/dev/null
minisign -S -s "$work/quarn.key" -m "$data/package" -x "$data/package.minisig" -t "quarn_1.4.30_amd64.deb 1.4.30" >/dev/null
minisign -V -H -q -p "$data/quarn.pub" -m "$data/package" -x "$data/package.minisig"
minisign -S -l -s "$work/quarn.key" -m "$data/package" -x "$work/legacy.minisig" -t "legacy" >/dev/null

seed() {  # name key-file signature-file message-file
  { base64 -w0 "$2"; printf '\0'; cat "$3"; printf '\0'; cat "$4"; } >"$seeds/$1"
}
seed real "$data/quarn.pub" "$data/package.minisig" "$data/package"
seed legacy "$data/quarn.pub" "$work/legacy.minisig" "$data/package"
# Another key's file beside the real signature.
minisign -G -W -p "$work/other.pub" -s "$work/other.key" >/dev/null
seed other_key "$work/other.pub" "$data/package.minisig" "$data/package"
# Bit flips in the fixed files (0xff, file: 0 key, 1 signature, 2 message; offset, mask):
# the untrusted comment's still verifies, the others must not.
printf '\xff\x01\x00\x19\x20' >"$seeds/flip_untrusted_comment"
printf '\xff\x01\x00\xaf\x01' >"$seeds/flip_trusted_comment"
printf '\xff\x02\x01\x00\x80' >"$seeds/flip_message"
printf '\xff\x00\x00\x46\x04' >"$seeds/flip_key"
