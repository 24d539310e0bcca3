# The one way the benchmark scripts build what they run (sourced): a release build of their own,
# without sanitizers or tests but with the benchmarks' programs, kept between runs; the steps the start-up benchmarks share; and the
# one way a paired measure is summed up.

# release_build ROOT BUILD TARGET...: configures BUILD from the source tree ROOT and builds the
# targets; a benchmark's own helpers end up in BUILD/bench.
release_build() {
  local root="$1" build="$2"
  shift 2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOV_SANITIZE=OFF \
    -DQOV_BUILD_TESTS=OFF -DQOV_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --parallel 4 --target "$@" >/dev/null
}

# reference_build ROOT BUILD COMMIT: the program of the source tree at COMMIT, built as above in
# BUILD/reference with ROOT's node_modules; prints its path.
reference_build() {
  local root="$1" build="$2" id tree modules
  id="$(git -C "$root" rev-parse --short "$3^{commit}")"
  tree="$build/reference/$id"
  if [ ! -d "$tree/src" ]; then
    rm -rf "$tree/unpacking"
    mkdir -p "$tree/unpacking"
    git -C "$root" archive "$id" | tar -x -C "$tree/unpacking"
    for modules in ui/node_modules google/signin_font/node_modules; do
      if [ -d "$root/$modules" ]; then ln -s "$root/$modules" "$tree/unpacking/$modules"; fi
    done
    mv "$tree/unpacking" "$tree/src"
  fi
  release_build "$tree/src" "$tree/build" qovmark
  echo "$tree/build/app/qovmark"
}

# start_on_desktop ROOT BUILD MARKER SCRIPT [ARG...]: what bench/first_paint.sh and bench/reopen.sh
# start with: the release build, REFERENCE_COMMIT's program (if set) as REFERENCE, then SCRIPT run
# again with MARKER=1 on a private desktop whose accessibility bus, as a desktop session's, is up
# before any program starts; the load average before and after.
start_on_desktop() {
  local root="$1" build="$2" marker="$3"
  shift 3
  release_build "$root" "$build" qovmark private_desktop
  if [ -n "${REFERENCE_COMMIT:-}" ]; then
    REFERENCE="$(reference_build "$root" "$build" "$REFERENCE_COMMIT")"
    export REFERENCE
  fi
  echo "load average before: $(cat /proc/loadavg)"
  env "$marker=1" "$build/bench/private_desktop" --screen 1280x800 --bus --accessibility -- \
    "$BASH" "$@"
  echo "load average after:  $(cat /proc/loadavg)"
}

# in_turn RUN: the sides of run RUN in the order it takes them, "this" and, with a REFERENCE,
# "reference": each goes first every other run, so that a load that drifts favours neither.
in_turn() {
  if [ -z "${REFERENCE:-}" ]; then echo this
  elif [ $(($1 % 2)) -eq 0 ]; then echo reference this
  else echo this reference; fi
}

# The median of the numbers in the words of standard input, "-" and empty ones left out; "-" for
# none.
median() { tr ' ' '\n' | grep -v '^-\?$' | sort -n | awk '{v[NR] = $1} END {
  if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2];
  else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# pair_ratio MEASURE TARGET OURS REFERENCE: the one figure of a measure taken in pairs, each pair
# run side by side: the median of the per-pair ratios OURS/REFERENCE (each a list of numbers, pair
# by pair) with their spread, lowest to highest, beside the target. Two runs side by side share the
# machine's drift, so their ratio is steadier than the ratio of each side's median.
pair_ratio() {
  paste -d ' ' <(tr ' ' '\n' <<<"$3" | grep -v '^$') <(tr ' ' '\n' <<<"$4" | grep -v '^$') |
    awk '$2 > 0 {print $1 / $2}' | sort -g | awk -v m="$1" -v t="$2" '{r[NR] = $1} END {
      if (NR == 0) { printf "%s: no pair\n", m; exit }
      printf "%s: %.3f, median of %d pairs (spread %.3f to %.3f; target %s)\n", m,
        (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2, NR, r[1], r[NR], t }'
}

# instructions COMMAND...: the instructions COMMAND runs, counted by valgrind (no hardware counter
# is needed, and a busy machine does not change the count), or "-" without valgrind or when the
# command fails under it (Debian's ffmpeg loads a library that uses an instruction valgrind 3.19
# cannot run). Valgrind runs the command's threads one at a time, some fifty times slower: for
# short inputs.
instructions() {
  command -v valgrind >/dev/null || { echo -; return; }
  local log
  log="$(mktemp)"
  if valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null --log-file="$log" \
    "$@" >/dev/null 2>&1; then
    awk '/I *refs:/ {gsub(",", "", $NF); print $NF; found = 1} END {if (!found) print "-"}' "$log"
  else
    echo -
  fi
  rm -f "$log"
}

# What the scripts that run the program on a private desktop read of it.
# web_pids PID: the web engine's processes the program PID started.
web_pids() { pgrep -P "$1" WebKit || true; }
# window_id: the program's main window on DISPLAY (not the small tray icon that shares its
# name), or nothing; by its class, the application id's, or the program's name in older builds.
window_id() {
  xwininfo -display "$DISPLAY" -root -tree 2>/dev/null | awk '/"Qovmark": \("com\.qovmark\.recorder" "Com\.qovmark\.recorder"\)|"Qovmark": \("qovmark" "Qovmark"\)/ {print $1; exit}'
}
# painted_windows LOG: how many windows' first frames LOG holds, so that the next opening's is
# told from those of earlier runs of the program, which log to the same file.
painted_windows() {
  grep -c 'window painted' "$1" 2>/dev/null || true
}
# window_painted LOG N: the first frame of the N-th window the program logged in LOG, waiting at
# most 20 s for it: the milliseconds from the opening and, of those, the page's from its
# navigation's start in the web process ("-" from an older build, which logs no page share);
# nothing if it never came.
window_painted() {
  local until=$((SECONDS + 20)) found ms page
  while [ "$SECONDS" -lt "$until" ]; do
    found="$(grep -o 'window painted since_open_ms=[0-9]*\( page_ms=[0-9]*\)\?' "$1" 2>/dev/null |
      sed -n "${2}p" | sed 's/[a-z_ ]*=\([0-9]*\)/\1 /g')"
    if [ -n "$found" ]; then
      read -r ms page <<<"$found"
      echo "$ms ${page:--}"
      return
    fi
    sleep 0.02
  done
}
# setup_done DB: the program's settings in DB say set-up is done, so its next start opens no
# window.
setup_done() {
  sqlite3 "$1" "UPDATE settings SET value = json_set(value, '\$.setupComplete', json('true'),
    '\$.openAtLoginOffered', json('true'), '\$.cloudNoticeAcknowledged', json('true'))
    WHERE key = 'settings';"
}

# recording_desktop [HELPER]: what the recording benchmarks start with on their private desktop:
# a temporary folder in work and the processes to end in pids, both gone at exit; the null sinks
# kept at 10 ms (they render up to 2 s ahead until a client asks for less); and, given the
# screen_record HELPER, the meeting content shown.
recording_desktop() {
  work="$(mktemp -d)"
  pids=()
  trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"' EXIT
  for monitor in speakers.monitor mic.monitor; do
    parec -s "$PULSE_SERVER" -d "$monitor" --latency-msec=10 --raw >/dev/null 2>&1 &
    pids+=($!)
  done
  if [ -n "${1:-}" ]; then
    "$1" show meeting "$DISPLAY" &
    pids+=($!)
    sleep 2 # the content's first picture is up
  fi
}
