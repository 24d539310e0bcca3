# The one way the benchmark scripts build what they run (sourced): a release build of their own,
# without sanitizers or tests, kept between runs.

# release_build ROOT BUILD TARGET...: configures BUILD from the source tree ROOT and builds the
# targets; a benchmark's own helpers end up in BUILD/bench.
release_build() {
  local root="$1" build="$2"
  shift 2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOV_SANITIZE=OFF \
    -DQOV_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --parallel 4 --target "$@" >/dev/null
}
