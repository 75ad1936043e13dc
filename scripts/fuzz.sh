#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz (or $QUARN_FUZZ_BUILD_DIR) and runs
# each one for the given number of seconds (default 300), from the seed corpus in
# tests/fuzz/corpus plus the URL cases of tests/data/url:
#   scripts/fuzz.sh [seconds] [target...]
# Prints executions per target; non-zero when a target crashed or broke a property (the input
# is kept in <build>/fuzz-artifacts/<target>/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
[[ $# -gt 0 ]] && shift
build=${QUARN_FUZZ_BUILD_DIR:-$root/build-fuzz}
clang=${QUARN_FUZZ_CXX:-clang++-16}

"$root/scripts/install-deps.sh" "$root/scripts/packages.txt" "$root/scripts/test-packages.txt" \
  "$root/scripts/fuzz-packages.txt"

# libstdc++ 12 offers std::expected only to compilers that announce C++20 concepts in full;
# clang 16 implements what it needs but still announces the older value.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -D__cpp_concepts=202002L -Wno-macro-redefined"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# Fortified calls would slip past the sanitizers: no hardening flags here.
cmake -S "$root" -B "$build" -DQUARN_FUZZ=ON -DQUARN_WERROR=OFF -DQUARN_HARDENING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  "-DCMAKE_CXX_COMPILER=$clang" "-DCMAKE_C_COMPILER=${clang/clang++/clang}" \
  "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_C_FLAGS=$flags" >/dev/null
cmake --build "$build" -j "${QUARN_FUZZ_JOBS:-$(nproc)}" --target quarn_fuzz

# Seeds for the URL parser: every input of the URL standard's cases, alone and with its base.
url_seeds=$build/fuzz-seeds/url
if [[ ! -d $url_seeds ]]; then
  mkdir -p "$url_seeds"
  python3 - "$root/tests/data/url/urltestdata.json" "$url_seeds" <<'PY'
import json, sys
cases = [c for c in json.load(open(sys.argv[1], encoding="utf-8")) if isinstance(c, dict)]
for i, case in enumerate(cases):
    text = case["input"].encode("utf-8", "surrogatepass")
    if case.get("base") is not None:
        text += b"\0" + case["base"].encode("utf-8", "surrogatepass")
    open(f"{sys.argv[2]}/case-{i}", "wb").write(text)
PY
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
summary=()
while read -r name program; do
  [[ -n $name ]] || continue
  if [[ $# -gt 0 && " $* " != *" $name "* ]]; then continue; fi
  corpus=$build/fuzz-corpus/$name
  artifacts=$build/fuzz-artifacts/$name/
  mkdir -p "$corpus" "$artifacts"
  seeds=("$root/tests/fuzz/corpus/$name")
  [[ $name == url ]] && seeds+=("$url_seeds")
  log=$build/fuzz-artifacts/$name.log
  echo "fuzz $name: ${seconds}s" >&2
  if "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=8192 -print_final_stats=1 \
      -artifact_prefix="$artifacts" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    summary+=("$name: ${runs:-?} executions, no finding")
  else
    failed+=("$name")
    summary+=("$name: FAILED (see $log and $artifacts)")
    grep -E 'ERROR:|property failed|SUMMARY' "$log" | head -5 >&2 || true
  fi
done <"$build/fuzz-targets.txt"

printf '%s\n' "${summary[@]}"
echo "fuzz: $((${#summary[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
