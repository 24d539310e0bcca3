#!/usr/bin/env bash
# A window opened again after it was closed: the time from the opening to its first frame, as the
# program logs it, the page's share of it (from the navigation's start in the web process; the
# rest is mostly that process's start) and the CPU the web and network processes used by then.
# One program (set up, in the menu bar) on a private X server and D-Bus session opens and closes
# its window RUNS times (default 7) after a first opening that is not counted; with a REFERENCE
# program (another build's) the two run side by side, each in a home of its own, their reopenings
# alternated so that both see the same load. Prints each reopening, the medians and the load
# average before and after. Takes about 5 s a reopening, plus a release build.
# Target: the reopen's first frame under 1 s.
# Figures only; nothing here fails on them. Needs Debian's python3 with its GObject bindings.
#   RUNS (default 7), BUILD_DIR (default build/bench, a release build of its own),
#   PROGRAM (default the build's), REFERENCE (default none), REFERENCE_COMMIT (a commit whose
#   program is built as the reference, as bench/first_paint.sh does)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${RUNS:-7}"
build="${BUILD_DIR:-$root/build/bench}"
program="${PROGRAM:-$build/app/qovmark}"
reference="${REFERENCE:-}"
. "$root/bench/release_build.sh"
if [ -z "${QOV_REOPEN_ON_DESKTOP:-}" ]; then
  for tool in xwininfo sqlite3 python3; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh" >&2; exit 1; }
  done
  start_on_desktop "$root" "$build" QOV_REOPEN_ON_DESKTOP "$0" "$@"
  exit
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ticks="$(getconf CLK_TCK)"
cpu_ms() { awk -v hz="$ticks" '{print int(($14 + $15) * 1000 / hz)}' "/proc/$1/stat" 2>/dev/null ||
  echo 0; }
side_env() {
  echo env -i PATH="$PATH" HOME="$work/$1/home" XDG_RUNTIME_DIR="$work/$1/run" \
    DISPLAY="$DISPLAY" DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" LANG=C.UTF-8
}
log_of() { echo "$work/$1/home/.local/state/qovmark/qovmark.log"; }
declare -A app
# A side's program, set up and idle in the menu bar: a first start (which opens the setup page)
# ends once it painted, and its settings then say setup is done.
prepare() {
  local side="$1" exe="$2"
  mkdir -p "$work/$side/home"
  mkdir -m 700 "$work/$side/run"
  $(side_env "$side") "$exe" >"$work/$side/first.log" 2>&1 &
  local first=$! until=$((SECONDS + 20))
  while [ "$SECONDS" -lt "$until" ] &&
    ! grep -q 'page content painted' "$(log_of "$side")" 2>/dev/null; do sleep 0.05; done
  sleep 1
  kill -TERM "$first"
  until=$((SECONDS + 5))
  while [ "$SECONDS" -lt "$until" ] && kill -0 "$first" 2>/dev/null; do sleep 0.05; done
  kill -KILL "$first" 2>/dev/null || true
  wait "$first" || true
  rm -f "$(log_of "$side")"
  setup_done "$work/$side/home/.local/share/com.qovmark.recorder/qovmark.sqlite"
  $(side_env "$side") "$exe" >"$work/$side/program.log" 2>&1 &
  app[$side]=$!
  pids+=($!)
  sleep 3  # start-up's own work is done
}

# Opens a side's window (a second launch hands over to the program) and closes it once painted
# and its web processes have gone; prints the first frame's milliseconds after the opening, those
# of the page's share, and the CPU milliseconds the web process and the network process had used
# by then.
open_close() {
  local side="$1" exe="$2" times web=0 network=0 w id until opening
  opening=$(($(painted_windows "$(log_of "$side")") + 1))
  $(side_env "$side") "$exe" >>"$work/$side/launch.log" 2>&1
  times="$(window_painted "$(log_of "$side")" "$opening")"
  [ -n "$times" ] || times="- -"
  for w in $(web_pids "${app[$side]}"); do
    case "$(cat "/proc/$w/comm" 2>/dev/null)" in
      WebKitNetwork*) network=$((network + $(cpu_ms "$w"))) ;;
      *) web=$((web + $(cpu_ms "$w"))) ;;
    esac
  done
  sleep 1
  id="$(window_id)"
  [ -n "$id" ] && /usr/bin/python3 "$root/bench/idle_window.py" "${app[$side]}" close "$id"
  until=$((SECONDS + 15))
  while [ "$SECONDS" -lt "$until" ] && { [ -n "$(window_id)" ] ||
    [ -n "$(web_pids "${app[$side]}")" ]; }; do sleep 0.05; done
  sleep 1
  echo "$times $web $network"
}

sides=(this)
[ -n "$reference" ] && sides+=(reference)
exe_of() { [ "$1" = this ] && echo "$program" || echo "$reference"; }
for side in "${sides[@]}"; do
  prepare "$side" "$(exe_of "$side")"
  open_close "$side" "$(exe_of "$side")" >/dev/null  # the first opening loads the engine
done
declare -A frame page web_cpu network_cpu
for i in $(seq "$runs"); do
  for side in $(in_turn "$i"); do
    read -r ms pms web network <<<"$(open_close "$side" "$(exe_of "$side")")"
    frame[$side]+="$ms "
    page[$side]+="$pms "
    web_cpu[$side]+="$web "
    network_cpu[$side]+="$network "
    line='reopening %d, %-10s first frame %5s ms (the page %4s ms); CPU by then:'
    printf "$line web process %4s ms, network process %4s ms  (load %s)\n" "$i" "$side:" "$ms" \
      "$pms" "$web" "$network" "$(cut -d' ' -f1 /proc/loadavg)"
  done
done
for side in "${sides[@]}"; do
  line='%-10s median of %d: first frame %s ms after the opening (target < 1000 ms), the page %s ms;'
  printf "$line CPU by then: web process %s ms, network process %s ms\n" "$side:" "$runs" \
    "$(median <<<"${frame[$side]}")" "$(median <<<"${page[$side]}")" \
    "$(median <<<"${web_cpu[$side]}")" "$(median <<<"${network_cpu[$side]}")"
done
