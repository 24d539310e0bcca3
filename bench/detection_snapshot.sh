#!/usr/bin/env bash
# Starts a private desktop (Xvfb, window manager, D-Bus with the accessibility bus, PulseAudio)
# with Chromium showing a Meet page of about 5,000 accessibility nodes served on 127.0.0.1, takes
# SNAPSHOTS (default 60, one a second) full detection snapshots, and prints the median and 99th percentile
# snapshot time and the CPU of polling once a second, beside libatspi's walk of the same tree.
# Targets: median under 50 ms, 99th percentile within the probes' budget, under 1% of one core.
# Figures only; nothing here fails on them.
#   BUILD_DIR (default build/bench, a release build of its own)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
. "$root/bench/release_build.sh"
release_build "$root" "$build" detection_snapshot
"$build/bench/detection_snapshot" "${SNAPSHOTS:-60}"
