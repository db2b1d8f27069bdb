#!/usr/bin/env bash
# The sysop's side of a Linux BBS: a demo BBS in ./demo-bbs served by
# tqnode serve on a free port of 127.0.0.1, and tmux with two panes of
# 80 x 25 side by side (or two windows, on a terminal narrower than 161
# columns): a caller on telnet, and the sysop's console of node 1, which
# attaches as soon as the caller's door runs. Inside a tmux of the sysop's
# own, the demo is a window of that tmux, not a tmux in a tmux.
#
#   scripts/demo-bbs.sh [BUILD_DIR]     (make demo-bbs passes its build directory)
set -euo pipefail

build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
tqstats=$(realpath "$build/tqstats")
tqnode=$(realpath "$build/tqnode")
[ -t 0 ] && [ -t 1 ] || { echo "demo-bbs: wants a terminal" >&2; exit 1; }
command -v telnet >/dev/null || "$here/scripts/install-deps.sh" inetutils-telnet
cols=$(tput cols 2>/dev/null || echo 80)
rows=$(tput lines 2>/dev/null || echo 25)
if [ "$cols" -lt 80 ] || [ "$rows" -lt 26 ]; then
  echo "demo-bbs: this terminal is $cols x $rows; the demo wants 80 x 26 at least" >&2
  echo "(25 rows for the BBS's screen and one for tmux's status line)" >&2
  exit 1
fi

echo "demo-bbs: making the demo BBS and starting tqnode serve..."
drive=$PWD/demo-bbs
rm -rf "$drive"
mkdir -p "$drive"
bbs=$drive/BBS
"$tqnode" init "$bbs" --drive-c "$drive" >"$drive/init.log"
# The caller: Ada, password demo1234. The door waits for a key only at a
# pause mark (Ctrl-A) in a text: one in her location holds the door at its
# pause prompt, so the sysop has time to try the keys.
printf 'demo1234\n' | "$tqnode" user --bbs "$bbs" add "Ada Lindqvist" "userLocation=Bergen, Norway"$'\x01' \
  securityLevel=80 >/dev/null
# The BBS's goodbye, after the door.
printf '%s\n' '@X0BThank you for calling the tqstats demo BBS. @X0ECall again soon!@X07' >"$bbs/goodbye.txt"

# The log exists before the server starts: the loop below reads it at once.
: >"$drive/serve.log"
HOSTPC_DRIVE_C=$drive "$tqnode" serve --listen 127.0.0.1:0 --bbs "$bbs" --door "$tqstats" \
  >"$drive/serve.log" 2>"$drive/serve-errors.log" &
server=$!

# Inside the sysop's tmux the demo's windows go there; otherwise a tmux
# server of the demo's own.
if [ -n "${TMUX:-}" ]; then
  inside=yes
  tm() { tmux "$@"; }
else
  inside=
  socket=tqdemo-$$
  tm() { tmux -L "$socket" -f /dev/null "$@"; }
fi
windows=()

# The server stops first, so the callers still on are told and hung up by
# it; only then do the caller's and the console's panes go.
# A console still saying goodbye to the ended door is let finish first:
# closing its terminal in the middle of its exit would send it SIGHUP and
# SIGCONT there.
cleanup() {
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  local _ pid busy window
  for _ in $(seq 50); do
    busy=
    for window in "${windows[@]}"; do
      for pid in $(tm list-panes -t "$window" -F '#{pane_pid}' 2>/dev/null); do
        ps -o args= --ppid "$pid" | grep -q "tqnode console" && busy=1
      done
    done
    [ -n "$busy" ] || break
    sleep 0.1
  done
  if [ -n "$inside" ]; then
    for window in "${windows[@]}"; do tm kill-window -t "$window" 2>/dev/null || true; done
  else
    tm kill-server 2>/dev/null || true
  fi
}
trap cleanup EXIT
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$drive/serve.log")
  [ -n "$port" ] && break
  kill -0 "$server" 2>/dev/null || { cat "$drive/serve-errors.log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "demo-bbs: tqnode serve did not start" >&2; exit 1; }

side_by_side=
[ "$cols" -ge 161 ] && side_by_side=yes
if [ -n "$side_by_side" ]; then
  move="Ctrl-b o moves between the caller (left) and the sysop's console (right)."
else
  move="Ctrl-b n moves between the caller's window and the sysop's console."
fi
if [ -n "$inside" ]; then
  leave="Ctrl-b & closes the demo's window and ends the demo."
else
  leave="Ctrl-b d leaves the demo."
fi
# The guide, in lines of at most 80 columns.
cat <<GUIDE
tqnode serve answers on 127.0.0.1:$port; the demo BBS is in
  $bbs
tmux shows a caller (telnet) and the sysop's console of node 1, 80 x 25 each.

The caller: type  Ada Lindqvist  at Name: and  demo1234  at Password: (or
Enter alone: the guest). The server greets her, and waits for a key so she
can read it; then her door runs. A call pauses only at a pause mark: the demo
put one in Ada's location, so her door stops at its pause prompt and the
sysop's console attaches. Space in the caller's pane lets the door go on.

The sysop's console (the status bar at its top): F10 the bar, Alt-C available
for chat, Alt-S Alt-F Alt-A Alt-Q flags, PgUp PgDn time, Shift-F1 a macro,
F1 chat with the caller (ESC, F1 or EXIT ends it), Ctrl-] detaches.

$move
$leave
tqnode serve then stops and tells its callers.
GUIDE
read -r -p "Press Enter to start. " _

console="until $(printf %q "$tqnode") nodes --bbs $(printf %q "$bbs") | grep -q '^1 .*Linux'; do sleep 0.3; done; \
$(printf %q "$tqnode") console --bbs $(printf %q "$bbs") 1; echo; echo $(printf %q "The console has ended. $leave"); \
sleep 86400"
caller="telnet 127.0.0.1 $port; echo; echo $(printf %q "The call has ended. $leave"); sleep 86400"
width=80
[ -n "$side_by_side" ] && width=161
# A window of a size of its own (resize-window makes it so): 25 rows of BBS,
# whatever the terminal has beyond them.
if [ -n "$inside" ]; then
  caller_window=$(tm new-window -d -P -F '#{window_id}' -n tqdemo "$caller")
else
  tm new-session -d -s tqdemo -n caller -x "$width" -y 25 "$caller"
  caller_window=$(tm display-message -p -t tqdemo:caller '#{window_id}')
  other="Ctrl-b o: other pane"
  [ -n "$side_by_side" ] || other="Ctrl-b n: caller/sysop"
  tm set-option -t tqdemo status-left-length 20 \; set-option -t tqdemo status-left "[tqstats demo] " \; \
    set-option -t tqdemo status-right "$other  Ctrl-b d: leave "
fi
windows+=("$caller_window")
tm resize-window -t "$caller_window" -x "$width" -y 25
if [ -n "$side_by_side" ]; then
  tm split-window -h -d -t "$caller_window" -l 80 "$console"
else
  sysop_window=$(tm new-window -d -P -F '#{window_id}' -n sysop "$console")
  windows+=("$sysop_window")
  tm resize-window -t "$sysop_window" -x 80 -y 25
fi
tm select-window -t "$caller_window" \; select-pane -t "$caller_window.0"
if [ -n "$inside" ]; then
  # The demo lasts as long as its caller's window.
  while tm list-windows -a -F '#{window_id}' 2>/dev/null | grep -qx "$caller_window"; do sleep 0.5; done
else
  tm attach -t tqdemo
fi
echo "The demo BBS is in $bbs (sessions.log, logs/node1.log)."
