#!/usr/bin/env bash
# Writes SECONDS (default 60) of generated 1920x1080 frames at 30 per second with a stereo and a
# mono audio track through the recording writer, then encodes the same input with the ffmpeg
# command at matched settings (libx265 at the writer's preset, 6 Mbit/s, no B-frames, key frame
# and fragment every 2 s, AAC 128/64 kbit/s), and prints the real-time factor and CPU seconds of
# each and their ratio. Target: writer real-time factor at least 2 and CPU at most the reference's.
# Figures only; nothing here fails on them.
#   SECONDS_TO_WRITE (default 60), BUILD_DIR (default build/bench, a release build of its own)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${SECONDS_TO_WRITE:-60}"
build="${BUILD_DIR:-$root/build/bench}"
command -v ffmpeg >/dev/null || { echo "missing ffmpeg: run scripts/setup.sh" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOV_SANITIZE=OFF \
  -DQOV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target recording_write >/dev/null
helper="$build/bench/recording_write"
preset="$(grep -o 'kVideoEncoderPreset = "[a-z]*"' "$root/QovmarkMac/host/asset_writer.h" | cut -d'"' -f2)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

read -r w_wall w_cpu drop_v drop_a drop_m state < <("$helper" write "$work/writer.mp4" "$seconds")

"$helper" raw "$work" "$seconds"
loops=$(( seconds * 30 / 60 - 1 ))
TIMEFORMAT='%R %U %S'
{ time ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 30 -stream_loop "$loops" -i "$work/frames.yuv" \
    -f f32le -ar 48000 -ac 2 -i "$work/system.f32" -f f32le -ar 48000 -ac 1 -i "$work/mic.f32" \
    -map 0:v -map 1:a -map 2:a \
    -c:v libx265 -preset "$preset" -b:v 6M -x265-params log-level=error:bframes=0:scenecut=0:keyint=60:min-keyint=60 \
    -c:a aac -b:a:0 128k -b:a:1 64k \
    -movflags frag_keyframe+empty_moov+default_base_moof -frag_duration 2000000 \
    "$work/reference.mp4" ; } 2>"$work/reference.time"
read -r r_wall r_user r_sys < <(tail -1 "$work/reference.time")
r_cpu=$(awk -v u="$r_user" -v s="$r_sys" 'BEGIN {printf "%.3f", u + s}')

echo "input: ${seconds} s of 1920x1080 at 30 fps, stereo and mono 48 kHz; x265 preset $preset"
printf '%-12s %10s %10s %14s\n' encoder "wall s" "CPU s" "real-time x"
awk -v n=writer -v w="$w_wall" -v c="$w_cpu" -v s="$seconds" 'BEGIN {printf "%-12s %10.2f %10.2f %14.2f\n", n, w, c, s / w}'
awk -v n=ffmpeg -v w="$r_wall" -v c="$r_cpu" -v s="$seconds" 'BEGIN {printf "%-12s %10.2f %10.2f %14.2f\n", n, w, c, s / w}'
echo "writer file: $state; dropped $drop_v screen, $drop_a audio, $drop_m microphone; $(stat -c %s "$work/writer.mp4") bytes (reference $(stat -c %s "$work/reference.mp4"))"
awk -v a="$w_cpu" -v b="$r_cpu" 'BEGIN {printf "CPU ratio writer/ffmpeg: %.3f (target <= 1)\n", a / b}'
awk -v a="$w_wall" -v b="$r_wall" -v s="$seconds" 'BEGIN {printf "real-time factor ratio writer/ffmpeg: %.3f; writer real-time factor %.2f (target >= 2)\n", b / a, s / a}'
