#!/usr/bin/env bash
# Records SECONDS (default 60) of a private 1920x1080 Xvfb screen with the system audio and the
# microphone of a private PulseAudio daemon, once through the program's capture path (capture
# manager, Linux capture host, recording writer) and once with the ffmpeg command (x11grab and
# pulse into libx265 and AAC at the writer's settings and its encoder thread count), on three
# contents: the headline, a meeting (a still page with one 480x270 video tile at 30 fps, the
# pointer moving and a clock ticking), and beside it a document scrolled every few seconds and
# full-screen moving video with grain.
# Then the same of a 1920x1080 video node on a private PipeWire server, made as a compositor casts
# the screen (pictures only when something changed), once through the Wayland capture host and
# once with GStreamer (pipewiresrc ! videoconvert ! videorate ! queue ! x265enc, and pulsesrc into
# AAC, at the same preset, bit rate, key frames and frame threads; videorate makes the node's
# pictures a steady 30 a second, as the writer makes ours; the queue, unbounded, lets GStreamer take
# every picture the node sends, as ours does), on the same three contents, each recorder reading a
# node of its own; the pictures each node sent are counted, and GStreamer's CPU is per second of the
# video it recorded, which starts about a second after the command.
# Each content is recorded PAIRS times by each side (default 5), the side that goes first
# alternating, on each half. Prints CPU seconds per recorded second, peak memory, frames and their
# losses and file sizes of every run; of each measure one figure, the median of the per-pair ratios
# ours/reference with their spread, the CPU also per picture kept (grabbed less dropped; frames
# less repeats) pair by pair, which a side cannot lower by losing pictures; and the option
# strings x265 wrote into both files. (No
# instruction counts: a recording runs in real time, which valgrind cannot keep.) Frames are counted alike: ours
# grabbed (pictures taken), missed (frame times the screen changed but no picture was taken) and
# dropped (by the writer); ffmpeg's and GStreamer's frames encoded, duplicated (frame times given
# the last picture again, where a changed screen was not grabbed in time, or nothing changed) and
# dropped. On X11, the new pictures in both files as well: frames less those whose decoded picture
# repeats the one before (ffmpeg grabs at fixed times, and a grab that comes before the tile's
# next picture takes the last one again, which x265 codes for next to nothing). Then a profile
# (perf) of our recorder on the meeting, X11 and PipeWire: the share of its CPU in x265, in the AAC
# encoder, and in the rest (grab, conversion, queues, muxing: ours); and of ffmpeg on the same
# meeting, to set x265's CPU in both side by side, per second and per new picture, apart from the
# rest.
# Targets: no frame dropped, CPU at most 0.9x ffmpeg's and at most GStreamer's, memory under
# 300 MB, our own share under 10 %. Figures only; nothing here fails on them.
# Takes about 2 x SECONDS per content, recorder and pair, plus 3 x SECONDS for the profiles and
# the build: over an hour at the default.
# Beside each X11 recording of ours, the time from stop to a saved, playable file (target < 1 s).
# Then, under load, the meeting recorded by each side with a busy loop on every core (see the load
# section below; LOAD_CONTENT empty skips it, LOAD_PAIRS runs more than one pair, in turn).
#   SECONDS_TO_RECORD (default 60), PAIRS (default 5), BUILD_DIR (default build/bench, a release build of its own),
#   CONTENTS (default "meeting still busy"; X11), CAST_CONTENTS (default "meeting still busy";
#   PipeWire; either empty skips that half), PROFILE (default 1; 0 skips the perf profiles)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${SECONDS_TO_RECORD:-60}"
pairs="${PAIRS:-5}"
build="${BUILD_DIR:-$root/build/bench}"
width=1920
height=1080
. "$root/bench/release_build.sh"
. "$root/bench/x265_settings.sh"
helper="$build/bench/screen_record"
if [ -z "${QOV_RECORD_ON_DESKTOP:-}" ]; then
  for tool in ffmpeg ffprobe parec pactl gst-launch-1.0 pipewire wireplumber perf; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh" >&2; exit 1; }
  done
  release_build "$root" "$build" screen_record private_desktop
  # The rest runs again on the tests' private desktop (the screen, and a sound server playing a
  # tone on the default sink and another on the microphone), which goes when it ends.
  QOV_RECORD_ON_DESKTOP=1 exec "$build/bench/private_desktop" \
    --screen "${width}x${height}" --sound two-tones --pipewire -- "$BASH" "$0" "$@"
fi
preset="$(writer_preset "$root")"

recording_desktop
display="$DISPLAY"
server="$PULSE_SERVER"


# row CONTENT RECORDER CPU_SECONDS PEAK_KIB BYTES FRAMES MISSED DROPPED: one line of the table.
row() {
  awk -v c="$1" -v r="$2" -v cpu="$3" -v rss="$4" -v b="$5" -v n="$6" -v m="$7" -v d="$8" \
    -v s="$seconds" \
    'BEGIN {printf "%-7s %-8s %11.3f %8.1f %8.2f %8s %8s %8s\n", c, r, cpu / s, rss / 1024, b / 1e6, n, m, d}'
}
# per_picture CPU PICTURES: CPU milliseconds per picture kept, so that a side that keeps fewer
# pictures than it is shown does not look cheaper for it; 0 when it kept none.
per_picture() {
  awk -v c="$1" -v n="$2" 'BEGIN {printf "%.3f", n > 0 ? 1000 * c / n : 0}'
}
# packets FILE: the video frames in a file.
packets() {
  ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
    -of csv=p=0 "$1" 2>/dev/null || echo 0
}
# track_seconds FILE STREAM: the seconds of media in a track, by its packets' durations.
track_seconds() {
  ffprobe -v error -select_streams "$2" -show_entries packet=duration_time -of csv=p=0 "$1" \
    2>/dev/null | awk -F, '$1 != "N/A" {s += $1} END {printf "%.2f", s}'
}
# track_span FILE STREAM: the seconds a track spans on the timeline, from its first packet to the
# end of its last; a stall leaves a gap between pictures, which the span keeps and a sum of the
# packets' durations would not.
track_span() {
  ffprobe -v error -select_streams "$2" -show_entries packet=pts_time,duration_time -of csv=p=0 \
    "$1" 2>/dev/null | awk -F, '$1 != "N/A" { if (n++ == 0) first = $1; end = $1 + ($2 == "N/A" ? 0 : $2) }
      END { printf "%.2f", n ? end - first : 0 }'
}
# repeats FILE CONTENT: the video frames whose decoded picture is the one before it again, on the
# meeting in its video tile (the helper's meetingTile; the page around it keeps changing slightly
# as x265 refines it). x265 codes such a frame for next to nothing, so two files of the same
# screen cost their encoders alike only if they hold as many new pictures.
repeats() {
  local area=()
  [ "$2" = meeting ] && area=(-vf "crop=480:270:$((width - 512)):$((height - 302))")
  nice -n 15 ffmpeg -nostdin -v error -i "$1" -map 0:v "${area[@]}" -fps_mode passthrough \
    -f framemd5 - 2>/dev/null | awk -F, '!/^#/ { if ($6 == last) n++; last = $6 } END { print n + 0 }'
}
# progress FILE KEY: the last value of KEY in an ffmpeg progress file.
progress() { grep "^$2=" "$1" | tail -1 | cut -d= -f2; }

# profile NAME COMMAND...: runs the recorder under perf and prints where its CPU went, by the
# whole call stack of each sample: x265 (any frame in libx265, its threads and the copies and page
# faults it makes), the AAC encoder (libavcodec, which does nothing else here: x265 is called
# through it, and muxing is libavformat's), and the rest, this program's own share (grab, conversion,
# queues, muxing, PipeWire and PulseAudio, and the kernel's work for them), with its top symbols.
profile() {
  local name="$1"
  shift
  perf record -q -F 99 --call-graph dwarf,8192 -o "$work/$name.perf" -- "$@" \
    >"$work/$name.txt" 2>/dev/null
  perf script -i "$work/$name.perf" -F ip,sym,dso 2>/dev/null | awk -v n="$name" \
    -v tops="$work/$name.tops" '
    BEGIN { RS = "" }
    { total++
      if ($0 ~ /libx265/) x265++
      else if ($0 ~ /libavcodec/) aac++
      else { ours++; split($0, line, "\n"); leaf = line[1]; sub(/^[ \t]*[0-9a-f]+ /, "", leaf)
             sub(/\+0x[0-9a-f]+/, "", leaf); top[leaf]++ } }
    END { for (s in top) printf "%d\t%s\n", top[s], s >tops
          if (!total) { print "  profile " n ": no samples"; exit }
          printf "  profile %s: %d samples; x265 %.1f %%, AAC %.1f %%, ours %.1f %% (target < 10 %%); ours by symbol:\n", n, total, 100 * x265 / total, 100 * aac / total, 100 * ours / total
          print total >(tops ".total") }'
  local total
  total="$(cat "$work/$name.tops.total" 2>/dev/null || echo 1)"
  cp "$work/$name.tops" "${PROFILE_KEEP:-$work}/" 2>/dev/null || true
  sort -rn "$work/$name.tops" 2>/dev/null | head -10 |
    awk -F '\t' -v t="$total" '{printf "    %5.1f %% %s\n", 100 * $1 / t, $2}'

}

# ffmpeg_command PROGRESS FRAME_THREADS FILE: sets ffmpeg_cmd to the reference command, x11grab and
# pulse into libx265 and AAC at the writer's settings.
ffmpeg_command() {
  ffmpeg_cmd=(ffmpeg -nostdin -hide_banner -loglevel error -progress "$1" -y \
    -thread_queue_size 64 -f x11grab -draw_mouse 0 -framerate 30 \
    -video_size "${width}x${height}" -i "$display" \
    -thread_queue_size 1024 -f pulse -server "$server" -sample_rate 48000 -channels 2 \
    -i speakers.monitor \
    -thread_queue_size 1024 -f pulse -server "$server" -sample_rate 48000 -channels 1 \
    -i mic.monitor \
    -map 0:v -map 1:a -map 2:a -t "$seconds" \
    -c:v libx265 -preset "$preset" -b:v 6M -pix_fmt yuv420p -tag:v hvc1 \
    -x265-params "log-level=error:bframes=0:scenecut=0:keyint=30:min-keyint=30:frame-threads=$2" \
    -c:a aac -b:a:0 128k -b:a:1 64k -ar 48000 \
    -movflags frag_keyframe+empty_moov+default_base_moof -frag_duration 2000000 \
    -min_frag_duration 2000000 "$3")
}
# x265_share NAME: the share of profile NAME's samples with libx265 anywhere on their stack.
x265_share() {
  perf script -i "$work/$1.perf" -F ip,sym,dso 2>/dev/null |
    awk 'BEGIN { RS = "" } { n++; if ($0 ~ /libx265/) x++ } END { printf "%.4f", n ? x / n : 0 }'
}

cat /proc/loadavg | sed 's/^/load average before: /'
printf '%-7s %-8s %11s %8s %8s %8s %8s %8s\n' content recorder "CPU s/s" "peak MB" "file MB" \
  frames "missed" "dropped"
printf '%-7s %-8s %11s %8s %8s %8s %8s %8s\n' "" "" "" "" "" "" "/dup" ""
summary=()
# x11_ours CONTENT PAIR / x11_ffmpeg CONTENT PAIR: one recording of the screen by each side, its
# line of the table, and its figures added to the pair lists (o_* and f_*, pair by pair).
x11_ours() {
  local out="$work/ours-$1-$2"
  mkdir -p "$out"
  "$helper" record "$display" "$server" "$seconds" "$out" >"$out.txt" 2>"$out.err" ||
    { cat "$out.err" >&2; exit 1; }
  read -r o_cpu o_rss o_grabbed o_missed o_dv o_da o_dm o_state o_file <"$out.txt"
  threads="$(x265_frame_threads "$o_file")"
  o_size=$(stat -c %s "$o_file")
  row "$1/$2" ours "$o_cpu" "$o_rss" "$o_size" "$o_grabbed" "$o_missed" "$o_dv"
  o_cpus+="$o_cpu " o_rsss+="$o_rss " o_sizes+="$o_size "
  # Kept: the pictures grabbed that the writer did not drop.
  o_picture_costs+="$(per_picture "$o_cpu" $((o_grabbed - o_dv))) "
  o_stops+="$(grep -o 'stop to saved file: [0-9]*' "$out.err" | grep -o '[0-9]*$' || echo -) "
}
x11_ffmpeg() {
  f_file="$work/ffmpeg-$1-$2.mp4"
  ffmpeg_command "$work/ffmpeg-$1-$2.progress" "${threads:-0}" "$f_file"
  /usr/bin/time -f '%e %U %S %M' -o "$work/ffmpeg-$1-$2.time" "${ffmpeg_cmd[@]}"
  read -r _ f_user f_sys f_rss <"$work/ffmpeg-$1-$2.time"
  f_cpu=$(awk -v u="$f_user" -v s="$f_sys" 'BEGIN {printf "%.3f", u + s}')
  f_drop=$(progress "$work/ffmpeg-$1-$2.progress" drop_frames)
  f_dup=$(progress "$work/ffmpeg-$1-$2.progress" dup_frames)
  f_frames=$(progress "$work/ffmpeg-$1-$2.progress" frame)
  f_size=$(stat -c %s "$f_file")
  row "$1/$2" ffmpeg "$f_cpu" "$f_rss" "$f_size" "$f_frames" "$f_dup" "$f_drop"
  f_cpus+="$f_cpu " f_rsss+="$f_rss " f_sizes+="$f_size "
  # Kept: the frames encoded less those that repeat the last grab.
  f_picture_costs+="$(per_picture "$f_cpu" $((f_frames - f_dup))) "
}
for content in ${CONTENTS-meeting still busy}; do
  "$helper" show "$content" "$display" &
  shown=$!
  pids+=("$shown")
  sleep 2  # the content's first picture is up

  o_cpus="" o_rsss="" o_sizes="" o_stops="" f_cpus="" f_rsss="" f_sizes=""
  o_picture_costs="" f_picture_costs=""
  # The first pair starts with ours: its file tells the reference x265's frame thread count.
  for ((i = 1; i <= pairs; i++)); do
    if ((i % 2)); then x11_ours "$content" "$i"; x11_ffmpeg "$content" "$i"
    else x11_ffmpeg "$content" "$i"; x11_ours "$content" "$i"; fi
  done
  kill "$shown"
  wait "$shown" 2>/dev/null || true

  summary+=("$content: $(pair_ratio "CPU ours/ffmpeg" "<= 0.9" "$o_cpus" "$f_cpus")")
  summary+=("  $(pair_ratio "CPU per picture kept ours/ffmpeg" "<= 0.9" "$o_picture_costs" "$f_picture_costs"); ms per picture kept, pair by pair: ours $o_picture_costs, ffmpeg $f_picture_costs")
  summary+=("  $(pair_ratio "peak memory ours/ffmpeg" "-" "$o_rsss" "$f_rsss"); ours $(median <<<"$o_rsss" | awk '{printf "%.1f", $1 / 1024}') MB (target < 300)")
  summary+=("  $(pair_ratio "file size ours/ffmpeg" "-" "$o_sizes" "$f_sizes")")
  summary+=("  the last pair's: ours: $o_state; frames grabbed $o_grabbed (only when the screen changed; the writer repeats a still one each second), missed $o_missed (frame times the screen changed but no grab was taken), dropped by the writer $o_dv screen, $o_da audio, $o_dm microphone")
  summary+=("  ffmpeg: frames encoded $f_frames, duplicated $f_dup (frame times given the last grab again), dropped $f_drop")
  summary+=("  ours: stop to a saved file, median $(median <<<"$o_stops") ms of $o_stops(target < 1000 ms); the last file read back: $(track_seconds "$o_file" v:0) s of video")
  o_frames=$(packets "$o_file")
  f_in_file=$(packets "$f_file")
  o_repeats=$(repeats "$o_file" "$content")
  f_repeats=$(repeats "$f_file" "$content")
  summary+=("  new pictures encoded (frames in the file less those repeating the picture before, a grab of an unchanged screen or a duplicated frame time): ours $((o_frames - o_repeats)) of $o_frames, ffmpeg $((f_in_file - f_repeats)) of $f_in_file")
  summary+=("  x265 ours:   $(x265_options "$o_file")")
  summary+=("  x265 ffmpeg: $(x265_options "$f_file")")
  summary+=("  x265 options that differ (< ours, > ffmpeg): $(x265_differences "$o_file" "$f_file")")
done

# Under load: a busy loop on every core beside the recorder, then beside the ffmpeg command (in
# turn, the side that goes first alternating over LOAD_PAIRS), on the meeting. Read from the files
# alone, whatever either side logs: the seconds the video spans and of sound in each track (the sum
# of its packets' durations) against the seconds asked for, and the tile's new pictures (frames
# less repeats) against the 30 a second it shows, so pictures lost; ffmpeg's duplicated and dropped
# frames beside.
# Targets: all the sound on both sides; ours loses no more pictures than ffmpeg duplicates and drops.

# busy_start / busy_stop: a busy loop on every core, at the recorders' own priority.
busy_start() {
  busy=()
  for _ in $(seq "$(nproc)"); do
    "$BASH" -c 'while :; do :; done' &
    busy+=($!)
    pids+=($!)
  done
}
busy_stop() {
  kill "${busy[@]}" 2>/dev/null || true
  wait "${busy[@]}" 2>/dev/null || true
}
# loaded_row SIDE FILE WALL DUP DROP: the line of one loaded run.
loaded_row() {
  local frames new
  frames=$(packets "$2")
  new=$((frames - $(repeats "$2" meeting)))
  printf '%-8s %7s %7s %7s %7s %7s %8s %8s %6s %6s\n' "$1" "$3" "$(track_span "$2" v:0)" \
    "$(track_seconds "$2" a:0)" "$(track_seconds "$2" a:1)" "$frames" "$new" \
    "$((seconds * 30 - new))" "$4" "$5"
}
loaded=()
if [ -n "${LOAD_CONTENT-meeting}" ]; then
  "$helper" show meeting "$display" &
  shown=$!
  pids+=("$shown")
  sleep 2
  loaded+=("under load, $(nproc) busy loops beside each recorder, ${seconds} s of the meeting asked for; seconds of video and sound in the file, the tile's new pictures and those lost of 30 a second:")
  loaded+=("$(printf '%-8s %7s %7s %7s %7s %7s %8s %8s %6s %6s' side "wall s" video system mic frames new lost dup drop)")
  for ((i = 1; i <= ${LOAD_PAIRS:-1}; i++)); do
    if ((i % 2)); then order="ours ffmpeg"; else order="ffmpeg ours"; fi
    for side in $order; do
      mkdir -p "$work/loaded-$side-$i"
      busy_start
      if [ "$side" = ours ]; then
        /usr/bin/time -f '%e' -o "$work/loaded-ours-$i.time" "$helper" record "$display" "$server" \
          "$seconds" "$work/loaded-ours-$i" >"$work/loaded-ours-$i.txt" 2>"$work/loaded-ours-$i.err" || true
        busy_stop
        read -r _ _ _ _ _ _ _ _ l_file <"$work/loaded-ours-$i.txt"
        loaded+=("$(loaded_row ours "$l_file" "$(tail -n 1 "$work/loaded-ours-$i.time")" - -)")
        loaded+=("  ours: stop to a saved file $(grep -o 'stop to saved file: [0-9]* ms' "$work/loaded-ours-$i.err" | grep -o '[0-9]* ms' || echo '-') under load (target < 1 s)")
      else
        ffmpeg_command "$work/loaded-ffmpeg-$i.progress" "${threads:-0}" "$work/loaded-ffmpeg-$i.mp4"
        # Stopped when ours is, after the seconds asked for: a loaded ffmpeg falls behind its input
        # and would otherwise run for many times that; on the signal it ends its file with what
        # it has encoded.
        /usr/bin/time -f '%e' -o "$work/loaded-ffmpeg-$i.time" \
          timeout -s INT -k 300 "$seconds" "${ffmpeg_cmd[@]}" || true
        busy_stop
        loaded+=("$(loaded_row ffmpeg "$work/loaded-ffmpeg-$i.mp4" "$(tail -n 1 "$work/loaded-ffmpeg-$i.time")" \
          "$(progress "$work/loaded-ffmpeg-$i.progress" dup_frames)" \
          "$(progress "$work/loaded-ffmpeg-$i.progress" drop_frames)")")
      fi
    done
  done
  loaded+=("targets under load: sound complete on both sides (system and mic seconds = the seconds asked for); ours loses no more of the tile's pictures than ffmpeg's duplicated plus dropped")
  kill "$shown"
  wait "$shown" 2>/dev/null || true
fi

# start_node NAME CONTENT: a fresh node of CONTENT for one recording, as the portal makes a cast for
# each (a node keeps the buffers it agreed with its first reader: ours asks for 4, pipewiresrc for
# at least 8, and with 4 it lost a quarter of the pictures, which the node could not send for want
# of a buffer handed back); sets producer and node. NAME.log gets the pictures it sent.
start_node() {
  "$helper" produce "$2" "$XDG_RUNTIME_DIR" "${width}x${height}" >"$work/$1.node" \
    2>"$work/$1.log" &
  producer=$!
  pids+=("$producer")
  for _ in $(seq 100); do [ -s "$work/$1.node" ] && break; sleep 0.1; done
  node="$(head -1 "$work/$1.node")"
  [ -n "$node" ] || { cat "$work/$1.log" >&2; exit 1; }
}
# stop_node NAME: ends the node and sets sent to the pictures it sent, by the first count it wrote
# (on SIGUSR1, or at its end). Not in a subshell: only this shell can wait for the producer, and
# its last line is in the log only once it has ended.
stop_node() {
  kill -INT "$producer"
  wait "$producer" 2>/dev/null || true
  sent="$(grep -o 'pictures sent.*[0-9]$' "$work/$1.log" | head -1 | grep -o '[0-9]*$' || true)"
  sent="${sent:--}"
}

# The PipeWire node, read by the Wayland host and by GStreamer, in pairs as on X11.
# cast_ours CONTENT PAIR: one recording of a fresh node of CONTENT by ours.
cast_ours() {
  local out="$work/cast-$1-$2"
  start_node "node-ours-$1-$2" "$1"
  mkdir -p "$out"
  "$helper" cast "$XDG_RUNTIME_DIR" "$node" "$server" "$seconds" "$out" >"$out.txt"
  read -r o_cpu o_rss o_grabbed o_missed o_dv o_da o_dm o_state o_file <"$out.txt"
  stop_node "node-ours-$1-$2"
  o_sent="$sent"
  threads="$(x265_frame_threads "$o_file")"
  o_size=$(stat -c %s "$o_file")
  row "$1/$2" ours-pw "$o_cpu" "$o_rss" "$o_size" "$o_grabbed" "$o_missed" "$o_dv"
  o_cpus+="$o_cpu " o_rsss+="$o_rss " o_sizes+="$o_size "
  o_picture_costs+="$(per_picture "$o_cpu" $((o_grabbed - o_dv))) "
}
# cast_gst CONTENT PAIR: the same by GStreamer.
# The source copies each picture and hands the node's buffer straight back, and converts it on
# its own thread, as ours does on PipeWire's. videorate then gives a steady 30 a second from the
# node's uneven pictures, repeating the last converted one (the source sends it again each second
# on a still screen, so the repeats reach the end); unsilenced, it reports its counts, which -v
# prints. The queue before the encoder holds converted pictures, as our writer's does, unbounded
# so that a lagging encoder never stops the source taking the node's pictures: with 4 unconverted
# ones queued, and videorate and videoconvert on the encoder's thread, the source stopped, the
# node skipped pictures and videorate filled the gaps with repeats, each converted again.
cast_gst() {
  local name="gst-$1-$2"
  g_file="$work/$name.mp4"
  start_node "node-$name" "$1"
  # What the node sent by the end of the recording, not while GStreamer drains its queue.
  (sleep "$seconds"; kill -USR1 "$producer") &
  marker=$!
  /usr/bin/time -f '%e %U %S %M' -o "$work/$name.time" \
    timeout -s INT "$seconds" gst-launch-1.0 -v -e \
      pipewiresrc path="$node" do-timestamp=true keepalive-time=1000 always-copy=true ! \
      videoconvert ! video/x-raw,format=I420 ! videorate silent=false ! \
      video/x-raw,framerate=30/1 ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! \
      x265enc speed-preset="$preset" bitrate=6000 key-int-max=30 \
        option-string="bframes=0:scenecut=0:min-keyint=30:psy-rd=2.0:aq-mode=1:frame-threads=${threads:-0}" ! \
      h265parse ! queue ! mp4mux name=mux fragment-duration=2000 ! filesink location="$g_file" \
      pulsesrc server="$server" device=speakers.monitor ! audio/x-raw,rate=48000,channels=2 ! \
      audioconvert ! avenc_aac bitrate=128000 ! queue ! mux. \
      pulsesrc server="$server" device=mic.monitor ! audio/x-raw,rate=48000,channels=1 ! \
      audioconvert ! avenc_aac bitrate=64000 ! queue ! mux. >"$work/$name.log" 2>&1 || true
  wait "$marker" 2>/dev/null || true
  # The last line: time says first that the command was ended.
  read -r _ g_user g_sys g_rss < <(tail -1 "$work/$name.time")
  g_frames=$(packets "$g_file")
  # Per second recorded, as ours: GStreamer's video, a steady 30 frames a second, starts about a
  # second after the command does, so it records that much less than ours in the same time.
  g_recorded=$(awk -v n="$g_frames" -v s="$seconds" 'BEGIN {printf "%.2f", (n > 0 ? n / 30 : s)}')
  g_cpu=$(awk -v u="$g_user" -v s="$g_sys" -v r="$g_recorded" -v t="$seconds" \
    'BEGIN {printf "%.3f", (u + s) * t / r}')
  rate() { grep -o "GstVideoRate:videorate0: $1 = [0-9]*" "$work/$name.log" | tail -1 | grep -o '[0-9]*$' || echo 0; }
  g_dup=$(rate duplicate)
  g_drop=$(rate drop)
  g_in=$((g_frames - g_dup + g_drop))
  stop_node "node-$name"
  g_sent="$sent"
  g_size=$(stat -c %s "$g_file" 2>/dev/null || echo 0)
  row "$1/$2" gst "$g_cpu" "$g_rss" "$g_size" "$g_frames" "$g_dup" "$g_drop"
  g_cpus+="$g_cpu " g_rsss+="$g_rss " g_sizes+="$g_size "
  # Kept: the frames in the file less videorate's repeats, for the CPU of the whole run.
  g_picture_costs+="$(per_picture "$(awk -v u="$g_user" -v s="$g_sys" 'BEGIN {print u + s}')" \
    $((g_frames - g_dup))) "
}
for content in ${CAST_CONTENTS-meeting still busy}; do
  o_cpus="" o_rsss="" o_sizes="" g_cpus="" g_rsss="" g_sizes=""
  o_picture_costs="" g_picture_costs=""
  for ((i = 1; i <= pairs; i++)); do
    if ((i % 2)); then cast_ours "$content" "$i"; cast_gst "$content" "$i"
    else cast_gst "$content" "$i"; cast_ours "$content" "$i"; fi
  done
  summary+=("$content (PipeWire): $(pair_ratio "CPU ours/gstreamer" "<= 1" "$o_cpus" "$g_cpus")")
  summary+=("  $(pair_ratio "CPU per picture kept ours/gstreamer" "<= 1" "$o_picture_costs" "$g_picture_costs"); ms per picture kept, pair by pair: ours $o_picture_costs, gstreamer $g_picture_costs")
  summary+=("  $(pair_ratio "peak memory ours/gstreamer" "-" "$o_rsss" "$g_rsss"); ours $(median <<<"$o_rsss" | awk '{printf "%.1f", $1 / 1024}') MB (target < 300)")
  summary+=("  $(pair_ratio "file size ours/gstreamer" "-" "$o_sizes" "$g_sizes")")
  summary+=("  the last pair's: node: $o_sent pictures sent to ours, $g_sent to gstreamer (only when the content changed, and only into a buffer the reader has handed back)")
  summary+=("  ours: $o_state; pictures taken $o_grabbed (at most 30 a second; the writer repeats a still one each second), $(packets "$o_file") frames in the file, missed $o_missed (pictures a newer one replaced before their frame time), dropped by the writer $o_dv screen, $o_da audio, $o_dm microphone")
  summary+=("  gstreamer: $g_frames frames in the file (30 a second: $g_recorded s recorded, its CPU counted per second of them), from $g_in pictures taken, duplicated $g_dup, dropped $g_drop")
  summary+=("  x265 ours:      $(x265_options "$o_file")")
  summary+=("  x265 gstreamer: $(x265_options "$g_file")")
  summary+=("  x265 options that differ (< ours, > gstreamer): $(x265_differences "$o_file" "$g_file")")
done

if [ "${PROFILE:-1}" != 0 ]; then
  # The headline content again, under perf: where our recorder's CPU goes.
  "$helper" show meeting "$display" &
  shown=$!
  pids+=("$shown")
  sleep 2
  mkdir -p "$work/profile-x11"
  profile meeting-x11 "$helper" record "$display" "$server" "$seconds" "$work/profile-x11" >"$work/profile-x11.out"
  summary+=("$(cat "$work/profile-x11.out")")
  # ffmpeg on the same screen under perf too: how much of each side's CPU is the encoder, which
  # runs at the same settings in both, and how much is the rest.
  read -r p_cpu _ p_grabbed _ _ _ _ _ p_file <"$work/meeting-x11.txt"
  ffmpeg_command "$work/profile-ffmpeg.progress" "$(x265_frame_threads "$p_file")" \
    "$work/profile-ffmpeg.mp4"
  perf record -q -F 99 --call-graph dwarf,8192 -o "$work/meeting-ffmpeg.perf" -- \
    /usr/bin/time -f '%U %S' -o "$work/profile-ffmpeg.time" "${ffmpeg_cmd[@]}" >/dev/null 2>&1
  read -r pf_user pf_sys <"$work/profile-ffmpeg.time"
  # Per new picture as well: ffmpeg grabs at fixed times, and a grab that comes before the tile's
  # next picture takes the last one again, which x265 codes as a repeat for next to nothing; ours
  # grabs only a changed screen.
  p_frames=$(packets "$p_file")
  pf_frames=$(packets "$work/profile-ffmpeg.mp4")
  summary+=("$(awk -v s="$seconds" -v oc="$p_cpu" -v ox="$(x265_share meeting-x11)" \
    -v fc="$(awk -v u="$pf_user" -v t="$pf_sys" 'BEGIN {print u + t}')" \
    -v fx="$(x265_share meeting-ffmpeg)" -v on="$p_frames" -v onew="$((p_frames - $(repeats "$p_file" meeting)))" \
    -v fn="$pf_frames" -v fnew="$((pf_frames - $(repeats "$work/profile-ffmpeg.mp4" meeting)))" \
    'BEGIN {printf "  x265 in both, profiled: ours %.3f CPU s/s (%.1f %% of %.3f; %s new pictures of %s frames), ffmpeg %.3f CPU s/s (%.1f %% of %.3f; %s new pictures of %s frames), ratio %.3f, per new picture %.3f; the rest: ours %.3f, ffmpeg %.3f CPU s/s", oc * ox / s, 100 * ox, oc / s, onew, on, fc * fx / s, 100 * fx, fc / s, fnew, fn, (fx > 0 && fc > 0) ? oc * ox / (fc * fx) : 0, (fx > 0 && fc > 0 && onew > 0 && fnew > 0) ? oc * ox / onew / (fc * fx / fnew) : 0, oc * (1 - ox) / s, fc * (1 - fx) / s}')")
  kill "$shown"
  wait "$shown" 2>/dev/null || true
  "$helper" produce meeting "$XDG_RUNTIME_DIR" "${width}x${height}" >"$work/node-profile" \
    2>/dev/null &
  producer=$!
  pids+=("$producer")
  for _ in $(seq 100); do [ -s "$work/node-profile" ] && break; sleep 0.1; done
  mkdir -p "$work/profile-pw"
  profile meeting-pipewire "$helper" cast "$XDG_RUNTIME_DIR" "$(head -1 "$work/node-profile")" "$server" "$seconds" "$work/profile-pw" >"$work/profile-pw.out"
  summary+=("$(cat "$work/profile-pw.out")")
  kill -INT "$producer"
  wait "$producer" 2>/dev/null || true
fi

echo "input: ${seconds} s of ${width}x${height} at up to 30 fps, stereo and mono 48 kHz; x265 preset $preset"
printf '%s\n' "${summary[@]}"
[ "${#loaded[@]}" -eq 0 ] || printf '%s\n' "${loaded[@]}"
echo "targets: no frame dropped, CPU ratio <= 0.9 against ffmpeg and <= 1 against GStreamer on every content, peak memory under 300 MB, our own share under 10 % of our CPU"
cat /proc/loadavg | sed 's/^/load average after: /'
