#!/usr/bin/env bash
# The whole program against curl. Part one runs vextoro headless on a queue of
# one large file from a loopback nginx, alternating with `curl -o`, and prints
# the median wall time, CPU seconds (user+sys) and peak memory of both. Part two
# runs a queue of many entries that all fail at once ("URL contains no file!")
# and prints how long the run took and its peak memory.
#
# Usage: bench/app_vs_curl.sh [path/to/vextoro]
# Environment: BENCH_SIZE_MB (default 1024), BENCH_RUNS (default 5),
#   BENCH_QUEUE_ENTRIES (default 100000; 0 skips part two), BENCH_QUEUE_RUNS
#   (default 1), BENCH_TMP (directory for the files, default /tmp),
#   BENCH_APP (the program, instead of the argument).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

size_mb=${BENCH_SIZE_MB:-1024}
runs=${BENCH_RUNS:-5}
queue_entries=${BENCH_QUEUE_ENTRIES:-100000}
queue_runs=${BENCH_QUEUE_RUNS:-1}
app=${BENCH_APP:-${1:-}}

if [[ -z "$app" || ! -x "$app" ]]; then
  echo "usage: $0 path/to/vextoro (or set BENCH_APP)" >&2
  exit 2
fi

bench_init
bench_make_file "$size_mb"
bench_start_nginx
url="http://127.0.0.1:$nginx_port/big.bin"

# run_app NAME LIST: one timed run of vextoro on the URL list LIST.
run_app() { bench_run_app "$1" "$2" "$app"; }

# check NAME: the download in $work/out/big.bin is whole (and, the first time,
# byte for byte the original).
check() { bench_check_file "$1" "$work/out/big.bin"; }

echo "$url" >"$work/one.txt"
mkdir -p "$work/out"
for i in $(seq "$runs"); do
  rm -f "$work/out/big.bin"
  if ((i % 2)); then
    run_app ours "$work/one.txt" && check ours
    bench_timed curl curl -s -o "$work/out/big.bin" "$url" && check curl
  else
    bench_timed curl curl -s -o "$work/out/big.bin" "$url" && check curl
    run_app ours "$work/one.txt" && check ours
  fi
  echo "run $i done"
done

ours_wall=$(bench_column_median ours 1)
curl_wall=$(bench_column_median curl 1)
echo
echo "file: ${size_mb} MiB over loopback, $runs runs each (medians)"
printf "%-8s %10s %10s %12s\n" program "wall s" "cpu s" "peak MiB"
for tool in ours curl; do
  printf "%-8s %10s %10s %12s\n" "$([[ $tool == ours ]] && echo vextoro || echo curl)" \
    "$(bench_column_median "$tool" 1)" "$(bench_column_median "$tool" 2)" \
    "$(bench_mib "$(bench_column_median "$tool" 3)")"
done
echo "wall ratio vextoro/curl: $(awk -v a="$ours_wall" -v b="$curl_wall" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')"

if ((queue_entries > 0)); then
  # Distinct entries (the queue takes no duplicates) that each end at once.
  awk -v n="$queue_entries" 'BEGIN { for (i = 0; i < n; ++i) printf "http://127.0.0.1:9/x%d/\n", i }' >"$work/many.txt"
  for i in $(seq "$queue_runs"); do
    run_app queue "$work/many.txt"
    # Every entry has run: the saved queue is empty, and the history names the last entry.
    if [[ -s "$work/app/data/Vextoro.queue" ]] ||
      ! grep -aq "x$((queue_entries - 1))/" "$work/app/data/Vextoro.history"; then
      echo "the queue was not run through" >&2
      exit 1
    fi
  done
  echo
  echo "queue of $queue_entries entries that fail at once, $queue_runs run(s) (medians)"
  printf "%10s %10s %12s\n" "wall s" "cpu s" "peak MiB"
  printf "%10s %10s %12s\n" "$(bench_column_median queue 1)" "$(bench_column_median queue 2)" \
    "$(bench_mib "$(bench_column_median queue 3)")"
fi
