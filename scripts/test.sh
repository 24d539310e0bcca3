#!/usr/bin/env bash
# Installs what is missing, builds everything with the sanitizers and runs every test; then checks
# that the release build of the program has no warning and fuzzes each fuzz target of the test
# build a few seconds. The release check starts beside the tests, at the lowest priority
# (SCHED_IDLE): the tests wait on real time more than they compute, and it takes only the time
# they leave idle. At normal priority beside them, its load made the program's window tests miss
# their waits; beside the test build, it took half the cores of a small machine from it. But on a
# machine that other work keeps busy, that priority may get no time at all (16 CPU-seconds in 24
# minutes once), so the script never waits for it: when the tests end, what it has not built is
# built at normal priority. The fuzz targets run after the tests and the release check.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs="$(nproc)"

# Both builds are unity builds: a library's or a test folder's files are compiled eight to a
# unit, so that the headers and templates they share are compiled once a unit rather than once a
# file (about 40 % less compiler time). On four cores or fewer the compiler's time is the whole
# wait, and each library and test folder is one unit (another 15 % less); with more cores, the
# units of eight are built side by side sooner than the largest folder alone.
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8)
if [ "$jobs" -le 4 ]; then unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0); fi

# The test build's debugging information is line tables only (-g1): the sanitizers' reports and
# the stacks a test prints keep their files and lines, and the compiler does about a tenth less.
build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQOV_SANITIZE=ON -DQOV_WERROR=ON \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 "${unity[@]}"

# GCC finds some faults only when it optimises (-Wmaybe-uninitialized among them): the program
# is also built as scripts/run.sh builds it, without tests, with warnings as errors.
release_check() {
  local release=build/release-check
  cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOV_SANITIZE=OFF \
    -DQOV_BUILD_TESTS=OFF -DQOV_WERROR=ON "${unity[@]}"
  cmake --build "$release" --target qovmark --parallel "$jobs"
}

# The test build's fuzz targets, each run for a few seconds from its corpus, all at once, so that
# a fuzz target that no longer fuzzes fails here.
fuzz() {
  SECONDS_EACH="${QOV_FUZZ_SECONDS:-5}" JOBS="$jobs" BUILD_DIR="$build" scripts/fuzz.sh
}

# Each step is a function; the steps of one list run in order, their output in one log that is
# shown whole when a step failed.
run_steps() {
  local log="$1"
  shift
  (
    for step in "$@"; do
      echo "== $step"
      "$step" || { echo "== $step failed"; exit 1; }
    done
  ) >"$log" 2>&1 && { grep '^== ' "$log"; return 0; }
  cat "$log"
  echo "failed: see above ($log)" >&2
  return 1
}

# Arguments pick tests to run, and then nothing is fuzzed.
builds=(release_check)
after_tests=()
if [ "$#" -eq 0 ]; then
  after_tests+=(fuzz)
fi
cmake --build "$build" --parallel "$jobs"

# The builds beside the tests. A process lowers its own priority without any right; where
# SCHED_IDLE is refused, the nicest priority does nearly as well. Neither can be raised again
# without a right, so the idle builds are stopped instead, and run again at normal priority: ninja
# keeps what they finished. They run in a session of their own (setsid, which does not fork here,
# so the session's id is the process's), which holds every process they start, the compilers too,
# though ninja gives each its own process group.
idle() { chrt --idle --pid 0 "$BASHPID" 2>/dev/null || renice -n 19 -p "$BASHPID" >/dev/null; }
builds_out="$build/check-builds.out"
builds_done="$build/check-builds.done"
rm -f "$builds_done"
# shellcheck disable=SC2016
setsid bash -c "$(declare -p build jobs unity builds builds_done)
$(declare -f idle run_steps "${builds[@]}")"'
  set -euo pipefail
  idle
  status=0
  run_steps "$build/check-builds.log" "${builds[@]}" || status=$?
  echo "$status" >"$builds_done.new" && mv "$builds_done.new" "$builds_done"' >"$builds_out" 2>&1 &
idle_builds=$!
# Not the script's job: killed, it is not reported, and nothing waits for it.
disown "$idle_builds"

# Stopped with SIGKILL: a process at the lowest priority may wait long for the time to run a
# handler of SIGTERM, but a killed one only needs the kernel's time to end (2 s for eight under a
# load of 70). Ninja, killed, builds again what it had not logged as done, and what a killed
# compiler left half-written with it. Ended processes the session's leader had started may stay
# zombies where nothing reaps them (a container without an init); they are done.
stop_idle_builds() {
  local pids
  while pids="$(ps -o pid=,stat= -s "$idle_builds" | awk '$2 !~ /^Z/ { print $1 }')" &&
    [ -n "$pids" ]; do
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    sleep 0.2
  done
}
trap stop_idle_builds EXIT

# The release check, finished at normal priority unless the idle one ended by itself.
finish_builds() {
  stop_idle_builds
  if [ -f "$builds_done" ]; then
    cat "$builds_out"
    return "$(cat "$builds_done")"
  fi
  echo "== the builds left at the lowest priority, finished at normal priority"
  run_steps "$build/check-builds.log" "${builds[@]}"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A failed test's output is printed where it ended, amid the others; a log that keeps only its
# head and tail would lose it, so the end of each failed test's output comes again last, without
# the engine's and the sound library's warnings.
failed_outputs() {
  local dir="$build/Testing/Temporary"
  [ -f "$dir/LastTestsFailed.log" ] || return 0
  echo "== the end of each failed test's output"
  while IFS=: read -r _ name; do
    echo "== $name"
    awk -v t="$name" '
      /^[0-9]+\/[0-9]+ Testing: / { on = substr($0, index($0, "Testing: ") + 9) == t; next }
      on && /^<end of output>$/ { on = 0 }
      on' "$dir/LastTest.log" |
      grep -v -e '^ALSA lib ' -e 'dbus-launch' -e '^AL lib: ' -e '^[[:space:]]*$' | tail -n 80 || true
  done <"$dir/LastTestsFailed.log"
}

ctest_failed=0
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" "$@" || ctest_failed=1

failed=0
finish_builds || failed=1
if [ "${#after_tests[@]}" -gt 0 ]; then
  run_steps "$build/after-tests.log" "${after_tests[@]}" || failed=1
fi
if [ "$ctest_failed" -ne 0 ]; then
  failed_outputs
  failed=1
fi
[ "$failed" -eq 0 ]
