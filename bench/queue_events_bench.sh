#!/usr/bin/env bash
# The whole program, headless, on queues whose entries end through the event
# loop rather than at once: BENCH_EVENT_ENTRIES entries pointing at a closed
# loopback port (each connection is refused), then as many answered 404 by a
# loopback nginx. Prints the wall time, CPU seconds and peak memory of each run
# and checks that every entry ran (empty queue file, last entry in the history).
#
# Usage: bench/queue_events_bench.sh [path/to/vextoro]
# Environment: BENCH_EVENT_ENTRIES (default 10000), BENCH_RUNS (default 1),
#   BENCH_TMP (directory for the files, default /tmp), BENCH_APP (the program).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

entries=${BENCH_EVENT_ENTRIES:-10000}
runs=${BENCH_RUNS:-1}
app=${BENCH_APP:-${1:-}}

if [[ -z "$app" || ! -x "$app" ]]; then
  echo "usage: $0 path/to/vextoro (or set BENCH_APP)" >&2
  exit 2
fi

bench_init
bench_start_nginx

# A loopback port that nothing listens on.
closed_port=$(bench_free_port)

# run_queue NAME URL-PREFIX: runs vextoro on $entries distinct URLs made of the
# prefix and a number, with fresh settings and data files, until it exits.
run_queue() {
  local name=$1 prefix=$2
  awk -v n="$entries" -v p="$prefix" 'BEGIN { for (i = 0; i < n; ++i) printf "%s%d.bin\n", p, i }' \
    >"$work/$name.txt"
  bench_run_app "$name" "$work/$name.txt" "$app"
  if [[ -s "$work/app/data/Vextoro.queue" ]] ||
    ! grep -aq "${prefix##*/}$((entries - 1)).bin" "$work/app/data/Vextoro.history"; then
    echo "$name: the queue was not run through" >&2
    exit 1
  fi
  if [[ -n "$(ls -A "$work/out")" ]]; then
    echo "$name: files were left in the download directory" >&2
    exit 1
  fi
}

for i in $(seq "$runs"); do
  run_queue refused "http://127.0.0.1:$closed_port/refused"
  run_queue notfound "http://127.0.0.1:$nginx_port/missing"
  echo "run $i done"
done

echo
echo "queues of $entries entries that end through the event loop, $runs run(s) (medians)"
printf "%-10s %10s %10s %12s %14s\n" queue "wall s" "cpu s" "peak MiB" "ms per entry"
for name in refused notfound; do
  wall=$(bench_column_median "$name" 1)
  printf "%-10s %10s %10s %12s %14s\n" "$name" "$wall" "$(bench_column_median "$name" 2)" \
    "$(bench_mib "$(bench_column_median "$name" 3)")" \
    "$(awk -v w="$wall" -v n="$entries" 'BEGIN { printf "%.3f", w * 1000 / n }')"
done
