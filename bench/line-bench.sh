#!/usr/bin/env bash
# Line utilisation of the virtual PC's UART under the serial driver (paced),
# and the cost of a whole remote stats session at 115200 baud. Prints figures;
# asserts nothing. Usage: bench/line-bench.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target tq_core hostpc tqstats >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -std=c++20 -O2 -I"$root" "$root/bench/line_bench.cpp" -o "$out/line_bench" \
    "$build/libtq_core.a" "$build/libhostpc.a" -ltelnet -lncurses -ltinfo -lutil -lpthread
echo "== transmitter utilisation while output is queued"
"$out/line_bench"
echo "== a whole remote session over TCP"
python3 "$root/bench/session_cost.py" "$build/tqstats"
