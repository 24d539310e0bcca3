#!/usr/bin/env bash
# Makes the media the player's tests serve into the folder named: a minute of tone as the mixed
# audio copy, and a small test picture with its own tone as the screen video, made here so that
# nothing binary lives in the tree. Longer than any test needs, so that a slow machine never sees
# playback end mid-test. The build makes them once; made in the tests' first hook, they took most
# of its minute on a loaded machine.
set -euo pipefail
out=${1:?usage: media.sh FOLDER}
mkdir -p "$out"
ffmpeg() { command ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
tone() { echo "sine=frequency=$1:duration=$2"; }
aac=(-c:a aac -b:a 32k)
ffmpeg -f lavfi -i "$(tone 440 60)" "${aac[@]}" "$out/audio.m4a"
ffmpeg -f lavfi -i testsrc=size=160x90:rate=10:duration=60 -f lavfi -i "$(tone 220 60)" \
  -c:v libx264 -pix_fmt yuv420p "${aac[@]}" -movflags +faststart "$out/video.mp4"
# Files that know less than the catalogue: a short one, and one in fragments whose header gives
# no length, as a recording cut off by a crash is left.
ffmpeg -f lavfi -i "$(tone 440 5)" "${aac[@]}" "$out/short.m4a"
# A recording that kept its sound and none of its pictures.
ffmpeg -f lavfi -i "$(tone 220 60)" "${aac[@]}" "$out/sound.mp4"
ffmpeg -f lavfi -i "$(tone 440 20)" "${aac[@]}" \
  -movflags frag_keyframe+empty_moov+default_base_moof -frag_duration 1000000 "$out/fragmented.m4a"
