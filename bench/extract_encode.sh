#!/usr/bin/env bash
# Extracts the audio of one generated MINUTES-long recording (default 60; two tracks, talk-like
# tones) with the program's extraction (mixed M4A export, then the Ogg Opus upload file) and with
# one ffmpeg command doing the same two jobs at matched settings (AAC 128 kbit/s stereo mix;
# Opus 48 kbit/s constrained VBR, 20 ms frames, microphone left and system audio folded to mono
# right), and prints CPU seconds, wall time, peak memory and file sizes of each and their ratios.
# Targets: CPU at most the ffmpeg command's, peak memory under 64 MB whatever the length.
# Figures only; nothing here fails on them.
#   MINUTES (default 60), BUILD_DIR (default build/bench, a release build of its own)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
minutes="${MINUTES:-60}"
build="${BUILD_DIR:-$root/build/bench}"

for tool in ffmpeg /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh" >&2; exit 1; }
done

. "$root/bench/release_build.sh"
release_build "$root" "$build" extract_encode upload_encode
helper="$build/bench/extract_encode"
read -r complexity _ < <("$build/bench/upload_encode" settings)

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# measure NAME COMMAND...: CPU seconds, wall seconds and peak MB of the command.
declare -A cpu wall mem
measure() {
  local name="$1"
  shift
  /usr/bin/time -v -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.log" ||
    { echo "$name failed:" >&2; cat "$work/$name.log" >&2; exit 1; }
  cpu["$name"]="$(awk -F': ' '/User time/ {u = $2} /System time/ {s = $2}
    END {printf "%.2f", u + s}' "$work/$name.time")"
  wall["$name"]="$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); t = 0
    for (i = 1; i <= n; i++) t = t * 60 + p[i]; printf "%.2f", t}' "$work/$name.time")"
  mem["$name"]="$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2 / 1024}' \
    "$work/$name.time")"
}

# Both jobs in one ffmpeg command, the recording decoded once.
graph="[0:a:0]asplit=2[s1][s2];[0:a:1]asplit=2[m1][m2];[m1]pan=stereo|c0=c0|c1=c0[ms];"
graph+="[s1][ms]amix=inputs=2:normalize=0[mix];[s2]pan=mono|c0=0.5*c0+0.5*c1[sm];"
graph+="[m2][sm]join=inputs=2:channel_layout=stereo[up]"

short=$((minutes < 5 ? 1 : 5))
echo "generating ${minutes} and ${short} min recordings..."
"$helper" record "$work/long.mp4" "$minutes"
"$helper" record "$work/short.mp4" "$short"

measure qovmark "$helper" extract "$work/long.mp4" "$work/q.m4a" "$work/q.upload.ogg"
measure ffmpeg ffmpeg -nostdin -hide_banner -loglevel error -y -i "$work/long.mp4" \
  -filter_complex "$graph" -map "[mix]" -c:a aac -b:a 128k -ar 48000 "$work/f.m4a" \
  -map "[up]" -c:a libopus -application audio -b:a 48k -vbr constrained -frame_duration 20 \
  -compression_level "$complexity" -f ogg "$work/f.ogg"
measure qovmark-short "$helper" extract "$work/short.mp4" "$work/qs.m4a" "$work/qs.upload.ogg"

size() { stat -c %s "$1"; }
echo "input: ${minutes} min recording, system audio stereo and microphone mono, 48 kHz;" \
  "Opus complexity $complexity"
printf '%-20s %8s %8s %9s %12s %12s\n' run "CPU s" "wall s" "peak MB" "M4A bytes" "Ogg bytes"
printf '%-20s %8s %8s %9s %12s %12s\n' qovmark "${cpu[qovmark]}" "${wall[qovmark]}" \
  "${mem[qovmark]}" "$(size "$work/q.m4a")" "$(size "$work/q.upload.ogg")"
printf '%-20s %8s %8s %9s %12s %12s\n' ffmpeg "${cpu[ffmpeg]}" "${wall[ffmpeg]}" \
  "${mem[ffmpeg]}" "$(size "$work/f.m4a")" "$(size "$work/f.ogg")"
printf '%-20s %8s %8s %9s %12s %12s\n' "qovmark (${short} min)" "${cpu[qovmark-short]}" \
  "${wall[qovmark-short]}" "${mem[qovmark-short]}" "$(size "$work/qs.m4a")" \
  "$(size "$work/qs.upload.ogg")"
awk -v q="${cpu[qovmark]}" -v r="${cpu[ffmpeg]}" \
  'BEGIN {printf "CPU ratio qovmark/ffmpeg: %.3f (target <= 1)\n", q / r}'
awk -v q="${wall[qovmark]}" -v r="${wall[ffmpeg]}" \
  'BEGIN {printf "wall ratio qovmark/ffmpeg: %.3f\n", q / r}'
awk -v q="${mem[qovmark]}" -v r="${mem[ffmpeg]}" -v s="${mem[qovmark-short]}" \
  'BEGIN {printf "peak memory: %.1f MB (%.1f MB at the short length; target < 64); ratio to ffmpeg %.3f\n", q, s, q / r}'
awk -v a="$(size "$work/q.m4a")" -v b="$(size "$work/f.m4a")" -v c="$(size "$work/q.upload.ogg")" \
  -v d="$(size "$work/f.ogg")" \
  'BEGIN {printf "size ratios qovmark/ffmpeg: M4A %.3f, Ogg %.3f\n", a / b, c / d}'
