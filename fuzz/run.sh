#!/usr/bin/env bash
# Runs one fuzz target.
#   run.sh check TARGET SEEDS WORK   the short run of `make test`: the seeds, then
#                                    FUZZ_SECONDS (default 5; 0: none) of mutations
#                                    from a fixed seed; new inputs go to WORK, never
#                                    to SEEDS
#   run.sh long TARGET SEEDS WORK SECONDS
#                                    a long run that keeps its corpus in WORK/corpus
#                                    between runs; the log is WORK/log
# A failing input is left in WORK as crash-*, leak-*, timeout-* or oom-*;
# `TARGET FILE` runs it again.
set -uo pipefail
mode=$1 target=$(realpath "$2") seeds=$(realpath "$3") work=$4
case "$mode" in
  check)
    rm -rf "$work"
    mkdir -p "$work/corpus"
    seconds=${FUZZ_SECONDS:-5}
    options=(-seed=1 -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1)
    [ "$seconds" -gt 0 ] || options+=(-runs=0)  # the seeds only
    ;;
  long)
    mkdir -p "$work/corpus"
    seconds=$5
    # In a worker process, so that a finding does not end the run: each
    # failing input is kept and the run goes on to the next.
    options=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -fork=1 -ignore_crashes=1
             -ignore_timeouts=1 -ignore_ooms=1)
    ;;
  *) echo "usage: run.sh check|long TARGET SEEDS WORK [SECONDS]" >&2; exit 2 ;;
esac
work=$(realpath "$work")
log=$work/log
# In the work directory: whatever a target writes by a relative path lands there.
cd "$work" || exit 1
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
  "$target" "${options[@]}" -artifact_prefix="$work/" "$work/corpus" "$seeds" >"$log" 2>&1
status=$?
name=$(basename "$target")
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
[ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9]*\): cov.*/\1/p' "$log" | tail -1)  # a forked run's count
coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
if [ $status -eq 0 ]; then
  echo "$name: ${runs:-?} runs in ${seconds} s, ${coverage:-cov: ?}, nothing found"
  exit 0
fi
tail -n 60 "$log"
echo "$name: FAILED after ${runs:-?} runs; the input is in $work (run: $target $work/<file>)"
exit 1
