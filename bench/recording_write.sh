#!/usr/bin/env bash
# Writes SECONDS (default 60) of generated 1920x1080 frames at 30 per second with a stereo and a
# mono audio track through the recording writer, then encodes the same input with the ffmpeg
# command at matched settings (libx265 at the writer's preset and frame-thread count, 6 Mbit/s, no
# B-frames, a key frame every second and a fragment every 2 s, AAC 128/64 kbit/s), and prints the
# real-time factor, CPU seconds and video bit rate of each, their ratios and the option strings
# x265 wrote into both files. Two contents: a bar moving over a still picture, which encodes far
# below the budget, and busy video with grain, which uses it. Each content runs PAIRS times, the
# side that goes first alternating; each measure is summed up as the median of the per-pair
# ratios with their spread.
# Target: writer real-time factor at least 2 and CPU at most the reference's. Figures only; nothing
# here fails on them. (No instruction counts: x265 under valgrind would take hours a pair.)
#   SECONDS_TO_WRITE (default 60), PAIRS (default 5), BUILD_DIR (default build/bench, a release
#   build of its own)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${SECONDS_TO_WRITE:-60}"
pairs="${PAIRS:-5}"
build="${BUILD_DIR:-$root/build/bench}"
command -v ffmpeg >/dev/null || { echo "missing ffmpeg: run scripts/setup.sh" >&2; exit 1; }

. "$root/bench/release_build.sh"
. "$root/bench/x265_settings.sh"
release_build "$root" "$build" recording_write
helper="$build/bench/recording_write"
preset="$(writer_preset "$root")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "input: ${seconds} s of 1920x1080 at 30 fps, stereo and mono 48 kHz; x265 preset $preset; $pairs pairs, in turn"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-4s %-10s %10s %10s %14s %12s\n' content pair encoder "wall s" "CPU s" "real-time x" \
  "video kbit/s"
notes=()
# writer CONTENT PAIR: one run of the writer, its figures read from a file once it has ended (a
# process substitution's child could be reaped inside the reference's `time`).
writer() {
  # The writer never replaces a file, so the previous pair's goes first.
  rm -f "$work/writer-$1.mp4"
  "$helper" write "$work/writer-$1.mp4" "$seconds" "$1" >"$work/writer.out"
  read -r "w_wall[$2]" "w_cpu[$2]" drop_v drop_a drop_m state <"$work/writer.out"
  # The reference runs x265 with as many frame threads as the writer's x265 chose.
  threads="$(x265_frame_threads "$work/writer-$1.mp4")"
}
# reference CONTENT PAIR: one run of the ffmpeg command.
reference() {
  local loops=$((seconds * 30 / 60 - 1))
  TIMEFORMAT='%R %U %S'
  { time ffmpeg -nostdin -hide_banner -loglevel error -y \
      -f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 30 -stream_loop "$loops" -i "$work/frames.yuv" \
      -f f32le -ar 48000 -ac 2 -i "$work/system.f32" -f f32le -ar 48000 -ac 1 -i "$work/mic.f32" \
      -map 0:v -map 1:a -map 2:a \
      -c:v libx265 -preset "$preset" -b:v 6M -tag:v hvc1 \
      -x265-params "log-level=error:bframes=0:scenecut=0:keyint=30:min-keyint=30:frame-threads=${threads:-0}" \
      -c:a aac -b:a:0 128k -b:a:1 64k \
      -movflags frag_keyframe+empty_moov+default_base_moof -frag_duration 2000000 \
      -min_frag_duration 2000000 "$work/reference-$1.mp4" ; } 2>"$work/reference.time"
  local user sys
  read -r "r_wall[$2]" user sys <<<"$(tail -1 "$work/reference.time")"
  r_cpu[$2]=$(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.3f", u + s}')
}
# rate SIDE CONTENT: the video bit rate of the last file of SIDE.
rate() {
  ffprobe -v error -select_streams v:0 -show_entries stream=bit_rate -of csv=p=0 \
    "$work/$1-$2.mp4" 2>/dev/null || echo 0
}
# list ARRAY: the pairs' values of ARRAY, in pair order.
list() { local -n values="$1"; for ((i = 1; i <= pairs; i++)); do printf '%s ' "${values[$i]}"; done; }
for content in moving busy; do
  "$helper" raw "$work" "$seconds" "$content"
  declare -A w_wall=() w_cpu=() r_wall=() r_cpu=()
  # The writer's first run tells the reference its thread count, so the first pair starts with it.
  for ((i = 1; i <= pairs; i++)); do
    if ((i % 2)); then order="writer reference"; else order="reference writer"; fi
    for side in $order; do
      "$side" "$content" "$i"
      if [ "$side" = writer ]; then wall=${w_wall[$i]} cpu=${w_cpu[$i]}; else wall=${r_wall[$i]} cpu=${r_cpu[$i]}; fi
      awk -v c="$content" -v p="$i" -v n="$side" -v w="$wall" -v u="$cpu" -v s="$seconds" \
        -v r="$(rate "$side" "$content")" \
        'BEGIN {printf "%-8s %-4s %-10s %10.2f %10.2f %14.2f %12.0f\n", c, p, n, w, u, s / w, r / 1000}'
    done
  done
  notes+=("$content: writer file $state; dropped $drop_v screen, $drop_a audio, $drop_m microphone; $(stat -c %s "$work/writer-$content.mp4") bytes (reference $(stat -c %s "$work/reference-$content.mp4"))")
  notes+=("$content $(pair_ratio "CPU writer/ffmpeg" "<= 1" "$(list w_cpu)" "$(list r_cpu)")")
  notes+=("$content $(pair_ratio "wall writer/ffmpeg" "-" "$(list w_wall)" "$(list r_wall)")")
  notes+=("$content: writer real-time factor $(list w_wall | tr ' ' '\n' | awk -v s="$seconds" 'NF {print s / $1}' | median) (median; target >= 2)")
  notes+=("  x265 writer:    $(x265_options "$work/writer-$content.mp4")")
  notes+=("  x265 reference: $(x265_options "$work/reference-$content.mp4")")
  notes+=("  x265 options that differ (< writer, > reference): $(x265_differences "$work/writer-$content.mp4" "$work/reference-$content.mp4")")
done
printf '%s\n' "${notes[@]}"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
