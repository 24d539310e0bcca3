#!/usr/bin/env bash
# Starts a private desktop (Xvfb, window manager, D-Bus with the accessibility bus, PulseAudio)
# with Chromium showing a Meet page of about 5,000 accessibility nodes served on 127.0.0.1, takes
# SNAPSHOTS (default 120, one a second) full detection snapshots, and prints the median and 99th
# percentile snapshot time, the CPU of polling once a second and the whole reads of the browser's
# tree, beside libatspi's walk of the same tree. PAGE=live (default) changes as a call's page does
# (speaking indicators about ten times a second, a clock, a participant joining and leaving every
# 20 s); PAGE=still never changes. Then the same accessibility messages through libdbus (this
# program's) and GDBus. About four minutes a run, plus the build the first time.
# Targets: median under 50 ms, 99th percentile within the probes' budget, under 1% of one core,
# at most one whole tree read a minute. Figures only; nothing here fails on them.
#   BUILD_DIR (default build/bench, a release build of its own)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
. "$root/bench/release_build.sh"
release_build "$root" "$build" detection_snapshot
echo "load average before: $(cat /proc/loadavg)"
"$build/bench/detection_snapshot" "${SNAPSHOTS:-120}" "${PAGE:-live}"
echo "load average after: $(cat /proc/loadavg)"
