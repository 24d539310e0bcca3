#!/usr/bin/env bash
# The first start's time from launch to the first painted page, and to the page's content (its
# first answers), as the program logs them, on a private X server and D-Bus session with a fresh
# temporary home each time. RUNS starts (default 7) of this build's program, and as many of a
# REFERENCE program (another build's, to compare with) alternated with them, so that both see
# the same load; prints each start, the medians and the load average before and after. Beside the
# times, the CPU the program and its web processes used up to the first frame, which a loaded
# machine stretches far less. Takes a few seconds a start, plus a release build.
# Target: first painted page under 1 s.
# Figures only; nothing here fails on them.
#   RUNS (default 7), BUILD_DIR (default build/bench, a release build of its own),
#   PROGRAM (default the build's), REFERENCE (default none), REFERENCE_COMMIT (a commit whose
#   program is built as the reference, in BUILD_DIR/reference, with this tree's node_modules;
#   say 8f537b6, the tree of the 359 ms figure)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${RUNS:-7}"
build="${BUILD_DIR:-$root/build/bench}"
program="${PROGRAM:-$build/app/qovmark}"
reference="${REFERENCE:-}"
. "$root/bench/release_build.sh"
if [ -z "${QOV_FIRST_PAINT_ON_DESKTOP:-}" ]; then
  command -v python3 >/dev/null || { echo "missing python3: run scripts/setup.sh" >&2; exit 1; }
  start_on_desktop "$root" "$build" QOV_FIRST_PAINT_ON_DESKTOP "$0" "$@"
  exit
fi

work="$(mktemp -d)"
app=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One first start of the program $1 on a fresh home: prints what bench/start_waiter.py does.
first_start() {
  local home="$work/home" run="$work/run" waiter="$work/waiter" line
  rm -rf "$home" "$run" "$waiter" "$work/pid"
  mkdir -p "$home"
  mkdir -m 700 "$run"
  mkfifo "$waiter"
  python3 "$root/bench/start_waiter.py" "$home/.local/state/qovmark/qovmark.log" "$work/pid" \
    >"$waiter" &
  exec {fd}<"$waiter"
  read -r _ <&"$fd"
  env -i PATH="$PATH" HOME="$home" XDG_RUNTIME_DIR="$run" DISPLAY="$DISPLAY" \
    DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" LANG=C.UTF-8 \
    "$1" >"$work/program.log" 2>&1 &
  app=$!
  echo "$app" >"$work/pid"
  read -r line <&"$fd"
  exec {fd}<&-
  kill -TERM "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  app=""
  wait 2>/dev/null || true
  echo "$line"
}

declare -A painted content program_cpu web_cpu
sides=(this)
[ -n "$reference" ] && sides+=(reference)
for i in $(seq "$runs"); do
  for side in $(in_turn "$i"); do
    [ "$side" = this ] && exe="$program" || exe="$reference"
    read -r p c pc wc <<<"$(first_start "$exe")"
    painted[$side]+="$p "
    content[$side]+="$c "
    program_cpu[$side]+="$pc "
    web_cpu[$side]+="$wc "
    line='start %d, %-10s first painted page %5s ms, content %5s ms; CPU by the first frame:'
    printf "$line program %4s ms, web processes %4s ms  (load %s)\n" "$i" "$side:" "$p" "$c" \
      "$pc" "$wc" "$(cut -d' ' -f1 /proc/loadavg)"
  done
done
for side in "${sides[@]}"; do
  line='%-10s median of %d: first painted page %s ms (target < 1000 ms), content %s ms;'
  printf "$line CPU by the first frame: program %s ms, web processes %s ms\n" "$side:" "$runs" \
    "$(median <<<"${painted[$side]}")" "$(median <<<"${content[$side]}")" \
    "$(median <<<"${program_cpu[$side]}")" "$(median <<<"${web_cpu[$side]}")"
done
