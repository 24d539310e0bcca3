#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, then the npm packages of each
# folder with a lockfile; does nothing when all are present.
set -euo pipefail

# One list per folder in scripts/packages/, so each part of the tree names what it needs.
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
read -r -a packages <<<"$(cat "$here"/packages/*.txt | sed 's/#.*//' | tr '\n' ' ')"

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Each folder holding a package-lock.json gets exactly its locked packages, again whenever the
# lockfile is newer than its node_modules. Node and npm come from outside Debian's lists.
while IFS= read -r -d '' lock; do
  dir="$(dirname "$lock")"
  if [ ! -d "$dir/node_modules" ] || [ "$lock" -nt "$dir/node_modules" ]; then
    if ! command -v npm >/dev/null; then
      echo "npm is needed for ${dir#"$root"/} but is not installed (Node 20 with npm)" >&2
      exit 1
    fi
    echo "npm ci in ${dir#"$root"/}"
    (cd "$dir" && npm ci --no-audit --no-fund)
  fi
done < <(find "$root" \( -path "$root/build*" -o -path "$root/.git" -o -name node_modules \) -prune \
  -o -name package-lock.json -type f -print0)
