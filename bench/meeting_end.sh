#!/usr/bin/env bash
# From the end of a MINUTES-long meeting (default 60) to its upload file ready: the recording
# stopped and its file finished (a recording of the meeting content, bench/screen_record.sh's, on
# a private 1920x1080 Xvfb screen with the two tones of a private PulseAudio daemon, RECORD_SECONDS
# long, default 10: finishing the file grows with its length only by its index, which
# bench/page_waits.sh times on the hour-long recording; see also bench/long_record.sh),
# then the program's extraction of the MINUTES-long recording (bench/extract_encode.sh's). The
# reference is the better, pair by pair, of the two commands a user would run for the extraction
# (bench/extract_encode.sh's: one ffmpeg command doing both jobs, or two side by side). PAIRS
# (default 5), the side first alternating; the figure is the median of the per-pair wall ratios
# with their spread.
# Target: ours at most the reference's wall. Figures only.
#   MINUTES (default 60), PAIRS (default 5), RECORD_SECONDS (default 10), BUILD_DIR (default
#   build/bench, a release build of its own)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
pairs="${PAIRS:-5}"
. "$root/bench/release_build.sh"
helper="$build/bench/screen_record"
if [ -z "${QOV_RECORD_ON_DESKTOP:-}" ]; then
  for tool in ffmpeg /usr/bin/time parec; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh" >&2; exit 1; }
  done
  release_build "$root" "$build" screen_record private_desktop extract_encode upload_encode
  MEETING_RECORDING="$("$BASH" "$root/bench/extract_encode.sh" recording "${MINUTES:-60}")"
  export MEETING_RECORDING
  QOV_RECORD_ON_DESKTOP=1 exec "$build/bench/private_desktop" \
    --screen 1920x1080 --sound two-tones -- "$BASH" "$0" "$@"
fi
recording="$MEETING_RECORDING"
read -r complexity _ < <("$build/bench/upload_encode" settings)

recording_desktop "$helper"

# wall FILE: the seconds /usr/bin/time wrote.
wall() { tail -1 "$1"; }
declare -A stop extract one two
# ours PAIR: the recording stopped and finished, then the extraction.
ours() {
  mkdir -p "$work/rec-$1"
  "$helper" record "$DISPLAY" "$PULSE_SERVER" "${RECORD_SECONDS:-10}" "$work/rec-$1" \
    >/dev/null 2>"$work/rec-$1.err" || { cat "$work/rec-$1.err" >&2; exit 1; }
  stop[$1]="$(grep -o 'stop to saved file: [0-9]*' "$work/rec-$1.err" | grep -o '[0-9]*$' |
    awk '{printf "%.3f", $1 / 1000}')"
  rm -rf "$work/rec-$1"
  /usr/bin/time -f %e -o "$work/ours-$1.time" "$build/bench/extract_encode" extract "$recording" \
    "$work/q.m4a" "$work/q.ogg" >/dev/null
  extract[$1]="$(wall "$work/ours-$1.time")"
}
# reference PAIR: the one command, then the two side by side.
reference() {
  /usr/bin/time -f %e -o "$work/one-$1.time" "$BASH" "$root/bench/extract_encode.sh" one-command \
    "$recording" "$work/f.m4a" "$work/f.ogg" "$complexity"
  one[$1]="$(wall "$work/one-$1.time")"
  /usr/bin/time -f %e -o "$work/two-$1.time" "$BASH" "$root/bench/extract_encode.sh" two-commands \
    "$recording" "$work/f2.m4a" "$work/f2.ogg" "$complexity"
  two[$1]="$(wall "$work/two-$1.time")"
}

echo "input: the $(basename "$recording"), $(stat -c %s "$recording") bytes; $pairs pairs, in turn"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-4s %10s %12s %10s %14s %14s %10s\n' pair "stop s" "extract s" "ours s" "one command s" \
  "two commands s" "better s"
ours_list="" ref_list=""
for ((i = 1; i <= pairs; i++)); do
  if ((i % 2)); then ours "$i"; reference "$i"; else reference "$i"; ours "$i"; fi
  total="$(awk -v s="${stop[$i]}" -v e="${extract[$i]}" 'BEGIN {printf "%.2f", s + e}')"
  better="$(awk -v a="${one[$i]}" -v b="${two[$i]}" 'BEGIN {printf "%.2f", a < b ? a : b}')"
  ours_list+="$total " ref_list+="$better "
  printf '%-4s %10s %12s %10s %14s %14s %10s\n' "$i" "${stop[$i]}" "${extract[$i]}" "$total" \
    "${one[$i]}" "${two[$i]}" "$better"
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
echo "medians: stop to saved file $(printf '%s ' "${stop[@]}" | median) s, extraction $(printf '%s ' "${extract[@]}" | median) s"
pair_ratio "end of the meeting to the upload file ready, ours/reference wall" "<= 1.0" \
  "$ours_list" "$ref_list"
