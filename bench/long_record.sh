#!/usr/bin/env bash
# A long recording of the meeting content (bench/screen_record.sh's: a still page, one 480x270 video
# tile at 30 fps, the pointer moving, a clock ticking) on a private 1920x1080 Xvfb screen with the
# two tones of a private PulseAudio daemon, through the program's capture path. The recorder's
# resident memory is sampled every 10 s; the file is read back at the end for the seconds of sound
# in each track.
# Targets: memory under 300 MB at every sample and flat (no growth after the first minute: the
# highest sample after it no more than 5 MB over the first minute's highest), no sound lost (both
# tracks as long as the recording, no buffer dropped by the writer). Figures only.
#   MINUTES (default 60), BUILD_DIR (default build/bench, a release build of its own), KEEP_SAMPLES
#   (a file to copy the samples to: seconds, then MiB resident, private, of files and shared, a line)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
minutes="${MINUTES:-60}"
build="${BUILD_DIR:-$root/build/bench}"
width=1920
height=1080
. "$root/bench/release_build.sh"
helper="$build/bench/screen_record"
if [ -z "${QOV_RECORD_ON_DESKTOP:-}" ]; then
  for tool in ffprobe parec; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh" >&2; exit 1; }
  done
  release_build "$root" "$build" screen_record private_desktop
  QOV_RECORD_ON_DESKTOP=1 exec "$build/bench/private_desktop" \
    --screen "${width}x${height}" --sound two-tones -- "$BASH" "$0" "$@"
fi

recording_desktop "$helper"

# track_seconds FILE STREAM: the seconds of media in a track, by its packets' durations.
track_seconds() {
  ffprobe -v error -select_streams "$2" -show_entries packet=duration_time -of csv=p=0 "$1" \
    2>/dev/null | awk -F, '$1 != "N/A" {s += $1} END {printf "%.2f", s}'
}

seconds=$((minutes * 60))
echo "load average before: $(cat /proc/loadavg)"
mkdir -p "$work/out"
"$helper" record "$DISPLAY" "$PULSE_SERVER" "$seconds" "$work/out" >"$work/record.txt" \
  2>"$work/record.err" &
recorder=$!
pids+=("$recorder")
started=$SECONDS
: >"$work/samples"
# A pipe nobody writes to: reading it waits 10 s without starting a process each time.
mkfifo "$work/tick"
exec 3<>"$work/tick"
while kill -0 "$recorder" 2>/dev/null; do
  # The resident memory, then its parts: private (heaps, pictures, the encoder), mapped files
  # (the program and its libraries) and shared memory (with the display and the sound server).
  rss="$(awk '/^(VmRSS|RssAnon|RssFile|RssShmem):/ {printf " %.1f", $2 / 1024}' \
    "/proc/$recorder/status" 2>/dev/null || true)"
  [ -n "$rss" ] && echo "$((SECONDS - started))$rss" >>"$work/samples"
  read -r -t 10 -u 3 || true
done
status=0
wait "$recorder" || status=$?
echo "load average after:  $(cat /proc/loadavg)"
[ -z "${KEEP_SAMPLES:-}" ] || cp "$work/samples" "$KEEP_SAMPLES"
[ "$status" -eq 0 ] || { echo "the recording failed:" >&2; cat "$work/record.err" >&2; exit 1; }
read -r cpu peak_kib grabbed missed d_screen d_audio d_mic state file <"$work/record.txt"

echo "${minutes} minutes of the meeting, ${width}x${height}, stereo and mono 48 kHz: $state"
awk -v peak="$peak_kib" '
  { n++; t[n] = $1; m[n] = $2; if ($1 <= 60 && $2 > first) first = $2
    if ($1 > 60 && $2 > later) later = $2; if ($2 > high) high = $2
    if ($1 > 60) after++
    if ($1 <= 60) { if ($3 > pf) pf = $3; if ($4 > ff) ff = $4; if ($5 > sf) sf = $5 }
    else { if ($3 > pl) pl = $3; if ($4 > fl) fl = $4; if ($5 > sl) sl = $5 } }
  END {
    if (!n) { print "no memory sample"; exit }
    printf "memory: %d samples every 10 s; highest %.1f MiB (peak %.1f MiB; target < 300 MB = 286.1 MiB)\n", n, high, peak / 1024
    printf "  first minute highest %.1f MiB, later highest %.1f MiB: growth %.1f MiB (target flat, <= 5 MB = 4.8 MiB)\n", first, later, later - first
    for (i = 1; i <= n; i++) if (t[i] > 60 && m[i] > first) over++
    printf "  samples after the first minute over its highest: %d of %d\n", over, after
    printf "  by part, the highest after the first minute less the highest in it: private %+.1f, files %+.1f, shared %+.1f MiB\n", pl - pf, fl - ff, sl - sf
    # Least squares over the samples after the first minute, in MiB an hour.
    for (i = 1; i <= n; i++) if (t[i] > 60) { k++; sx += t[i]; sy += m[i]; sxx += t[i] * t[i]; sxy += t[i] * m[i] }
    if (k > 2 && k * sxx - sx * sx > 0)
      printf "  trend after the first minute: %.2f MiB an hour\n", 3600 * (k * sxy - sx * sy) / (k * sxx - sx * sx)
    printf "  at minutes"
    for (i = 1; i <= n; i++) if (t[i] >= mark || i == n) { printf " %.0f: %.1f", t[i] / 60, m[i]; mark = t[i] - t[i] % 600 + 600 }
    printf " MiB\n"
  }' "$work/samples"
video="$(track_seconds "$file" v:0)"
system="$(track_seconds "$file" a:0)"
mic="$(track_seconds "$file" a:1)"
awk -v s="$seconds" -v v="$video" -v a="$system" -v m="$mic" -v da="$d_audio" -v dm="$d_mic" \
  -v ds="$d_screen" -v c="$cpu" -v g="$grabbed" -v x="$missed" 'BEGIN {
  printf "sound: system %.2f s, microphone %.2f s of %d s recorded (lost %.2f and %.2f s); buffers dropped by the writer: %s system, %s microphone (target 0 lost)\n", a, m, s, s - a, s - m, da, dm
  printf "video: %.2f s; %s pictures grabbed, %s frame times missed, %s dropped by the writer\n", v, g, x, ds
  printf "CPU: %.3f s a second recorded\n", c / s }'
echo "  $(grep -o 'stop to saved file: [0-9]* ms' "$work/record.err" || true)"
