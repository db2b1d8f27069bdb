#!/usr/bin/env bash
# Runs the stats door for a local caller in this terminal: a fresh demo BBS
# in ./demo-bbs (drive C: of the virtual PC), node 1, the sample caller that
# `tqnode init` writes. Afterwards the door's last screen stays visible and a
# short summary tells what the door changed in the drop file.
#
#   scripts/demo.sh [BUILD_DIR]     (make demo passes its build directory)
set -euo pipefail

build=${1:-build}
tqstats="$build/tqstats"
tqnode="$build/tqnode"
for program in "$tqstats" "$tqnode"; do
  [ -x "$program" ] || { echo "demo: $program is missing; build first (make build)" >&2; exit 1; }
done

drive=$PWD/demo-bbs
rm -rf "$drive"
mkdir -p "$drive"
# The BBS directory C:\BBS holds CONFIG.1 and TQDOOR.1; the stats door reads
# its copy of the configuration from the same directory.
"$tqnode" init "$drive/BBS" --node 1 --drive-c "$drive" >"$drive/init.log"
system=$(sed -n 's/^SYSTEM=//p' "$drive/init.log")
stats_dir=$(sed -n 's/^STATS_DIR=//p' "$drive/init.log")
drop="$drive/BBS/TQDOOR.1"

if [ -t 1 ]; then
  # The sysop's side: a pause mark in the caller's location makes the door
  # wait at the pause prompt, and the caller has paged the sysop.
  "$tqnode" set "$drop" "userLocation=Bergen, Norway"$'\x01' pagedSysop=yes >/dev/null
  cat <<'GUIDE'
The door runs for the demo BBS's sample caller in this terminal, as on the BBS's
own PC: you are the sysop at its console. A pause mark in the caller's location
stops the door at "(Pause)...Space to Resume:"; while it waits, try

  F10          hide and show the sysop's status bar (the top two rows)
  Alt-C        sysop available for chat on/off: the C of Flags:[AsCqf-]
  Alt-S Alt-F  the flags S and F;  Alt-A ANSI;  Alt-Q the capture file
  PgUp  PgDn   five minutes more or less (Left: in the status bar)
  Shift-F1     send macro 1 (Shift-F1..F10 and Ctrl-F1..F10: macros 1 to 20)
  F1           chat: the caller has paged you (the name blinks). Type, then end
               the chat with ESC, with F1, or with EXIT on a line of its own
  Space        go on: the stats screen's banner plays and the door ends
  Alt-H        end the door at once

Afterwards a summary tells what went back to the BBS in the drop file.
(On a Linux BBS the sysop has the same console for every node: make demo-bbs.)
GUIDE
  read -r -p "Press Enter to start the door. " _
fi
"$tqnode" show "$drop" --json >"$drive/before.json"

if [ -t 1 ]; then
  screen=tty
  rows=$(tput lines 2>/dev/null || echo 25)
  cols=$(tput cols 2>/dev/null || echo 80)
  if [ "$rows" -lt 25 ] || [ "$cols" -lt 80 ]; then
    echo "demo: the door draws an 80 x 25 screen; this terminal is $cols x $rows" >&2
  fi
else
  screen=none
fi

status=0
SYSTEM="$system" HOSTPC_DRIVE_C="$drive" HOSTPC_SCREEN=$screen \
  "$tqstats" 1 "$stats_dir" || status=$?

"$tqnode" show "$drop" --json >"$drive/after.json"
echo
echo "tqstats ended with exit code $status."
python3 - "$drive/before.json" "$drive/after.json" <<'PY'
import json
import sys

before, after = (json.load(open(p)) for p in sys.argv[1:3])
changed = [k for k in after if k != "booleanBytes" and before.get(k) != after.get(k)]
if not changed:
    print("The drop file TQDOOR.1 came back unchanged.")
else:
    print("What the door changed in the drop file TQDOOR.1:")
    for k in changed:
        print("  %-16s %s -> %s" % (k, json.dumps(before.get(k)), json.dumps(after.get(k))))
unchanged = sum(1 for k in after if k not in changed and k != "booleanBytes")
print("%d other fields came back as the BBS wrote them." % unchanged)
PY
echo "The demo BBS is in $drive (tqnode show $drop)."
exit $status
