#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# any is missing, and any further packages named as arguments; then the web
# page's terminal component from the npm registry (web/package-lock.json).
# Runs as root (CI) or through sudo.
set -euo pipefail
packages=(g++ g++-multilib binutils cmake make pkg-config python3 libgtest-dev libgmock-dev googletest
          libncurses-dev ncurses-term libtelnet-dev libvterm-dev libsqlite3-dev libsodium-dev dosbox tmux groff-base
          libboost-dev fonts-dejavu-core inetutils-telnet chromium chromium-driver python3-selenium
          python3-wsproto socat libssh-dev libssl-dev openssh-client openssl fail2ban "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v npm >/dev/null || missing+=(npm)
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # fail2ban is here for the tests' fail2ban-regex: a service it starts on
  # its own (Debian's sshd jail) is no business of this project's, so one
  # installed now is left off.
  if [[ " ${missing[*]} " == *" fail2ban "* ]] && command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
    "${sudo_cmd[@]}" systemctl disable --now fail2ban >/dev/null 2>&1 || true
    echo "fail2ban's service is left off (systemctl enable --now fail2ban to use it)"
  fi
fi
# The page's npm packages, again whenever the lock file changes.
web="$(cd "$(dirname "$0")/.." && pwd)/web"
if ! cmp -s "$web/package-lock.json" "$web/node_modules/.tq-installed-lock"; then
  echo "installing the web page's packages (npm ci in web/)"
  npm ci --prefix "$web" --no-audit --no-fund --ignore-scripts --loglevel=error
  cp "$web/package-lock.json" "$web/node_modules/.tq-installed-lock"
fi
