#!/usr/bin/env bash
# What a read typed at the name prompt costs the server: a read of Enters
# against a read of letters (bench/login_feed.cpp). Prints figures; asserts
# nothing. Usage: bench/login-feed-bench.sh [build-dir [READS [RUNS]]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift $(( $# > 0 ? 1 : 0 ))
cmake --build "$build" --target tqnode_lib >/dev/null
mkdir -p "$build/bench"
g++ -std=c++20 -O2 -I"$root" "$root/bench/login_feed.cpp" -o "$build/bench/login_feed" \
    "$build/libtqnode_lib.a" "$build/libtq_core.a" "$build/libhostpc.a" \
    -lsqlite3 -lsodium -ltelnet -lncurses -ltinfo -lutil -lpthread
"$build/bench/login_feed" "$@"
