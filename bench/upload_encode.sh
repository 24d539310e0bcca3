#!/usr/bin/env bash
# Encodes one generated two-track meeting (speech-like talk and silence) with the upload encoder
# and with two reference encoders at matched settings (48 kbit/s, constrained VBR, 20 ms frames,
# the same complexity), and prints CPU seconds, peak memory and output size of each. PAIRS runs of
# the three (default 5), their order turning each run; the CPU figure is the median of the per-run
# ratios to the faster reference of that run, with their spread; and the instructions each runs on
# one minute (valgrind; COUNT=0 skips them).
# Targets: CPU at most 1.05 times the faster reference, peak memory under 30 MB whatever the
# length, size within 2 percent. Figures only; nothing here fails on them.
#   MINUTES (default 60), PAIRS (default 5), COUNT (default 1), BUILD_DIR (default build/bench, a
#   release build of its own)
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
pairs="${PAIRS:-5}"
echo "input: ${minutes} min generated meeting, 48 kHz stereo; complexity $complexity; $pairs runs of each, in turning order"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
# side NAME PAIR: one run of an encoder.
side() {
  case "$1" in
    qovmark) run "qovmark-$2" "$minutes" "$work/qovmark.ogg" "$helper" encode "$work/qovmark.ogg" ;;
    opusenc) run "opusenc-$2" "$minutes" "$work/opusenc.opus" opusenc --quiet --bitrate 48 --cvbr \
      --framesize 20 --comp "$complexity" - "$work/opusenc.opus" ;;
    ffmpeg) run "ffmpeg-$2" "$minutes" "$work/ffmpeg.ogg" ffmpeg -nostdin -hide_banner \
      -loglevel error -f wav -i pipe:0 -c:a libopus -application audio -b:a 48k \
      -vbr constrained -frame_duration 20 -compression_level "$complexity" -f ogg -y \
      "$work/ffmpeg.ogg" ;;
  esac
}
sides=(qovmark opusenc ffmpeg)
for ((i = 1; i <= pairs; i++)); do
  for ((k = 0; k < 3; k++)); do side "${sides[$(((i - 1 + k) % 3))]}" "$i"; done
done
# A short input shows whether peak memory grows with length.
short=$((minutes < 5 ? 1 : 5))
run qovmark-short "$short" "$work/qovmark-short.ogg" "$helper" encode "$work/qovmark-short.ogg"

# values FIGURE SIDE: SIDE's values of FIGURE run by run; "faster" is the faster reference's.
values() {
  local -n figure="$1"
  for ((i = 1; i <= pairs; i++)); do
    if [ "$2" = faster ]; then
      awk -v a="${cpu[opusenc-$i]}" -v b="${cpu[ffmpeg-$i]}" -v x="${figure[opusenc-$i]}" \
        -v y="${figure[ffmpeg-$i]}" 'BEGIN {printf "%s ", a <= b ? x : y}'
    else
      printf '%s ' "${figure[$2-$i]}"
    fi
  done
}
printf '%-22s %10s %12s %14s\n' encoder "CPU s" "peak MB" "bytes"
for name in "${sides[@]}"; do
  printf '%-22s %10s %12s %14s\n' "$name (median)" "$(values cpu "$name" | median)" \
    "$(values mem "$name" | median)" "${size[$name-1]}"
done
printf '%-22s %10s %12s %14s\n' "qovmark (${short} min)" "${cpu[qovmark-short]}" \
  "${mem[qovmark-short]}" "${size[qovmark-short]}"

pair_ratio "CPU ratio to the faster reference of each pair" "<= 1.05" "$(values cpu qovmark)" \
  "$(values cpu faster)"
awk -v m="$(values mem qovmark | median)" -v s="${mem[qovmark-short]}" -v short="$short" \
  'BEGIN {printf "peak memory: %.1f MB (%.1f MB at %d min; target < 30 at both)\n", m, s, short}'
for name in opusenc ffmpeg; do
  awk -v q="${size[qovmark-1]}" -v r="${size[$name-1]}" -v n="$name" \
    'BEGIN {printf "size ratio to %s: %.4f (target within 0.98 to 1.02)\n", n, q / r}'
done
if [ "${COUNT:-1}" != 0 ]; then
  # Instructions on one minute of the input: a count a busy machine does not change.
  "$helper" wav 1 >"$work/one.wav"
  q_ins="$(instructions "$helper" encode "$work/q1.ogg" <"$work/one.wav")"
  o_ins="$(instructions opusenc --quiet --bitrate 48 --cvbr --framesize 20 --comp "$complexity" \
    - "$work/o1.opus" <"$work/one.wav")"
  f_ins="$(instructions ffmpeg -nostdin -hide_banner -loglevel error -f wav -i pipe:0 -c:a libopus \
    -application audio -b:a 48k -vbr constrained -frame_duration 20 \
    -compression_level "$complexity" -f ogg -y "$work/f1.ogg" <"$work/one.wav")"
  # ffmpeg's count is "-" where valgrind cannot run it; the ratio is then to opusenc alone.
  awk -v q="$q_ins" -v o="$o_ins" -v f="$f_ins" 'BEGIN {
    b = (o ~ /^[0-9]+$/) ? o : ""
    if (f ~ /^[0-9]+$/ && (b == "" || f + 0 < b + 0)) b = f
    printf "instructions on 1 min: qovmark %s, opusenc %s, ffmpeg %s; ratio to the fewer %s (target <= 1.05)\n", q, o, f, (b != "" && q ~ /^[0-9]+$/) ? sprintf("%.3f", q / b) : "-"}'
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
