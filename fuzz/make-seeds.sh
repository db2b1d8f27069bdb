#!/usr/bin/env bash
# Writes the seed records of the record targets with tqnode: the demo board
# of `tqnode init` (directories in C:\BBS, as the targets' drive C holds them)
# and a few variations of it. The seeds are committed; run this again only
# when the records' layout changes.
#   fuzz/make-seeds.sh [BUILD_DIR]    (default: build, which holds tqnode)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tqnode=$(cd "${1:-$here/../build}" && pwd)/tqnode
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$tqnode" init "$work/BBS" --drive-c "$work" >/dev/null
config=$work/BBS/CONFIG.1
drop=$work/BBS/TQDOOR.1

# seed NAME TARGET... : the record as it stands now goes to each target's corpus.
seed() {
  local from=$1 name=$2
  shift 2
  for target in "$@"; do
    mkdir -p "$here/corpus/$target"
    cp "$from" "$here/corpus/$target/$name"
  done
}

edit() {
  local file=$1
  shift
  cp "$file" "$work/edited"
  "$tqnode" set "$work/edited" "$@"
}

seed "$drop" drop-demo drop_file records_show
edit "$drop" localMode=0 baudRate=2400 statusBarOn=0 graphics=ASC captureOn=1
seed "$work/edited" drop-remote-plain-capture drop_file records_show
edit "$drop" localMode=0 sysopAvailable=0 securityLevel=80 ratioType=4 \
  'userLocation=@X1ERed@X04 Hill' 'sentBy=@CLS@ see @home@X4E now' uploadBytes=1e300 downloadCount=-5
seed "$work/edited" drop-remote-codes drop_file records_show

seed "$config" config-demo node_config stats_config records_show
edit "$config" irqOverride=4 'vectorText=$0C' 'baseAddressText=$3F8' localNoColour=1 statusFg=0 statusBg=7
seed "$work/edited" config-overrides node_config records_show
# The port's IRQ is not the UART's: the door must end such a session soon.
edit "$config" irqOverride=3
seed "$work/edited" config-irq-not-the-uarts node_config
# The capture directory is not there: capture switches itself off, and the
# drop file comes back saying so.
edit "$config" 'captureDir=C:\NOCAP'
seed "$work/edited" config-capture-dir-missing node_config
edit "$config" rankLevels=50,50,0,255,1
seed "$work/edited" config-rank-first stats_config
edit "$config" rankLevels=1,2,3,4,50
seed "$work/edited" config-rank-last stats_config
