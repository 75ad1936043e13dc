#!/usr/bin/env bash
# Sanitizer builds of the whole tree, each in a build folder of its own, and their test runs:
#   scripts/sanitize.sh address   AddressSanitizer + UBSan (build-asan): the unit, GUI and e2e suites
#   scripts/sanitize.sh thread    ThreadSanitizer (build-tsan): the test programs of the threaded pieces,
#                                 those whose tests carry the ctest label threaded
#   scripts/sanitize.sh           both
# Extra arguments after the mode go to ctest (address) or to each test program (thread).
# Non-zero on any finding or failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-all}
[[ $# -gt 0 ]] && shift
supp=$root/tests/sanitizers
jobs=${QUARN_SANITIZE_JOBS:-$(nproc)}

configure_and_build() {
  local dir=$1 flags=$2
  shift 2
  "$root/scripts/install-deps.sh" "$root/scripts/packages.txt" "$root/scripts/test-packages.txt"
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # Fortified calls would slip past the sanitizers: no hardening flags here.
  cmake -S "$root" -B "$dir" -DQUARN_WERROR=OFF -DQUARN_HARDENING=OFF -DQUARN_BENCHMARKS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
    "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_C_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags" >/dev/null
  cmake --build "$dir" -j "$jobs" "$@"
}

run_ctest() {
  local dir=$1
  shift
  (cd "$dir" && xvfb-run -a -s "-screen 0 1280x1024x24" \
    dbus-run-session -- ctest --output-on-failure --timeout 900 -j "$jobs" "$@")
}

address() {
  local dir=${QUARN_ASAN_BUILD_DIR:-$root/build-asan}
  configure_and_build "$dir" "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
  # WebKit's web and network processes are not ours; they start from the system's binaries
  # and never load the runtime, so the options below only reach our own programs.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
  run_ctest "$dir" "$@"
}

# The built programs whose tests carry the label "threaded" or "threaded=<gtest filter>"
# (quarn_threaded in CMakeLists.txt), one line each: the program, a tab, the filter it runs with.
threaded_programs() {
  ctest --test-dir "$1" --show-only=json-v1 -L '^threaded(=|$)' | python3 -c '
import json, sys
programs = {}
for test in json.load(sys.stdin)["tests"]:
    labels = next((p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"), [])
    label = next(l for l in labels if l == "threaded" or l.startswith("threaded="))
    programs.setdefault(test["command"][0], label.partition("=")[2] or "*")
for program, gtest_filter in programs.items():
    print(program, gtest_filter, sep="\t")
'
}

# ThreadSanitizer runs the test programs of the threaded pieces, those the label marks.
thread() {
  local dir=${QUARN_TSAN_BUILD_DIR:-$root/build-tsan}
  configure_and_build "$dir" "-fsanitize=thread -fno-omit-frame-pointer" --target quarn_threaded_tests
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
  local listed
  listed=$(threaded_programs "$dir")
  [[ -n $listed ]] || { echo "tsan: no test carries the label threaded" >&2; return 1; }
  # One program after another, each in its own virtual X server and session bus.
  local failed=() count=0 name program filter
  while IFS=$'\t' read -r -u 3 program filter; do
    name=${program##*/}
    count=$((count + 1))
    if xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$program" --gtest_brief=1 "--gtest_filter=$filter" "$@" \
        >"$dir/$name.log" 2>&1; then
      echo "tsan $name: passed"
    else
      echo "tsan $name: FAILED (see $dir/$name.log)"
      failed+=("$name")
    fi
  done 3<<<"$listed"
  echo "tsan: $((count - ${#failed[@]})) passed, ${#failed[@]} failed"
  [[ ${#failed[@]} -eq 0 ]]
}

case $mode in
  address) address "$@" ;;
  thread) thread "$@" ;;
  all) (address "$@") && (thread "$@") ;;
  *) echo "usage: $0 [address|thread|all] [ctest arguments]" >&2; exit 2 ;;
esac
