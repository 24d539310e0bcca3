#!/usr/bin/env bash
# Records SECONDS (default 60) of a private 1920x1080 Xvfb screen with the system audio and the
# microphone of a private PulseAudio daemon, once through the program's capture path (capture
# manager, Linux capture host, recording writer) and once with the ffmpeg command (x11grab and
# pulse into libx265 and AAC at the writer's settings and its encoder thread count), on two
# contents: a document scrolled every few seconds, and full-screen moving video with grain.
# Prints CPU seconds per recorded second, peak memory, frames dropped and file sizes of each, their
# ratios, and the option strings x265 wrote into both files. Targets: no frame dropped, CPU at most
# the ffmpeg command's on both contents, memory under 300 MB. Figures only; nothing here fails on
# them.
#   SECONDS_TO_RECORD (default 60), BUILD_DIR (default build/bench, a release build of its own),
#   CONTENTS (default "still busy")
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${SECONDS_TO_RECORD:-60}"
build="${BUILD_DIR:-$root/build/bench}"
width=1920
height=1080
. "$root/bench/release_build.sh"
. "$root/bench/x265_settings.sh"
helper="$build/bench/screen_record"
if [ -z "${QOV_RECORD_ON_DESKTOP:-}" ]; then
  for tool in ffmpeg parec pactl; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh" >&2; exit 1; }
  done
  release_build "$root" "$build" screen_record private_desktop
  # The rest runs again on the tests' private desktop (the screen, and a sound server playing a
  # tone on the default sink and another on the microphone), which goes when it ends.
  QOV_RECORD_ON_DESKTOP=1 exec "$build/bench/private_desktop" \
    --screen "${width}x${height}" --sound two-tones -- "$BASH" "$0" "$@"
fi
preset="$(writer_preset "$root")"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

display="$DISPLAY"
server="$PULSE_SERVER"
# Null sinks render up to 2 s ahead until a client asks for less; these keep them at 10 ms for both.
for monitor in speakers.monitor mic.monitor; do
  parec -s "$server" -d "$monitor" --latency-msec=10 --raw >/dev/null 2>&1 &
  pids+=($!)
done


printf '%-7s %-8s %14s %10s %10s %12s %12s\n' content recorder "CPU s per s" "peak MB" "dropped" \
  "file MB" "frames"
summary=()
for content in ${CONTENTS:-still busy}; do
  "$helper" show "$content" "$display" &
  shown=$!
  pids+=("$shown")
  sleep 2  # the content's first picture is up

  mkdir -p "$work/ours-$content"
  "$helper" record "$display" "$server" "$seconds" "$work/ours-$content" >"$work/ours-$content.txt"
  read -r o_cpu o_rss o_grabbed o_missed o_dv o_da o_dm o_state o_file <"$work/ours-$content.txt"
  threads="$(x265_frame_threads "$o_file")"

  f_file="$work/ffmpeg-$content.mp4"
  /usr/bin/time -f '%e %U %S %M' -o "$work/ffmpeg-$content.time" \
    ffmpeg -nostdin -hide_banner -loglevel error -progress "$work/ffmpeg-$content.progress" -y \
      -thread_queue_size 64 -f x11grab -draw_mouse 0 -framerate 30 \
      -video_size "${width}x${height}" -i "$display" \
      -thread_queue_size 1024 -f pulse -server "$server" -sample_rate 48000 -channels 2 \
      -i speakers.monitor \
      -thread_queue_size 1024 -f pulse -server "$server" -sample_rate 48000 -channels 1 \
      -i mic.monitor \
      -map 0:v -map 1:a -map 2:a -t "$seconds" \
      -c:v libx265 -preset "$preset" -b:v 6M -pix_fmt yuv420p -tag:v hvc1 \
      -x265-params "log-level=error:bframes=0:scenecut=0:keyint=60:min-keyint=60:frame-threads=${threads:-0}" \
      -c:a aac -b:a:0 128k -b:a:1 64k -ar 48000 \
      -movflags frag_keyframe+empty_moov+default_base_moof -frag_duration 2000000 "$f_file"
  read -r _ f_user f_sys f_rss <"$work/ffmpeg-$content.time"
  f_cpu=$(awk -v u="$f_user" -v s="$f_sys" 'BEGIN {printf "%.3f", u + s}')
  f_drop=$(grep '^drop_frames=' "$work/ffmpeg-$content.progress" | tail -1 | cut -d= -f2)
  f_dup=$(grep '^dup_frames=' "$work/ffmpeg-$content.progress" | tail -1 | cut -d= -f2)
  f_frames=$(grep '^frame=' "$work/ffmpeg-$content.progress" | tail -1 | cut -d= -f2)
  kill "$shown"
  wait "$shown" 2>/dev/null || true

  o_size=$(stat -c %s "$o_file")
  f_size=$(stat -c %s "$f_file")
  awk -v c="$content" -v cpu="$o_cpu" -v rss="$o_rss" -v d="$((o_missed + o_dv))" -v b="$o_size" \
    -v n="$o_grabbed" -v s="$seconds" \
    'BEGIN {printf "%-7s %-8s %14.3f %10.1f %10d %12.2f %12d\n", c, "ours", cpu / s, rss / 1024, d, b / 1e6, n}'
  awk -v c="$content" -v cpu="$f_cpu" -v rss="$f_rss" -v d="$f_drop" -v b="$f_size" \
    -v n="$f_frames" -v s="$seconds" \
    'BEGIN {printf "%-7s %-8s %14.3f %10.1f %10d %12.2f %12d\n", c, "ffmpeg", cpu / s, rss / 1024, d, b / 1e6, n}'
  summary+=("$(awk -v c="$content" -v oc="$o_cpu" -v fc="$f_cpu" -v om="$o_rss" -v fm="$f_rss" \
    -v ob="$o_size" -v fb="$f_size" \
    'BEGIN {printf "%s: CPU ours/ffmpeg %.3f (target <= 1), peak memory %.3f, file size %.3f", c, oc / fc, om / fm, ob / fb}')")
  summary+=("  ours: $o_state; frames grabbed $o_grabbed (only when the screen changed; the writer repeats a still one each second), frame times missed $o_missed, writer drops $o_dv screen, $o_da audio, $o_dm microphone")
  summary+=("  ffmpeg: frames $f_frames, dropped $f_drop, duplicated $f_dup")
  summary+=("  x265 ours:   $(x265_options "$o_file")")
  summary+=("  x265 ffmpeg: $(x265_options "$f_file")")
  summary+=("  x265 options that differ (< ours, > ffmpeg): $(x265_differences "$o_file" "$f_file")")
done
echo "input: ${seconds} s of ${width}x${height} at up to 30 fps, stereo and mono 48 kHz; x265 preset $preset"
printf '%s\n' "${summary[@]}"
echo "targets: no frame dropped, CPU ratio <= 1 on both contents, peak memory under 300 MB"
