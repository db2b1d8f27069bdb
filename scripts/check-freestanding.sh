#!/usr/bin/env bash
# Compiles every source file of the portable core as the real-mode DOS build
# does: 16-bit code for a 386, freestanding, no exceptions, no RTTI.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
count=0
for src in common/*.cpp kit/lifecycle/*.cpp kit/output/*.cpp kit/control/*.cpp serial/*.cpp door/*.cpp; do
  [ -e "$src" ] || continue
  count=$((count + 1))
  if ! g++ -std=c++20 -m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti \
         -fno-asynchronous-unwind-tables -Wall -Wextra \
         -Os -I. -c "$src" -o "$out/$(echo "$src" | tr / _).o"; then
    echo "FAILED: $src"
    status=1
  fi
done
echo "compiled $count core source files for real mode"
[ "$count" -gt 0 ] || { echo "no core sources found"; exit 1; }
exit $status
