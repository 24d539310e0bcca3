#!/usr/bin/env bash
# Encodes one generated two-track meeting (speech-like talk and silence) with the upload encoder
# and with two reference encoders at matched settings (48 kbit/s, constrained VBR, 20 ms frames,
# the same complexity), and prints CPU seconds, peak memory and output size of each.
# Targets: CPU at most 1.05 times the faster reference, peak memory under 30 MB whatever the
# length, size within 2 percent. Figures only; nothing here fails on them.
#   MINUTES (default 60), BUILD_DIR (default build/bench, a release build of its own)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
minutes="${MINUTES:-60}"
build="${BUILD_DIR:-$root/build/bench}"

for tool in opusenc ffmpeg /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh" >&2; exit 1; }
done

. "$root/bench/release_build.sh"
release_build "$root" "$build" upload_encode
helper="$build/bench/upload_encode"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

read -r complexity vbr constrained < <("$helper" settings)
if [ "$vbr" != 1 ] || [ "$constrained" != 1 ]; then
  echo "the encoder's defaults are not constrained VBR (vbr=$vbr constrained=$constrained)" >&2
fi

# run NAME MINUTES OUTPUT COMMAND...: the command reads the WAV on standard input.
run() {
  local name="$1" length="$2" out="$3"
  shift 3
  "$helper" wav "$length" | /usr/bin/time -v -o "$work/$name.time" "$@" 2>"$work/$name.log" ||
    { echo "$name failed:" >&2; cat "$work/$name.log" >&2; exit 1; }
  local user sys rss
  user="$(awk -F': ' '/User time/ {print $2}' "$work/$name.time")"
  sys="$(awk -F': ' '/System time/ {print $2}' "$work/$name.time")"
  rss="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/$name.time")"
  cpu["$name"]="$(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.2f", u + s}')"
  mem["$name"]="$(awk -v k="$rss" 'BEGIN {printf "%.1f", k / 1024}')"
  size["$name"]="$(stat -c %s "$out")"
}

declare -A cpu mem size
echo "input: ${minutes} min generated meeting, 48 kHz stereo; complexity $complexity"
run qovmark "$minutes" "$work/qovmark.ogg" "$helper" encode "$work/qovmark.ogg"
run opusenc "$minutes" "$work/opusenc.opus" opusenc --quiet --bitrate 48 --cvbr --framesize 20 \
  --comp "$complexity" - "$work/opusenc.opus"
run ffmpeg "$minutes" "$work/ffmpeg.ogg" ffmpeg -nostdin -hide_banner -loglevel error -f wav \
  -i pipe:0 -c:a libopus -application audio -b:a 48k -vbr constrained -frame_duration 20 \
  -compression_level "$complexity" -f ogg -y "$work/ffmpeg.ogg"
# A short input shows whether peak memory grows with length.
short=$((minutes < 5 ? 1 : 5))
run qovmark-short "$short" "$work/qovmark-short.ogg" "$helper" encode "$work/qovmark-short.ogg"

printf '%-22s %10s %12s %14s\n' encoder "CPU s" "peak MB" "bytes"
for name in qovmark opusenc ffmpeg; do
  printf '%-22s %10s %12s %14s\n' "$name" "${cpu[$name]}" "${mem[$name]}" "${size[$name]}"
done
printf '%-22s %10s %12s %14s\n' "qovmark (${short} min)" "${cpu[qovmark-short]}" \
  "${mem[qovmark-short]}" "${size[qovmark-short]}"

faster=opusenc
if awk -v a="${cpu[ffmpeg]}" -v b="${cpu[opusenc]}" 'BEGIN {exit !(a < b)}'; then faster=ffmpeg; fi
awk -v q="${cpu[qovmark]}" -v r="${cpu[$faster]}" -v n="$faster" \
  'BEGIN {printf "CPU ratio to the faster reference (%s): %.3f (target <= 1.05)\n", n, q / r}'
awk -v m="${mem[qovmark]}" 'BEGIN {printf "peak memory: %.1f MB (target < 30)\n", m}'
for name in opusenc ffmpeg; do
  awk -v q="${size[qovmark]}" -v r="${size[$name]}" -v n="$name" \
    'BEGIN {printf "size ratio to %s: %.4f (target within 0.98 to 1.02)\n", n, q / r}'
done
