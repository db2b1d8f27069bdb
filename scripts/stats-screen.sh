#!/usr/bin/env bash
# Makes the README's picture of the stats screen: a fresh demo BBS (tqnode
# init), its sample caller with the status bar off, one headless run of the
# real door on the virtual clock, and the screen it leaves rendered as
# docs/stats-screen.txt, .html and .png (scripts/render-screen.py).
#
#   scripts/stats-screen.sh [BUILD_DIR]
set -euo pipefail

build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
for program in "$build/tqstats" "$build/tqnode"; do
  [ -x "$program" ] || { echo "stats-screen: $program is missing; build first" >&2; exit 1; }
done

# The PNG's 8 x 16 font comes with Debian's console fonts.
"$here/scripts/install-deps.sh" console-setup-linux

drive=$(mktemp -d)
trap 'rm -rf "$drive"' EXIT
"$build/tqnode" init "$drive/BBS" --node 1 --drive-c "$drive" >"$drive/init.log"
system=$(sed -n 's/^SYSTEM=//p' "$drive/init.log")
stats_dir=$(sed -n 's/^STATS_DIR=//p' "$drive/init.log")
# The caller's own view: no sysop status bar over the top two rows.
"$build/tqnode" set "$drive/BBS/TQDOOR.1" statusBarOn=no >/dev/null

env -u HOSTPC_COM1 SYSTEM="$system" HOSTPC_DRIVE_C="$drive" HOSTPC_SCREEN=none HOSTPC_CLOCK=virtual \
  HOSTPC_SCREEN_DUMP="$drive/screen" "$build/tqstats" 1 "$stats_dir" 2>/dev/null

python3 "$here/scripts/render-screen.py" "$drive/screen" --title "tqstats: the stats screen" \
  --text "$here/docs/stats-screen.txt" --html "$here/docs/stats-screen.html" --png "$here/docs/stats-screen.png"
echo "docs/stats-screen.txt, .html and .png written"
