#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz/ (the parsers' files with GCC's coverage, AddressSanitizer
# and UndefinedBehaviorSanitizer, linked to LLVM's libFuzzer) and runs each one for SECONDS_EACH
# (default 60) from its seed corpus, JOBS of them at a time. New inputs go to
# build/fuzz/corpus/<target>/, crashes to build/fuzz/crashes/<target>/; a crash, once mended, is
# copied into tests/fuzz/corpus/<target>/ so that the unit tests replay it from then on.
#   scripts/fuzz.sh [target ...]   (default: all; names as in tests/fuzz/, e.g. app_update_archive)
#   SECONDS_EACH, JOBS (default 4), BUILD_DIR (default build/fuzz; a build that exists is used with
#   its own settings, as CI uses the test build), BUILD_TYPE (default RelWithDebInfo, for a new
#   build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${SECONDS_EACH:-60}"
jobs="${JOBS:-4}"
build="${BUILD_DIR:-$root/build/fuzz}"
type="${BUILD_TYPE:-RelWithDebInfo}"

if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DQOV_BUILD_TESTS=ON >/dev/null
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DQOV_SANITIZE=ON >/dev/null
fi
cmake --build "$build" --target fuzz_targets --parallel "$jobs"

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for source in "$root"/tests/fuzz/corpus/*/; do targets+=("$(basename "$source")"); done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# One run per target, JOBS of them at a time; each writes its log and, when it crashed, a mark.
run() {
  local target="$1" corpus="$build/corpus/$1" crashes="$build/crashes/$1"
  mkdir -p "$corpus" "$crashes"
  rm -f "$build/$target.crashed"
  "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -max_len=65536 -artifact_prefix="$crashes/" -print_final_stats=1 \
    "$corpus" "$root/tests/fuzz/corpus/$target" >"$build/$target.log" 2>&1 ||
    touch "$build/$target.crashed"
}
echo "== ${#targets[@]} targets, ${seconds} s each, $jobs at a time"
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run "$target" &
done
wait

failed=()
for target in "${targets[@]}"; do
  echo "== $target"
  if [ -e "$build/$target.crashed" ]; then
    failed+=("$target")
    tail -40 "$build/$target.log"
  fi
  grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$build/$target.log" || true
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "crashed: ${failed[*]} (inputs in $build/crashes/)" >&2
  exit 1
fi
echo "no crash"
