#!/usr/bin/env bash
# Builds and runs the serial driver's throughput benchmark against a build
# directory (default: build). Prints figures; asserts nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target tq_core hostpc >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -std=c++20 -O2 -I"$root" "$root/tests/bench/serial_bench.cpp" -o "$out/serial_bench" \
    "$build/libtq_core.a" "$build/libhostpc.a" -ltelnet -lncurses -ltinfo -lutil -lpthread
"$out/serial_bench"
