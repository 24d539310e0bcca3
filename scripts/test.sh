#!/usr/bin/env bash
# Installs what is missing, builds everything with the sanitizers, checks that the release build
# of the program has no warning, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQOV_SANITIZE=ON -DQOV_WERROR=ON
cmake --build "$build" --parallel "$(nproc)"

# GCC finds some faults only when it optimises (-Wmaybe-uninitialized among them): the program
# is also built as scripts/run.sh builds it, without tests, with warnings as errors.
release=build/release-check
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOV_SANITIZE=OFF \
  -DQOV_BUILD_TESTS=OFF -DQOV_WERROR=ON
cmake --build "$release" --target qovmark --parallel "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" "$@"

# ---- Fuzz step: the fuzz targets built as scripts/fuzz.sh builds them and each run for a few
# seconds from its corpus, all at once, so that a fuzz build that no longer builds or runs fails
# here. Only on a full run: arguments pick tests to run, which need no fuzz build.
if [ "$#" -eq 0 ]; then
  SECONDS_EACH="${QOV_FUZZ_SECONDS:-5}" JOBS="$(nproc)" BUILD_TYPE=None \
    BUILD_DIR=build/fuzz-ci scripts/fuzz.sh
fi
# ---- end of the fuzz step
