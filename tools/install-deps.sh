#!/usr/bin/env bash
# install-deps.sh [SET...]: installs the Debian packages that tools/deps.txt
# lists under the sets named (default: build) and that are missing.
# As root it uses apt-get, otherwise sudo when it is available; failing both it
# prints the exact command to run and stops with status 1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 0 ] && set -- build
wanted=()
for set in "$@"; do
  if ! list=$(awk -v want="[$set]" '
      /^[[:space:]]*(#|$)/ { next }
      /^\[/ { in_set = ($1 == want); found = found || in_set; next }
      in_set { print $1 }
      END { exit !found }' "$here/deps.txt"); then
    echo "install-deps.sh: no set [$set] in $here/deps.txt" >&2
    exit 64
  fi
  mapfile -t pkgs <<<"$list"
  wanted+=("${pkgs[@]}")
done
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  apt=(sudo env DEBIAN_FRONTEND=noninteractive apt-get)
else
  echo "Cannot install packages without root or sudo. Please run:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
