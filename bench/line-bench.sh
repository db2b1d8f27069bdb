#!/usr/bin/env bash
# How busy a paced COM port line stays while output is queued, at the UART
# and as the far side of a real line sees it (bench/line_bench.cpp). Prints
# figures; asserts nothing. Usage: bench/line-bench.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cmake --build "$build" --target tq_core hostpc >/dev/null
mkdir -p "$build/bench"
g++ -std=c++20 -O2 -I"$root" "$root/bench/line_bench.cpp" -o "$build/bench/line_bench" \
    "$build/libtq_core.a" "$build/libhostpc.a" -ltelnet -lncurses -ltinfo -lutil -lpthread
"$build/bench/line_bench"
