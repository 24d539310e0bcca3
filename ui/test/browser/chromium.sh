#!/usr/bin/env bash
# Starts chromium for the browser tests without the address bar's suggestion popups: headless, a
# browser context is a window, and each window loads two of them in renderers of their own, which
# took more processor time than the pages under test. Chromium keeps only the last of several
# --disable-features, so these join the list Playwright passes rather than follow it.
set -euo pipefail
off=WebUIOmniboxPopup,WebUIOmniboxAimPopup
args=()
joined=0
for arg in "$@"; do
  if [[ $arg == --disable-features=* ]]; then
    arg="$arg,$off"
    joined=1
  fi
  args+=("$arg")
done
if [ "$joined" = 0 ]; then args+=("--disable-features=$off"); fi
exec "${QOV_CHROMIUM:-/usr/bin/chromium}" "${args[@]}"
