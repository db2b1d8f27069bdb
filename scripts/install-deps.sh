#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# any is missing, and any further packages named as arguments. Runs as root
# (CI) or through sudo.
set -euo pipefail
packages=(g++ g++-multilib binutils cmake make pkg-config python3 libgtest-dev libgmock-dev googletest
          libncurses-dev ncurses-term libtelnet-dev libvterm-dev libsqlite3-dev libsodium-dev dosbox tmux groff-base "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
