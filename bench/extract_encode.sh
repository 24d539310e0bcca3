#!/usr/bin/env bash
# Extracts the audio of a meeting recording as the recorder writes it (1080p HEVC at 6 Mbit/s,
# ultrafast, a key frame every second and a fragment every 2 s, about 2.7 GB an hour; AAC
# 128 kbit/s stereo system audio and 64 kbit/s mono microphone; voices talking in turns with the
# silences between)
# with the program's extraction (mixed M4A playback copy and Ogg Opus upload file, encoded side
# by side) and with the reference at matched settings (AAC 128 kbit/s stereo mix; Opus 48 kbit/s
# constrained VBR, 20 ms frames, microphone left and system audio folded to mono right). The
# reference is the better of what a user would run: one ffmpeg command doing both jobs on one
# decoding, or two ffmpeg commands side by side, one a job; for each measure, the better of the two
# in each pair of runs. PAIRS runs of the three, their order turning each run so that a drift of the
# machine's speed falls on all alike; each measure prints one figure, the median of the per-pair
# ratios with their spread. Also the peak memory on a short recording beside the long one, and the
# instructions each side runs on the short one (valgrind, when installed: a count a busy machine
# does not change).
# Targets: CPU and wall time each at most 1.0x the reference, peak memory under 64 MB whatever the
# length. Figures only; nothing here fails on them.
#
# The recordings are made once (the video is a 20 s 1080p clip encoded at the recorder's settings
# and repeated, the sound generated for the whole length) and kept in CACHE, about 45 MB a
# minute. Making the 60-minute one takes a few minutes; each run then takes about two minutes per
# side for 60 minutes. On a shared machine a shorter MINUTES is fine: compare the per-minute
# figures.
#   MINUTES (default 60), PAIRS (default 5), BUILD_DIR (default build/bench, a release build of its
#   own), CACHE (default ${XDG_CACHE_HOME:-~/.cache}/qovmark-bench), EXTRACT (default the build's
#   helper: another build's, to compare before and after), COUNT (default 1; 0 skips the
#   instruction counts, which take some minutes), PROFILE=1 (then, with perf installed, the short
#   recording's extraction is sampled once more and each thread's share of the CPU printed: on an
#   idle machine the busiest thread bounds the wall time; and the ffmpeg command too, with both
#   sides' CPU by library)
# "extract_encode.sh recording MINUTES" prints the cached recording's path, made first if missing;
# "one-command" and "two-commands" (RECORDING M4A OGG COMPLEXITY) run the two references.
set -euo pipefail
# job_command m4a|ogg RECORDING FILE COMPLEXITY: sets job to one of the two jobs as an ffmpeg
# command of its own, decoding the recording itself.
job_command() {
  local graph
  if [ "$1" = m4a ]; then
    graph="[0:a:1]pan=stereo|c0=0.70710678*c0|c1=0.70710678*c0[ms];"
    graph+="[0:a:0][ms]amix=inputs=2:normalize=0[mix]"
    job=(ffmpeg -nostdin -hide_banner -loglevel error -y -i "$2" -filter_complex "$graph"
      -map "[mix]" -c:a aac -b:a 128k -ar 48000 "$3")
  else
    graph="[0:a:0]pan=mono|c0=0.5*c0+0.5*c1[sm];[0:a:1][sm]join=inputs=2:channel_layout=stereo[up]"
    job=(ffmpeg -nostdin -hide_banner -loglevel error -y -i "$2" -filter_complex "$graph"
      -map "[up]" -c:a libopus -application audio -b:a 48k -vbr constrained -frame_duration 20
      -compression_level "$4" -f ogg "$3")
  fi
}
# two_commands RECORDING M4A OGG COMPLEXITY: both jobs side by side; run as a command of its own,
# so that /usr/bin/time measures both.
two_commands() {
  local status=0 m4a
  job_command m4a "$1" "$2" "$4"
  "${job[@]}" &
  m4a=$!
  job_command ogg "$1" "$3" "$4"
  "${job[@]}" || status=1
  wait "$m4a" || status=1
  return "$status"
}
# one_command RECORDING M4A OGG COMPLEXITY: sets job to both jobs in one ffmpeg command, the
# recording decoded once. The microphone goes into the playback mix at -3 dB on each side, as the
# program's mono-to-stereo conversion puts it.
one_command() {
  local graph="[0:a:0]asplit=2[s1][s2];[0:a:1]asplit=2[m1][m2];"
  graph+="[m1]pan=stereo|c0=0.70710678*c0|c1=0.70710678*c0[ms];"
  graph+="[s1][ms]amix=inputs=2:normalize=0[mix];[s2]pan=mono|c0=0.5*c0+0.5*c1[sm];"
  graph+="[m2][sm]join=inputs=2:channel_layout=stereo[up]"
  job=(ffmpeg -nostdin -hide_banner -loglevel error -y -i "$1"
    -filter_complex "$graph" -map "[mix]" -c:a aac -b:a 128k -ar 48000 "$2"
    -map "[up]" -c:a libopus -application audio -b:a 48k -vbr constrained -frame_duration 20
    -compression_level "$4" -f ogg "$3")
}
# The two references as commands of their own, for the benchmarks that time them from outside.
if [ "${1:-}" = two-commands ]; then
  shift
  two_commands "$@"
  exit
fi
if [ "${1:-}" = one-command ]; then
  shift
  one_command "$@"
  exec "${job[@]}"
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
minutes="${MINUTES:-60}"
pairs="${PAIRS:-5}"
build="${BUILD_DIR:-$root/build/bench}"
cache="${CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qovmark-bench}"

for tool in ffmpeg /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh" >&2; exit 1; }
done

. "$root/bench/release_build.sh"
. "$root/bench/x265_settings.sh"
release_build "$root" "$build" extract_encode upload_encode
helper="$build/bench/extract_encode"
extract="${EXTRACT:-$helper}"
read -r complexity _ < <("$build/bench/upload_encode" settings)
preset="$(writer_preset "$root")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$cache"

# recording MINUTES: the cached recording of that length, made first when missing. Written
# under a temporary name, so an interrupted run leaves nothing that looks finished.
recording() {
  local length="$1" clip="$cache/clip-1080p-$preset-v2.mp4"
  local file="$cache/meeting-${length}min-$preset-v4.mp4"
  if [ ! -s "$clip" ]; then
    echo "encoding the 1080p clip (x265 $preset, 6 Mbit/s)..." >&2
    # Moving pictures with grain, so x265 spends its bit rate as on a busy screen.
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
      -i "testsrc2=size=1920x1080:rate=30,noise=alls=16:allf=t" -t 20 \
      -c:v libx265 -preset "$preset" -b:v 6M -pix_fmt yuv420p \
      -x265-params "log-level=error:scenecut=0:keyint=30:min-keyint=30:pools=3" \
      -an "$clip.partial.mp4"
    mv "$clip.partial.mp4" "$clip"
  fi
  if [ ! -s "$file" ]; then
    echo "making the ${length} min recording..." >&2
    # The audio packets follow each other from 0 as the recorder writes them; left to itself
    # the muxer opens each audio track with a 45 ms hole, and the two sides would then encode
    # the same sound at different offsets from the recording's own AAC frames, which alone
    # changes the AAC encoder's CPU by a tenth or more.
    "$helper" speech $((length * 60)) |
      ffmpeg -hide_banner -loglevel error -y -stream_loop -1 -t $((length * 60)) -i "$clip" \
        -f s16le -ar 48000 -ac 3 -i pipe:0 \
        -filter_complex "[1:a]pan=stereo|c0=c0|c1=c1[sys];[1:a]pan=mono|c0=c2[mic]" \
        -map 0:v -map "[sys]" -map "[mic]" -c:v copy -c:a aac -b:a:0 128k -b:a:1 64k \
        -movflags frag_keyframe+empty_moov+default_base_moof -frag_duration 2000000 \
        -min_frag_duration 2000000 -avoid_negative_ts disabled \
        "$file.partial.mp4"
    mv "$file.partial.mp4" "$file"
  fi
  echo "$file"
}

# "recording MINUTES": only the cached recording's path, for the benchmarks that play it.
if [ "${1:-}" = recording ]; then
  recording "${2:-$minutes}"
  exit
fi

short=$((minutes < 5 ? 1 : 5))
long_file="$(recording "$minutes")"
short_file="$(recording "$short")"

# measure NAME COMMAND...: CPU seconds, wall seconds, peak MB and voluntary context switches of
# the command, with the load average before and after.
declare -A cpu wall mem
measure() {
  local name="$1"
  shift
  local before
  before="$(cut -d' ' -f1-3 /proc/loadavg)"
  /usr/bin/time -v -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.log" ||
    { echo "$name failed:" >&2; cat "$work/$name.log" >&2; exit 1; }
  cpu["$name"]="$(awk -F': ' '/User time/ {u = $2} /System time/ {s = $2}
    END {printf "%.2f", u + s}' "$work/$name.time")"
  wall["$name"]="$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); t = 0
    for (i = 1; i <= n; i++) t = t * 60 + p[i]; printf "%.2f", t}' "$work/$name.time")"
  mem["$name"]="$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2 / 1024}' \
    "$work/$name.time")"
  printf '%-18s %8s %8s %9s %9s   load %s -> %s\n' "$name" "${cpu[$name]}" "${wall[$name]}" \
    "${mem[$name]}" "$(awk -F': ' '/Voluntary context switches/ {print $2}' "$work/$name.time")" \
    "$before" "$(cut -d' ' -f1-3 /proc/loadavg)"
}

one_command "$long_file" "$work/f.m4a" "$work/f.ogg" "$complexity"
reference=("${job[@]}")

echo "input: ${minutes} min recording, $(stat -c %s "$long_file") bytes" \
  "($(awk -v b="$(stat -c %s "$long_file")" -v m="$minutes" 'BEGIN {printf "%.2f", b / m * 60 / 1e9}') GB an hour);" \
  "$(nproc) cores; Opus complexity $complexity"
printf '%-18s %8s %8s %9s %9s\n' run "CPU s" "wall s" "peak MB" "switches"
sides=(qovmark ffmpeg-one ffmpeg-two)
# run SIDE PAIR
run() {
  case "$1" in
    qovmark) measure "qovmark-$2" "$extract" extract "$long_file" "$work/q.m4a" "$work/q.upload.ogg" ;;
    ffmpeg-one) measure "ffmpeg-one-$2" "${reference[@]}" ;;
    ffmpeg-two) measure "ffmpeg-two-$2" "$BASH" "$0" two-commands "$long_file" "$work/f2.m4a" \
      "$work/f2.ogg" "$complexity" ;;
  esac
}
for ((i = 1; i <= pairs; i++)); do
  for ((k = 0; k < 3; k++)); do run "${sides[$(((i - 1 + k) % 3))]}" "$i"; done
done
measure qovmark-short "$extract" extract "$short_file" "$work/qs.m4a" "$work/qs.upload.ogg"
if [ "${COUNT:-1}" != 0 ]; then
  # Each command of the two counted on its own: valgrind follows no child.
  short_one=("${reference[@]}")
  for ((k = 0; k < ${#short_one[@]}; k++)); do
    case "${short_one[$k]}" in "$long_file") short_one[k]="$short_file" ;; esac
  done
  q_ins="$(instructions "$extract" extract "$short_file" "$work/qs.m4a" "$work/qs.upload.ogg")"
  one_ins="$(instructions "${short_one[@]}")"
  job_command m4a "$short_file" "$work/f2.m4a" "$complexity"
  m4a_ins="$(instructions "${job[@]}")"
  job_command ogg "$short_file" "$work/f2.ogg" "$complexity"
  two_ins="$(awk -v a="$m4a_ins" -v b="$(instructions "${job[@]}")" \
    'BEGIN {print (a ~ /^[0-9]+$/ && b ~ /^[0-9]+$/) ? a + b : "-"}')"
fi
if [ -n "${PROFILE:-}" ] && command -v perf >/dev/null; then
  perf record -q -F 499 -o "$work/perf.data" -- \
    "$extract" extract "$short_file" "$work/qs.m4a" "$work/qs.upload.ogg" >/dev/null 2>&1
  echo "CPU by thread, ${short} min recording (qov-aac: playback encoder; qov-mix: its decoding" \
    "and mix; extract_encode: upload file):"
  perf script -i "$work/perf.data" -F tid,comm 2>/dev/null |
    awk '{n[$2 " " $1]++; all++} END {for (k in n) printf "  %5.1f%%  %s\n", 100 * n[k] / all, k}' |
    sort -rn | head -8
  # The same short recording through the ffmpeg command, and both sides' CPU by library, as
  # the components are there: libavcodec the AAC decoding and encoding, libm mostly the AAC
  # encoder's, libopus the upload file's encoder, libavfilter and libswresample the mixing and
  # conversions, libc allocation and copies, the kernel reading, waking and loading.
  short_reference=()
  for arg in "${reference[@]}"; do
    case "$arg" in
      "$long_file") arg="$short_file" ;;
      "$work"/f.*) arg="$work/fs.${arg##*.}" ;;
    esac
    short_reference+=("$arg")
  done
  perf record -q -F 499 -o "$work/ref.data" -- "${short_reference[@]}" >/dev/null 2>&1
  by_library() {
    perf report -i "$1" -n --sort dso --stdio 2>/dev/null | awk '!/^#/ && NF >= 3 {print $3, $2}'
  }
  echo "CPU s by library, ${short} min recording (sampled at 499 Hz):"
  printf '  %-28s %9s %9s\n' library qovmark ffmpeg
  awk 'FNR == 1 {side++} {n[$1, side] += $2; lib[$1]; all[side] += $2}
    END {for (l in lib) printf "  %-28s %9.2f %9.2f\n", l, n[l, 1] / 499, n[l, 2] / 499
      printf "  %-28s %9.2f %9.2f\n", "(all)", all[1] / 499, all[2] / 499}' \
    <(by_library "$work/perf.data") <(by_library "$work/ref.data") | sort -k2 -rn | head -12
fi

# pairs FIGURE SIDE: SIDE's values of FIGURE, pair by pair; "best" is the better reference.
pairs_of() {
  local -n figure="$1"
  for ((i = 1; i <= pairs; i++)); do
    if [ "$2" = best ]; then
      awk -v a="${figure[ffmpeg-one-$i]}" -v b="${figure[ffmpeg-two-$i]}" 'BEGIN {printf "%s ", a < b ? a : b}'
    else
      printf '%s ' "${figure[$2-$i]}"
    fi
  done
}
# Which reference was the better, pair by pair.
better() {
  local -n figure="$1"
  for ((i = 1; i <= pairs; i++)); do
    awk -v a="${figure[ffmpeg-one-$i]}" -v b="${figure[ffmpeg-two-$i]}" 'BEGIN {printf "%s ", a < b ? "one" : "two"}'
  done
}
echo "medians of $pairs runs, per minute of input in brackets:"
for side in "${sides[@]}"; do
  c="$(pairs_of cpu "$side" | median)" w="$(pairs_of wall "$side" | median)"
  awk -v s="$side" -v c="$c" -v w="$w" -v m="$minutes" -v p="$(pairs_of mem "$side" | median)" \
    'BEGIN {printf "  %-11s CPU %.2f s (%.3f), wall %.2f s (%.3f), peak %.1f MB\n", s, c, c / m, w, w / m, p}'
done
echo "the better reference, pair by pair: CPU $(better cpu), wall $(better wall)"
pair_ratio "CPU qovmark/reference" "<= 1.0" "$(pairs_of cpu qovmark)" "$(pairs_of cpu best)"
pair_ratio "wall qovmark/reference" "<= 1.0" "$(pairs_of wall qovmark)" "$(pairs_of wall best)"
qm="$(pairs_of mem qovmark | median)" fm="$(pairs_of mem best | median)"
if [ -n "${q_ins:-}" ]; then
  # "-" where valgrind cannot run a side (Debian's ffmpeg, see bench/release_build.sh).
  awk -v q="$q_ins" -v o="$one_ins" -v t="$two_ins" -v short="$short" 'BEGIN {
    b = (o ~ /^[0-9]+$/) ? o : ""
    if (t ~ /^[0-9]+$/ && (b == "" || t + 0 < b + 0)) b = t
    printf "instructions on the %d min recording: qovmark %s, one command %s, two commands %s; qovmark/reference %s (target <= 1.0)\n", short, q, o, t, (b != "" && q ~ /^[0-9]+$/) ? sprintf("%.3f", q / b) : "-" }'
fi
awk -v q="$qm" -v r="$fm" -v s="${mem[qovmark-short]}" -v short="$short" \
  'BEGIN {printf "peak memory: %.1f MB (%.1f MB at %d min; target < 64 at both); ratio to the reference %.3f\n", q, s, short, q / r}'
size() { stat -c %s "$1"; }
awk -v a="$(size "$work/q.m4a")" -v b="$(size "$work/f.m4a")" -v c="$(size "$work/q.upload.ogg")" \
  -v d="$(size "$work/f.ogg")" \
  'BEGIN {printf "size ratios qovmark/ffmpeg: M4A %.3f, Ogg %.3f\n", a / b, c / d}'
