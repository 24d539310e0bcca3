#!/usr/bin/env bash
# Records SECONDS (default 60) of a private 1920x1080 Xvfb screen with the system audio and the
# microphone of a private PulseAudio daemon, once through the program's capture path (capture
# manager, Linux capture host, recording writer) and once with the ffmpeg command (x11grab and
# pulse into libx265 and AAC at the writer's settings and its encoder thread count), on two
# contents: a document scrolled every few seconds, and full-screen moving video with grain.
# Then the same of a 1920x1080 video node on a private PipeWire server, made as a compositor casts
# the screen (pictures only when something changed), once through the Wayland capture host and
# once with GStreamer (pipewiresrc ! videoconvert ! x265enc, and pulsesrc into AAC, at the same
# preset, bit rate, key frames and frame threads; it takes every picture the node sends, which
# videorate cannot limit for a node of variable rate), on three contents: the document, the video,
# and a meeting (four participants, one on camera).
# Prints CPU seconds per recorded second, peak memory, frames dropped and file sizes of each, their
# ratios, and the option strings x265 wrote into both files. Targets: no frame dropped, CPU at most
# the reference's on every content, memory under 300 MB. Figures only; nothing here fails on them.
#   SECONDS_TO_RECORD (default 60), BUILD_DIR (default build/bench, a release build of its own),
#   CONTENTS (default "still busy"; X11), CAST_CONTENTS (default "still busy meeting"; PipeWire)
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
  for tool in ffmpeg ffprobe parec pactl gst-launch-1.0 pipewire wireplumber; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh" >&2; exit 1; }
  done
  release_build "$root" "$build" screen_record private_desktop
  # The rest runs again on the tests' private desktop (the screen, and a sound server playing a
  # tone on the default sink and another on the microphone), which goes when it ends.
  QOV_RECORD_ON_DESKTOP=1 exec "$build/bench/private_desktop" \
    --screen "${width}x${height}" --sound two-tones --pipewire -- "$BASH" "$0" "$@"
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


# row CONTENT RECORDER CPU_SECONDS PEAK_KIB DROPPED BYTES FRAMES: one line of the table.
row() {
  awk -v c="$1" -v r="$2" -v cpu="$3" -v rss="$4" -v d="$5" -v b="$6" -v n="$7" -v s="$seconds" \
    'BEGIN {printf "%-7s %-8s %14.3f %10.1f %10s %12.2f %12d\n", c, r, cpu / s, rss / 1024, d, b / 1e6, n}'
}
# ratios CONTENT REFERENCE OUR_CPU REF_CPU OUR_KIB REF_KIB OUR_BYTES REF_BYTES: the summary's line.
ratios() {
  awk -v c="$1" -v r="$2" -v oc="$3" -v rc="$4" -v om="$5" -v rm="$6" -v ob="$7" -v rb="$8" \
    'BEGIN {printf "%s: CPU ours/%s %.3f (target <= 1), peak memory %.3f, file size %.3f", c, r, oc / rc, om / rm, ob / rb}'
}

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
  row "$content" ours "$o_cpu" "$o_rss" "$((o_missed + o_dv))" "$o_size" "$o_grabbed"
  row "$content" ffmpeg "$f_cpu" "$f_rss" "$f_drop" "$f_size" "$f_frames"
  summary+=("$(ratios "$content" ffmpeg "$o_cpu" "$f_cpu" "$o_rss" "$f_rss" "$o_size" "$f_size")")
  summary+=("  ours: $o_state; frames grabbed $o_grabbed (only when the screen changed; the writer repeats a still one each second), frame times missed $o_missed, writer drops $o_dv screen, $o_da audio, $o_dm microphone")
  summary+=("  ffmpeg: frames $f_frames, dropped $f_drop, duplicated $f_dup")
  summary+=("  x265 ours:   $(x265_options "$o_file")")
  summary+=("  x265 ffmpeg: $(x265_options "$f_file")")
  summary+=("  x265 options that differ (< ours, > ffmpeg): $(x265_differences "$o_file" "$f_file")")
done

# The PipeWire node, read by the Wayland host and by GStreamer.
for content in ${CAST_CONTENTS:-still busy meeting}; do
  "$helper" produce "$content" "$XDG_RUNTIME_DIR" "${width}x${height}" >"$work/node-$content" \
    2>"$work/produce-$content.log" &
  producer=$!
  pids+=("$producer")
  for _ in $(seq 100); do [ -s "$work/node-$content" ] && break; sleep 0.1; done
  node="$(head -1 "$work/node-$content")"
  [ -n "$node" ] || { cat "$work/produce-$content.log" >&2; exit 1; }

  mkdir -p "$work/cast-$content"
  "$helper" cast "$XDG_RUNTIME_DIR" "$node" "$server" "$seconds" "$work/cast-$content" \
    >"$work/cast-$content.txt"
  read -r o_cpu o_rss o_grabbed o_missed o_dv o_da o_dm o_state o_file <"$work/cast-$content.txt"
  threads="$(x265_frame_threads "$o_file")"

  g_file="$work/gst-$content.mp4"
  /usr/bin/time -f '%e %U %S %M' -o "$work/gst-$content.time" \
    timeout -s INT "$seconds" gst-launch-1.0 -q -e \
      pipewiresrc path="$node" do-timestamp=true keepalive-time=1000 ! videoconvert ! \
      video/x-raw,format=I420 ! x265enc speed-preset="$preset" bitrate=6000 key-int-max=60 \
        option-string="bframes=0:scenecut=0:min-keyint=60:psy-rd=2.0:aq-mode=1:frame-threads=${threads:-0}" ! \
      h265parse ! queue ! mp4mux name=mux fragment-duration=2000 ! filesink location="$g_file" \
      pulsesrc server="$server" device=speakers.monitor ! audio/x-raw,rate=48000,channels=2 ! \
      audioconvert ! avenc_aac bitrate=128000 ! queue ! mux. \
      pulsesrc server="$server" device=mic.monitor ! audio/x-raw,rate=48000,channels=1 ! \
      audioconvert ! avenc_aac bitrate=64000 ! queue ! mux. >"$work/gst-$content.log" 2>&1 || true
  # The last line: time says first that the command was ended.
  read -r _ g_user g_sys g_rss < <(tail -1 "$work/gst-$content.time")
  g_cpu=$(awk -v u="$g_user" -v s="$g_sys" 'BEGIN {printf "%.3f", u + s}')
  g_frames=$(ffprobe -v error -select_streams v:0 -count_packets \
    -show_entries stream=nb_read_packets -of csv=p=0 "$g_file" 2>/dev/null || echo 0)
  kill -INT "$producer"
  wait "$producer" 2>/dev/null || true
  sent=$(grep -o '[0-9]*$' "$work/produce-$content.log" | tail -1)

  o_size=$(stat -c %s "$o_file")
  g_size=$(stat -c %s "$g_file" 2>/dev/null || echo 0)
  row "$content" ours-pw "$o_cpu" "$o_rss" "$((o_missed + o_dv))" "$o_size" "$o_grabbed"
  row "$content" gst "$g_cpu" "$g_rss" - "$g_size" "$g_frames"
  summary+=("$(ratios "$content (PipeWire)" gstreamer "$o_cpu" "$g_cpu" "$o_rss" "$g_rss" "$o_size" "$g_size")")
  summary+=("  node: ${sent:-?} pictures sent (only when the content changed)")
  summary+=("  ours: $o_state; pictures taken $o_grabbed (at most 30 a second; the writer repeats a still one each second), replaced before their frame time $o_missed, writer drops $o_dv screen, $o_da audio, $o_dm microphone")
  summary+=("  gstreamer: frames in the file $g_frames (every picture the node sent, the last one again each second)")
  summary+=("  x265 ours:      $(x265_options "$o_file")")
  summary+=("  x265 gstreamer: $(x265_options "$g_file")")
  summary+=("  x265 options that differ (< ours, > gstreamer): $(x265_differences "$o_file" "$g_file")")
done
echo "input: ${seconds} s of ${width}x${height} at up to 30 fps, stereo and mono 48 kHz; x265 preset $preset"
printf '%s\n' "${summary[@]}"
echo "targets: no frame dropped, CPU ratio <= 1 on every content, peak memory under 300 MB"
