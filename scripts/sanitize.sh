#!/usr/bin/env bash
# Sanitizer builds of the whole tree, each in a build folder of its own, and their test runs:
#   scripts/sanitize.sh address   AddressSanitizer + UBSan (build-asan): the unit, GUI and e2e suites
#   scripts/sanitize.sh thread    ThreadSanitizer (build-tsan): the test programs of the threaded pieces
#   scripts/sanitize.sh           both
# Extra arguments after the mode go to ctest (address) or to each test program (thread).
# Non-zero on any finding or failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-all}
[[ $# -gt 0 ]] && shift
supp=$root/tests/sanitizers
jobs=${QUARN_SANITIZE_JOBS:-$(nproc)}

# ThreadSanitizer runs these programs: the task runtime, the poisonable lock, the quit gate (run
# events and the quit dialog), the bridge (its state and answers from other threads), the
# runner bridge's locks, the child watch, the notification client and commands (UI jobs asked
# for from workers), the runner runs the quit ends. A component's new threaded tests join this
# list; "program=filter" runs only the cases the gtest filter names (the whole bridge call test
# takes too long under TSan).
tsan_programs=(base_runtime_test base_mutex_test app_run_events_test local_runner_state_test
  local_runner_supervise_test local_runner_summary_test local_runner_resume_stop_test local_runner_login_test
  local_runner_frame_test local_runner_setup_lock_test local_runner_messages_lock_test lifecycle_gate_order_test
  commands_router_test
  base_main_context_thread_test base_run_child_test
  "gui_bridge_call_test=*ManyCallsInFlight*:*AnswerFromAnotherThread*:*ExactlyOneAnswer*:*DocumentThatIsGone*"
  gui_shell_bridge_test gui_program_quit_dialog_test
  "commands_opener_test=*StayRunning*:*RealOpener*" notifications_silent_service_test
  notifications_commands_test notifications_task_test
  "lifecycle_quit_gate_test=*NeverEnd*")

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

thread() {
  local dir=${QUARN_TSAN_BUILD_DIR:-$root/build-tsan}
  local targets=() entry
  for entry in "${tsan_programs[@]}"; do targets+=("${entry%%=*}"); done
  configure_and_build "$dir" "-fsanitize=thread -fno-omit-frame-pointer" --target "${targets[@]}"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
  # One program after another, each in its own virtual X server and session bus.
  local failed=() name program filter
  for entry in "${tsan_programs[@]}"; do
    name=${entry%%=*}
    filter=*
    [[ $entry == *=* ]] && filter=${entry#*=}
    program=$(find "$dir/tests" -name "$name" -type f -perm -u+x | head -1)
    if xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$program" --gtest_brief=1 "--gtest_filter=$filter" "$@" \
        >"$dir/$name.log" 2>&1; then
      echo "tsan $name: passed"
    else
      echo "tsan $name: FAILED (see $dir/$name.log)"
      failed+=("$name")
    fi
  done
  echo "tsan: $((${#tsan_programs[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
  [[ ${#failed[@]} -eq 0 ]]
}

case $mode in
  address) address "$@" ;;
  thread) thread "$@" ;;
  all) (address "$@") && (thread "$@") ;;
  *) echo "usage: $0 [address|thread|all] [ctest arguments]" >&2; exit 2 ;;
esac
