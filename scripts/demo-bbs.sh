#!/usr/bin/env bash
# The sysop's side of a Linux BBS: a demo BBS in ./demo-bbs served by
# tqnode serve on a free port of 127.0.0.1, and tmux with two panes (or two
# windows, on a small terminal): a caller on telnet, and the sysop's console
# of node 1, which attaches as soon as the caller's door runs.
#
#   scripts/demo-bbs.sh [BUILD_DIR]     (make demo-bbs passes its build directory)
set -euo pipefail

build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
tqstats=$(realpath "$build/tqstats")
tqnode=$(realpath "$build/tqnode")
[ -t 0 ] && [ -t 1 ] || { echo "demo-bbs: wants a terminal" >&2; exit 1; }
command -v telnet >/dev/null || "$here/scripts/install-deps.sh" inetutils-telnet

echo "demo-bbs: making the demo BBS and starting tqnode serve..."
drive=$PWD/demo-bbs
rm -rf "$drive"
mkdir -p "$drive"
bbs=$drive/BBS
"$tqnode" init "$bbs" --drive-c "$drive" >"$drive/init.log"
# The caller: Ada, password demo1234; a pause mark in her location holds the door
# at its pause prompt, so the sysop has time to try the keys.
printf 'demo1234\n' | "$tqnode" user --bbs "$bbs" add "Ada Lindqvist" "userLocation=Bergen, Norway"$'\x01' \
  securityLevel=80 >/dev/null

# The log exists before the server starts: the loop below reads it at once.
: >"$drive/serve.log"
HOSTPC_DRIVE_C=$drive "$tqnode" serve --listen 127.0.0.1:0 --bbs "$bbs" --door "$tqstats" \
  >"$drive/serve.log" 2>"$drive/serve-errors.log" &
server=$!
socket=tqdemo-$$
# The server stops first, so the callers still on are told and hung up by
# it; only then do the caller's and the console's panes go.
# A console still saying goodbye to the ended door is let finish first:
# closing its terminal in the middle of its exit would send it SIGHUP and
# SIGCONT there.
cleanup() {
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  local _ pid busy
  for _ in $(seq 50); do
    busy=
    for pid in $(tmux -L "$socket" list-panes -a -F '#{pane_pid}' 2>/dev/null); do
      ps -o args= --ppid "$pid" | grep -q "tqnode console" && busy=1
    done
    [ -n "$busy" ] || break
    sleep 0.1
  done
  tmux -L "$socket" kill-server 2>/dev/null || true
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

cat <<GUIDE
tqnode serve answers on 127.0.0.1:$port with the demo BBS in $bbs.
tmux shows the caller (telnet) and the sysop's console of node 1 (tqnode console).

In the caller's pane: log in as  Ada Lindqvist  with password  demo1234  (or Enter
alone: the guest). Her door stops at its pause prompt, and the console attaches.
In the console (the status bar at its top): F10 bar, Alt-C available for chat,
Alt-S Alt-F Alt-A Alt-Q flags, PgUp PgDn time, Shift-F1 a macro, F1 chat with the
caller (ESC, F1 or EXIT ends it), Ctrl-] detaches the console, the door goes on.
In the caller's pane Space lets the door go on to its end.

tmux: Ctrl-b o (or Ctrl-b n) moves between the caller and the console,
Ctrl-b d leaves the demo; tqnode serve then stops and tells its callers.
GUIDE
read -r -p "Press Enter to start. " _

# A tmux server of the demo's own: also from inside another tmux.
unset TMUX
cols=$(tput cols 2>/dev/null || echo 80)
rows=$(tput lines 2>/dev/null || echo 25)
console="until '$tqnode' nodes --bbs '$bbs' | grep -q '^1 .*Linux\$'; do sleep 0.3; done; \
'$tqnode' console --bbs '$bbs' 1; echo; echo 'The console has ended; Ctrl-b d leaves the demo.'; sleep 86400"
caller="telnet 127.0.0.1 $port; echo; echo 'The call has ended; Ctrl-b d leaves the demo.'; sleep 86400"
tmux -L "$socket" -f /dev/null new-session -d -s demo -n caller -x "$cols" -y "$rows" "$caller"
tmux -L "$socket" set-option -g status-left-length 20 \; set-option -g status-left "[tqstats demo] " \; set-option -g status-right "Ctrl-b o: other pane  Ctrl-b d: leave "
if [ "$cols" -ge 161 ]; then
  tmux -L "$socket" split-window -h -t demo -l 80 "$console"
elif [ "$rows" -ge 53 ]; then
  tmux -L "$socket" split-window -v -t demo -l 26 "$console"
else
  tmux -L "$socket" new-window -t demo -n sysop "$console"
  tmux -L "$socket" set-option -g status-right "Ctrl-b n: caller/sysop  Ctrl-b d: leave "
  tmux -L "$socket" select-window -t demo:caller
fi
tmux -L "$socket" select-pane -t demo:caller.0
tmux -L "$socket" attach -t demo
echo "The demo BBS is in $bbs (sessions.log, logs/node1.log)."
