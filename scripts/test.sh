#!/usr/bin/env bash
# Installs what is missing, builds everything with the sanitizers and runs every test; then checks
# that the release build of the program has no warning and that the fuzz targets build and run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs="$(nproc)"

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQOV_SANITIZE=ON -DQOV_WERROR=ON
cmake --build "$build" --parallel "$jobs"

# GCC finds some faults only when it optimises (-Wmaybe-uninitialized among them): the program
# is also built as scripts/run.sh builds it, without tests, with warnings as errors.
release_check() {
  local release=build/release-check
  cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOV_SANITIZE=OFF \
    -DQOV_BUILD_TESTS=OFF -DQOV_WERROR=ON
  cmake --build "$release" --target qovmark --parallel "$jobs"
}

# The fuzz targets built as scripts/fuzz.sh builds them and each run for a few seconds from its
# corpus, all at once, so that a fuzz build that no longer builds or runs fails here.
fuzz_check() {
  SECONDS_EACH="${QOV_FUZZ_SECONDS:-5}" JOBS="$jobs" BUILD_TYPE=None BUILD_DIR=build/fuzz-ci \
    scripts/fuzz.sh
}

# The checks that need no test build: each step is a function; their output goes to one log,
# shown when they are done.
beside_tests=(release_check)
# Arguments pick tests to run, which need no fuzz build.
if [ "$#" -eq 0 ]; then beside_tests+=(fuzz_check); fi
beside_log="$build/beside-tests.log"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
tests=0
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" "$@" || tests=$?

# For now the checks run after the tests: beside them, their builds' load made the program's
# window tests miss their waits.
checks=0
(
  for step in "${beside_tests[@]}"; do
    echo "== $step"
    "$step" || { echo "== $step failed"; exit 1; }
  done
) >"$beside_log" 2>&1 || checks=$?
if [ "$checks" -ne 0 ]; then
  cat "$beside_log"
  echo "failed beside the tests: see above ($beside_log)" >&2
else
  grep '^== ' "$beside_log"
fi
[ "$tests" -eq 0 ] && [ "$checks" -eq 0 ]
