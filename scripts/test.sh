#!/usr/bin/env bash
# Runs every test: the unit, page and end-to-end tests registered with CTest, then the unit tests
# again, one process each, under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded ones under
# ThreadSanitizer, and each libFuzzer target for a bounded time. Every stage runs even when an
# earlier one failed; the summary at the end names the ones that did not pass.
#
#   scripts/test.sh [build-dir]
#   DORAVIK_TEST_STAGES="main asan tsan fuzz"   the stages to run (all by default)
#   DORAVIK_FUZZ_SECONDS=20                     time each fuzzer runs
# The sanitizer and fuzz builds live beside the main one: <build-dir>/asan, /tsan, /fuzz.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
cd "$root"
[[ $build = /* ]] || build=$root/$build
jobs=$(nproc)
stages=${DORAVIK_TEST_STAGES:-main asan tsan fuzz}
fuzz_seconds=${DORAVIK_FUZZ_SECONDS:-20}

# The threaded parts: the bootstrap thread and its publications, waits for the main thread from
# workers (the menu-bar status line, the foreground test of notifications), stopping the launched
# server, notifications raised off the main thread, the update tasks on the async runtime, the
# context thread of the assembly, the single-instance listener, and the fault tests.
tsan_filter=${DORAVIK_TSAN_FILTER:-'*Bootstrap*:*RunSync*:*run_sync*:*Stop*:*Notif*:*Async*:*Thread*:TrayStatus*:Update*:Assembly.*:StartupHook.*:SingleInstance*:ServerCommands.*:Fault*'}

declare -a summary=()
failed=0

note() { printf '\n==== %s\n' "$*"; }

stage() {  # stage NAME COMMAND...
  local name=$1
  shift
  local start=$SECONDS
  note "$name"
  if "$@"; then
    summary+=("$(printf '%-6s passed  %4ds' "$name" $((SECONDS - start)))")
  else
    summary+=("$(printf '%-6s FAILED  %4ds' "$name" $((SECONDS - start)))")
    failed=1
  fi
}

main_tests() {
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
}

# Builds quietly: the log is shown only when the build fails.
quiet_build() {  # quiet_build DIR cmake-build-args...
  local dir=$1
  shift
  mkdir -p "$dir"
  if ! cmake --build "$dir" -j "$jobs" "$@" >"$dir/build.log" 2>&1; then
    grep -E 'error|FAILED' "$dir/build.log" | head -40
    echo "(whole build log: $dir/build.log)"
    return 1
  fi
}

configure_sanitized() {  # configure_sanitized PRESET DIR
  cmake --preset "$1" -B "$2" -DDORAVIK_TESTS=ON -DDORAVIK_BENCH=OFF -DDORAVIK_FUZZ=OFF >/dev/null &&
    quiet_build "$2" --target unit_tests
}

# Runs each unit test matching FILTER in a process of its own, several at a time, each bounded
# in time: an attempt still running in one test's shell must not meet the next test's changes to
# the environment in the same process. PREFIX (possibly empty) goes before the test binary.
run_each_test() {  # run_each_test BINARY FILTER PREFIX...
  local binary=$1 filter=$2
  shift 2
  local list logs
  list=$("$binary" --gtest_list_tests --gtest_filter="$filter" |
    awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}') || return 1
  [[ -n $list ]] || { echo "no test matches the filter $filter"; return 1; }
  logs=$(mktemp -d)
  printf '%s\n' $list | xargs -P "$jobs" -I{} sh -c \
    'timeout --kill-after=10 300 "$@" --gtest_filter="{}" >"'"$logs"'/{}.log" 2>&1 || touch "'"$logs"'/{}.failed"' \
    sh "$@" "$binary"
  local failed=0 t
  for t in $list; do
    if [[ -e $logs/$t.failed ]]; then
      echo "---- $t"
      cat "$logs/$t.log"
      failed=1
    fi
  done
  echo "$(wc -w <<<"$list") tests, $(ls "$logs" | grep -c '\.failed$' || true) failed"
  rm -rf "$logs"
  return $failed
}

asan_tests() {
  local dir=$build/asan
  configure_sanitized asan "$dir" || return 1
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_each_test "$dir/tests/unit_tests" '*'
}

tsan_tests() {
  local dir=$build/tsan
  configure_sanitized tsan "$dir" || return 1
  # Without address-space randomisation ThreadSanitizer's fixed shadow layout always fits, also on
  # kernels with a larger mmap randomisation than it expects.
  local norandom=()
  if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  run_each_test "$dir/tests/unit_tests" "$tsan_filter" "${norandom[@]}"
}

fuzz_tests() {
  local dir=$build/fuzz cc=clang cxx=clang++
  command -v clang++-14 >/dev/null && { cc=clang-14; cxx=clang++-14; }
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=$cc \
    -DCMAKE_CXX_COMPILER=$cxx -DDORAVIK_FUZZ=ON -DDORAVIK_GTK=OFF -DDORAVIK_TESTS=OFF \
    -DDORAVIK_BENCH=OFF -DDORAVIK_FUZZ_SECONDS="$fuzz_seconds" >/dev/null || return 1
  quiet_build "$dir" || return 1
  # Half the cores each: libFuzzer's time limit is wall time, so fuzzers sharing a core lose
  # executions but not correctness.
  ctest --test-dir "$dir/fuzz" --output-on-failure -j "$(( (jobs + 1) / 2 ))"
}

for s in $stages; do
  case $s in
    main) stage main main_tests ;;
    asan) stage asan asan_tests ;;
    tsan) stage tsan tsan_tests ;;
    fuzz) stage fuzz fuzz_tests ;;
    *) echo "unknown stage: $s" >&2; failed=1 ;;
  esac
done

note "summary"
printf '%s\n' "${summary[@]}"
if ((failed)); then
  echo "some stages FAILED"
  exit 1
fi
echo "all stages passed"
