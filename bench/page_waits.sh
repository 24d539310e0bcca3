#!/usr/bin/env bash
# The meeting page's waits in the program's own engine (WebKitGTK, on a private X server, as the
# page tests drive it; ui/bench/page_waits.ts): a seek in the player to the frame shown, on a
# MINUTES-long recording (default 60: bench/extract_encode.sh's, 1080p HEVC in fragments as the
# recorder writes it) finished with its whole index as the recorder finishes its file, and on the
# same in fragments, as recordings were before; the system audio track copied as the playback
# copy; served by byte ranges. The same seeks on a recording of what a meeting shows (bench/
# screen_record.sh's content: a still page, a video tile, the pointer, a clock), MEETING_MINUTES
# long (default 3), made by the recorder on a private desktop as it runs. And a keystroke in a
# transcript line's editor to the next painted frame, in a 60-minute transcript and, as the
# reference, in a one-line one.
# Targets: seek to frame shown under 300 ms, keystroke to paint under 16 ms. Figures only.
#   MINUTES (default 60), MEETING_MINUTES (default 3; 0 for none), SEEKS (default 30), KEYS
#   (default 40), SHOTS (a folder for a picture of the window after the seeks), BUILD_DIR (default
#   build/bench, a release build of its own)
# GST_* and WEBKIT_* settings reach the engine, for its media log: GST_DEBUG_NO_COLOR=1
# GST_DEBUG_FILE=/tmp/gst-%p.log GST_DEBUG="webkit*:5,qtdemux:4,videodecoder:4" shows, per seek,
# the range request, the first data from the network process and the decoder's first frame.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
minutes="${MINUTES:-60}"
build="${BUILD_DIR:-$root/build/bench}"
meeting_minutes="${MEETING_MINUTES:-3}"
# parec holds the private desktop's sinks at a short latency while the meeting is recorded.
for tool in ffmpeg Xvfb npm parec; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh" >&2; exit 1; }
done
. "$root/bench/release_build.sh"

# "page_waits.sh meeting FILE MINUTES", on the private desktop: the meeting content recorded.
if [ "${1:-}" = meeting ]; then
  recording_desktop "$build/bench/screen_record"
  mkdir -p "$work/out"
  "$build/bench/screen_record" record "$DISPLAY" "$PULSE_SERVER" $(($3 * 60)) "$work/out" \
    >"$work/record.txt"
  read -r _ _ _ _ _ _ _ state file <"$work/record.txt"
  [ "$state" = complete ] || { echo "the meeting's recording is $state" >&2; exit 1; }
  mv "$file" "$2"
  exit
fi

release_build "$root" "$build" qov_ui qov_webkit_view recording_write screen_record \
  private_desktop

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
recording="$("$BASH" "$root/bench/extract_encode.sh" recording "$minutes")"
mkdir -p "$work/media"
ln -s "$recording" "$work/media/fragments.mp4"
cp "$recording" "$work/media/recording.mp4"
echo "finishing the copy: $("$build/bench/recording_write" index "$work/media/recording.mp4")"
ffmpeg -nostdin -v error -i "$recording" -map 0:a:0 -c copy "$work/media/playback.m4a"
if [ "$meeting_minutes" -gt 0 ]; then
  echo "recording ${meeting_minutes} min of the meeting content..."
  "$build/bench/private_desktop" --screen 1920x1080 --sound two-tones -- \
    "$BASH" "$0" meeting "$work/media/meeting.mp4" "$meeting_minutes"
  ffmpeg -nostdin -v error -i "$work/media/meeting.mp4" -map 0:a:0 -c copy \
    "$work/media/meeting.m4a"
fi

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
(cd "$root/ui" && QOV_WEBKIT_VIEW="$(find "$build" -name qov_webkit_view -type f | head -1)" \
  QOV_UI_OUT="$build/ui/dist" PAGE_MEDIA="$work/media" PAGE_MEDIA_SECONDS=$((minutes * 60)) \
  PAGE_MEETING_SECONDS=$((meeting_minutes * 60)) \
  SEEKS="${SEEKS:-30}" KEYS="${KEYS:-40}" SHOTS="${SHOTS:-}" \
  npx vitest run --config bench/vitest.config.ts bench/page_waits.ts 2>&1) |
  grep -E '^(WebKitGTK|seek|keystroke|ratio)|Error|FAIL' || true
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
