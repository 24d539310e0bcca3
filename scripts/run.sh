#!/usr/bin/env bash
# Installs what is missing, builds a release build and starts Qovmark in the user's graphical
# session. Options after the script name go to CMake, for example:
#   scripts/run.sh -DQOV_GOOGLE_CLIENT_ID=... -DQOV_GOOGLE_CLIENT_SECRET=... \
#     -DQOV_ORGANISATION_DOMAIN=example.com -DQOV_TRANSCRIPTION_SERVICE=https://...
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Qovmark needs a graphical session: no DISPLAY or WAYLAND_DISPLAY is set" >&2
  exit 1
fi

scripts/setup.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOV_SANITIZE=OFF \
  -DQOV_BUILD_TESTS=OFF -DCMAKE_UNITY_BUILD=ON "$@"
cmake --build "$build" --target qovmark --parallel "${QOV_JOBS:-4}"
exec "$build/app/qovmark"
