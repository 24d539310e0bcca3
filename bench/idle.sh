#!/usr/bin/env bash
# The program idle on a private X server and D-Bus session with a temporary home: the time from
# launch to the first painted page; 60 s with the window never opened; the window opened on the
# Upcoming page for 60 s, then used (Recordings with 500 recordings, a meeting page playing for
# 10 s) and closed: the program's memory and web processes 1, 5 and 10 s after, 60 s idle, and
# the first frame of the window opened again; then the window closed and opened until it has
# been opened CYCLES times, and the memory 10 and 40 s after the last close against as long after
# the first, with how many of the closed windows the program released whole. CPU seconds and
# memory of the program and of its web-view processes. Takes about 7 minutes, plus a release build.
# Targets: idle with the window closed under 0.5 % of one core; within 10 s of closing the
# program under 80 MB and no web process left; first painted page, and the reopen's, under 1 s;
# after CYCLES openings, the memory 40 s after the last close within 5 MB of the first's.
# Figures only; nothing here fails on them. Needs Debian's python3 with its GObject bindings.
#   IDLE_SECONDS (default 60), CYCLES (default 50), BUILD_DIR (default build/bench, a release build of its own),
#   PROGRAM (default the build's; another build's program, to compare with, named qovmark: its
#   window is found by the class the name gives it)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${IDLE_SECONDS:-60}"
build="${BUILD_DIR:-$root/build/bench}"
program="${PROGRAM:-$build/app/qovmark}"
. "$root/bench/release_build.sh"
if [ -z "${QOV_IDLE_ON_DESKTOP:-}" ]; then
  for tool in xwd xwininfo sqlite3 python3 ffmpeg trayer; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh" >&2; exit 1; }
  done
  release_build "$root" "$build" qovmark private_desktop
  echo "load average before: $(cat /proc/loadavg)"
  # The rest runs again on the tests' private desktop, which goes when it ends. A desktop session
  # has its accessibility bus before any program starts; without it the toolkit's first contact
  # would start the bus and charge that to the program's start-up.
  QOV_IDLE_ON_DESKTOP=1 exec "$build/bench/private_desktop" --screen 1280x800 --bus \
    --accessibility -- \
    "$BASH" "$0" "$@"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP_WORK:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
display="$DISPLAY"
# A desktop's tray (an XEmbed one, as an X11 panel's), where the program starts without opening
# its window: without one every start opens it.
trayer --edge top --align right --widthtype request --height 24 >"$work/trayer.log" 2>&1 &
pids+=($!)
/usr/bin/python3 "$root/bench/idle_window.py" - tray -
run_env=(env -i PATH="$PATH" HOME="$work/home" XDG_RUNTIME_DIR="$work/run" DISPLAY="$display"
  DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" LANG=C.UTF-8)

# Distinct colours of the main window (not the small tray icon that shares its name); 0 while it
# is not shown.
colours() {
  local id
  id="$(window_id)"
  [ -n "$id" ] || { echo 0; return; }
  xwd -silent -display "$display" -id "$id" 2>/dev/null | python3 -c '
import struct, sys
d = sys.stdin.buffer.read()
if len(d) < 100: print(0); sys.exit()
h = struct.unpack(">25I", d[:100])
start = h[0] + h[19] * 12
print(len({d[i:i + 4] for i in range(start, min(len(d), start + h[12] * h[5]), 4)}))'
}

ticks="$(getconf CLK_TCK)"
# CPU seconds (user and system) and peak resident memory in MiB of one process.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
peak_mib() { awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$1/status" 2>/dev/null || echo 0; }
rss_mib() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status" 2>/dev/null || echo 0; }

# 1. First run: the setup page opens at launch. The page reports its first painted frame and the
# program logs when that was after its launch; a screenshot then confirms that the window is
# not blank (each takes most of a second, so it only bounds the paint from above).
log="$work/home/.local/state/qovmark/qovmark.log"
# The milliseconds after launch that the program logs with each message, once it has; nothing
# after 15 s, read by one process that is ready before the launch.
mkfifo "$work/waiter"
python3 "$root/bench/start_waiter.py" "$log" >"$work/waiter" &
pids+=($!)
exec {waiter}<"$work/waiter"
read -r _ <&"$waiter"
start_ns=$(date +%s%N)
"${run_env[@]}" "$program" >"$work/first.log" 2>&1 &
app=$!
pids+=($app)
read -r reported_ms content_ms _ <&"$waiter"
exec {waiter}<&-
[ "$reported_ms" = "-" ] && reported_ms=""
[ "$content_ms" = "-" ] && content_ms=""
painted_ms=""
shown_colours=0
for _ in $(seq 1500); do
  shown_colours="$(colours)"
  if [ "$shown_colours" -gt 200 ]; then
    painted_ms=$(( ($(date +%s%N) - start_ns) / 1000000 ))
    break
  fi
  sleep 0.01
done
kill -TERM "$app"
wait "$app" || true

# 2. Setup done: the next start opens no window.
db="$work/home/.local/share/com.qovmark.recorder/qovmark.sqlite"  # a release build's
sqlite3 "$db" "INSERT INTO settings(key, value) VALUES ('settings',
  '{\"watchWindow\": {\"before\": 5, \"afterStart\": 15}}') ON CONFLICT(key) DO NOTHING;"
setup_done "$db"
# A catalogue as a user's: 499 recordings, and the newest a real one that the meeting page plays.
recordings="$work/home/Videos/qovmark"  # a release build's
mkdir -p "$recordings"
for i in $(seq 499); do
  printf 'recording %d' "$i" >"$recordings/2025-06-01 0900 Meeting $i.mp4"
done
ffmpeg -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=frequency=440 \
  -t 60 -c:v libx265 -preset ultrafast -x265-params log-level=error -tag:v hvc1 -c:a aac \
  "$recordings/2025-06-02 0900 Weekly review.mp4"
"${run_env[@]}" "$program" >"$work/idle.log" 2>&1 &
app=$!
pids+=($app)
sleep 5  # start-up's own work is not idling
closed_start=$(cpu_ticks "$app")
sleep "$seconds"
closed_end=$(cpu_ticks "$app")
closed_peak=$(peak_mib "$app")
closed_rss=$(rss_mib "$app")
if [ -n "${SHOW_MAPS:-}" ]; then
  awk '/^[0-9a-f]+-/ {name=$6} /^Rss:/ {rss[name]+=$2} END {for (n in rss) print rss[n], n}' \
    "/proc/$app/smaps" | sort -rn | head -12
fi


# 3. A second launch opens the window on the Upcoming page, which stays open for a while.
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
# What the resident memory is made of: the heap and other private memory, pages of files (the
# engine's libraries, dropped after a close and read in again by what runs next), and shared memory
# (the toolkit's pool of images shared with the X server).
parts_mib() {
  awk '/RssAnon/ {a = $2} /RssFile/ {f = $2} /RssShmem/ {s = $2} END {
    printf "%.1f MiB anonymous, %.1f of files, %.1f shared", a / 1024, f / 1024, s / 1024}' \
    "/proc/$1/status" 2>/dev/null || echo "-"
}
# One reading of the memory in MiB: the resident total, the program's own (anonymous and shared:
# what it keeps) and pages of files. Those a close drops (give_back_engine_memory, 2 and 7 s after
# it) and whatever runs next reads in again from the page cache, most of them (some 5 MiB) the
# menu's refresh every 30 s: at 10 s after a close they are in or out by chance, and even once the
# timers have run they differ by up to some 4 MiB between two closes, with the work that ran.
# The own memory is then split by where it lies: the main heap; other anonymous mappings (the
# allocator's arenas for other threads, the engine's own allocator, stacks: the engine frees in
# batches, some 2.5 MiB either way from one close to another); pages of libraries the program
# wrote to (their relocated data, the same after start-up); shared memory (the toolkit's images
# shared with the X server).
memory() {
  {
    cat "/proc/$1/status"
    echo "--"
    cat "/proc/$1/smaps"
  } 2>/dev/null | awk '
    /^--$/ {maps = 1; next}
    !maps && /^VmRSS:/ {t = $2}
    !maps && /^(RssAnon|RssShmem):/ {o += $2}
    !maps && /^RssFile:/ {f = $2}
    !maps && /^RssShmem:/ {s = $2}
    maps && /^[0-9a-f]+-[0-9a-f]+ / {name = $6}
    maps && /^Anonymous:/ {
      if (name == "[heap]") h += $2; else if (name ~ /^\//) l += $2; else a += $2 }
    END {printf "%.1f %.1f %.1f %.1f %.1f %.1f %.1f", t / 1024, o / 1024, f / 1024, h / 1024,
      a / 1024, l / 1024, s / 1024}' || echo "0 0 0 0 0 0 0"
}
# The seconds after a close by which the give-back and a pass of the menu's refresh have both
# run: readings of two closes taken then are at the same point of the program's timers.
settle=40
# wait_since START SECONDS: until SECONDS after START (nanoseconds).
wait_since() {
  while [ "$(ms_since "$1")" -lt $(($2 * 1000)) ]; do sleep 0.05; done
}
web_count() { web_pids "$1" | wc -w; }
# Waits at most 60 s for the window to show the page: a machine busy with other work is slow to.
wait_painted() {
  local until=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$until" ] && [ "$(colours)" -le 200 ]; do sleep 0.05; done
}
# close_main: closes the main window once it is there, waiting as above, and at most 10 s for it to go.
close_main() {
  local until=$((SECONDS + 60)) id=""
  while [ "$SECONDS" -lt "$until" ] && [ -z "$id" ]; do id="$(window_id)"; sleep 0.05; done
  [ -n "$id" ] || { echo "the window never showed" >&2; exit 1; }
  "${driver[@]}" close "$id"
  until=$((SECONDS + 10))
  while [ "$SECONDS" -lt "$until" ] && [ -n "$(window_id)" ]; do sleep 0.05; done
}
driver=(/usr/bin/python3 "$root/bench/idle_window.py" "$app")

# The first run's set-up window is in the log too: this process's windows come after it.
earlier="$(painted_windows "$log")"
"${run_env[@]}" "$program" >"$work/second.log" 2>&1
wait_painted
read -r first_open_ms first_open_page <<<"$(window_painted "$log" $((earlier + 1)))"
sleep 2
open_start=$(cpu_ticks "$app")
declare -A web_start
for w in $(web_pids "$app"); do web_start[$w]=$(cpu_ticks "$w"); done
sleep "$seconds"
open_end=$(cpu_ticks "$app")
web_cpu=0
for w in $(web_pids "$app"); do
  web_cpu=$(( web_cpu + $(cpu_ticks "$w") - ${web_start[$w]:-0} ))
done

# 4. Used: Recordings with its 500 rows, then the newest's meeting page playing for 10 s.
"${driver[@]}" use "Weekly review"
sleep 10
web_peak=0
for w in $(web_pids "$app"); do
  web_peak=$(awk -v a="$web_peak" -v b="$(peak_mib "$w")" 'BEGIN {printf "%.1f", a + b}')
done
used_peak=$(peak_mib "$app")
used_web=$(web_count "$app")

# 5. Closed: what the program holds after 1, 5 and 10 s, then idling for a while.
close_main
closed_at=$(date +%s%N)
after=()
for at in 1 5 10; do
  wait_since "$closed_at" "$at"
  after+=("${at} s: $(rss_mib "$app") MiB ($(parts_mib "$app")), $(web_count "$app") web processes")
done
first_10=$(memory "$app")
# The idle time runs on from here; the settled reading is taken within it, or after it when it is
# shorter.
reclosed_start=$(cpu_ticks "$app")
if [ "$settle" -le $((10 + seconds)) ]; then
  wait_since "$closed_at" "$settle"
  first_settled=$(memory "$app")
fi
wait_since "$closed_at" $((10 + seconds))
reclosed_end=$(cpu_ticks "$app")
if [ -z "${first_settled:-}" ]; then
  wait_since "$closed_at" "$settle"
  first_settled=$(memory "$app")
fi
reclosed_rss=$(rss_mib "$app")

# 6. Opened again from the menu bar's way in (a second launch): the reopen's first frame.
"${run_env[@]}" "$program" >"$work/third.log" 2>&1
read -r reopen_ms reopen_page <<<"$(window_painted "$log" $((earlier + 2)))"
wait_painted
reopen_colours="$(colours)"

# 7. Many openings: the window closed and opened again CYCLES times in all (default 50), then
# closed; what the program holds 10 and 40 s after that last close against as long after the first.
cycles="${CYCLES:-50}"
for ((c = 2; c < cycles; c++)); do
  close_main
  "${run_env[@]}" "$program" >>"$work/cycles.log" 2>&1
  wait_painted
done
close_main
last_closed=$(date +%s%N)
wait_since "$last_closed" 10
cycled_10=$(memory "$app")
cycled_web=$(web_count "$app")
# Each closed window logs once its window, view and engine context are all gone.
released=$(grep -c 'window released' "$log" || true)
wait_since "$last_closed" "$settle"
cycled_settled=$(memory "$app")
# compare LAST FIRST: the two readings' parts side by side, with the change in each, and the
# change in each part of the own memory.
compare() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    split(a, l, " "); split(b, f, " ")
    printf "total %.1f MiB against %.1f: %+.1f MiB; own %.1f against %.1f: %+.1f; files %.1f against %.1f: %+.1f\n",
      l[1], f[1], l[1] - f[1], l[2], f[2], l[2] - f[2], l[3], f[3], l[3] - f[3]
    printf "      own by where it lies: heap %+.1f (%.1f), other anonymous %+.1f (%.1f), written pages of libraries %+.1f (%.1f), shared %+.1f (%.1f)",
      l[4] - f[4], l[4], l[5] - f[5], l[5], l[6] - f[6], l[6], l[7] - f[7], l[7] }'
}

pct() { awk -v t="$1" -v hz="$ticks" -v s="$seconds" 'BEGIN {printf "%.3f s, %.2f %% of one core", t / hz, 100 * t / hz / s}'; }
echo "first painted page:                 ${reported_ms:-not reported} ms after launch, as the page reports it (target < 1000 ms)"
echo "  its content (the first answers):  ${content_ms:-not reported} ms after launch"
echo "  confirmed by a screenshot:        ${painted_ms:-never} ms after launch, ${shown_colours} colours (blank under 200)"
echo "never opened,  ${seconds} s, program:    $(pct $((closed_end - closed_start))); peak ${closed_peak} MiB, ${closed_rss} MiB at the end"
echo "window opened:                      first frame ${first_open_ms:-never} ms after the opening, the page ${first_open_page:--} ms of it"
echo "window open,   ${seconds} s, program:    $(pct $((open_end - open_start)))"
echo "window open,   ${seconds} s, web view:   $(pct "$web_cpu")"
echo "used (500 recordings, a meeting playing): program peak ${used_peak} MiB; web view peak ${web_peak} MiB in ${used_web} processes"
echo "after closing (targets within 10 s: program < 80 MB, no web process):"
for line in "${after[@]}"; do echo "  $line"; done
echo "closed again, ${seconds} s, program:    $(pct $((reclosed_end - reclosed_start))) (target < 0.5 %); ${reclosed_rss} MiB at the end"
echo "window reopened:                    first frame ${reopen_ms:-never} ms after the opening (target < 1000 ms), the page ${reopen_page:--} ms of it, ${reopen_colours} colours"
echo "after ${cycles} openings and closings (own: anonymous and shared; files: pages of files):"
echo "  ${settle} s after the last close against ${settle} s after the first (target: total within 5 MB of the first's):"
echo "    $(compare "$cycled_settled" "$first_settled")"
echo "  10 s after each (pages of files in or out by chance):"
echo "    $(compare "$cycled_10" "$first_10")"
echo "  web processes 10 s after the last close: ${cycled_web}; closed windows whose objects all went: ${released} of ${cycles}"
echo "load average after:  $(cat /proc/loadavg)"
