#!/usr/bin/env bash
# The waits at the two ends of a recording, on a private 1920x1080 Xvfb screen showing the meeting
# content (bench/screen_record.sh's) with the two tones of a private PulseAudio daemon: TIMES
# (default 10) recordings started and, 2 s later, stopped through the program's capture path, as
# the capture worker starts one when detection decides a meeting has begun and stops it when it
# ends. From the start asked to the first frame in the writer (a start returns once it is there;
# the worker's job queue before it adds nothing measurable), and from the stop asked to the file
# saved, playable, in its place.
# Targets: join to first frame under 2 s, stop to playable file under 1 s. Figures only.
#   TIMES (default 10), BUILD_DIR (default build/bench, a release build of its own)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
. "$root/bench/release_build.sh"
helper="$build/bench/screen_record"
if [ -z "${QOV_RECORD_ON_DESKTOP:-}" ]; then
  command -v ffprobe >/dev/null || { echo "missing ffprobe: run scripts/setup.sh" >&2; exit 1; }
  release_build "$root" "$build" screen_record private_desktop
  QOV_RECORD_ON_DESKTOP=1 exec "$build/bench/private_desktop" \
    --screen 1920x1080 --sound two-tones -- "$BASH" "$0" "$@"
fi

recording_desktop "$helper"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$work/out"
"$helper" join "$DISPLAY" "$PULSE_SERVER" "${TIMES:-10}" "$work/out" >"$work/times"
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
# Every file saved plays: its video read back whole.
playable=0
for file in "$work"/out/*.mp4; do
  ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets \
    -of csv=p=0 "$file" 2>/dev/null | grep -q '^[1-9]' && playable=$((playable + 1))
done
# figures COLUMN NAME TARGET
figures() {
  sort -n -k"$1" "$work/times" | awk -v c="$1" -v n="$2" -v t="$3" '{v[NR] = $c} END {
    p = int(NR * 0.9 + 0.5); if (p < 1) p = 1
    printf "%s: median %.0f ms, 90th percentile %.0f ms, max %.0f ms of %d (target %s)\n", n,
      v[int((NR + 1) / 2)], v[p], v[NR], NR, t }'
}
figures 1 "start to first frame" "< 2000 ms"
figures 2 "stop to saved file" "< 1000 ms"
echo "files saved that play: $playable of $(wc -l <"$work/times")"
