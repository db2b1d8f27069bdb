#!/usr/bin/env bash
# The long run of every fuzz target: MINUTES each, JOBS at a time. Each keeps
# its corpus, log and any failing input in BUILD/long/<target>, so a second
# long run goes on from the first; a table of runs, coverage and findings
# ends it.
#   run-long.sh BUILD MINUTES JOBS
set -uo pipefail
build=$1 minutes=$2 jobs=$3
here=$(cd "$(dirname "$0")" && pwd)
seconds=$((minutes * 60))
targets=$(ls "$here/corpus")
for t in $targets; do echo "$t"; done |
  xargs -P "$jobs" -I{} "$here/run.sh" long "$build/fuzz/fuzz_{}" "$here/corpus/{}" "$build/long/{}" "$seconds" >/dev/null
printf '%-18s %12s %8s %8s %8s  %s\n' target runs cov ft corpus found
for t in $targets; do
  log=$build/long/$t/log
  runs=$(sed -n 's/^#\([0-9]*\): cov.*/\1/p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corpus=$(ls "$build/long/$t/corpus" | wc -l)
  found=$(ls "$build/long/$t" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' | tr '\n' ' ')
  printf '%-18s %12s %8s %8s %8s  %s\n' "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$corpus" "${found:-nothing}"
done
