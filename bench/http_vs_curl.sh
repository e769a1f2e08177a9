#!/usr/bin/env bash
# Downloads one large file from a loopback nginx with our client
# (http_get_bench URL OUTFILE) and with curl, alternating, and prints the median
# wall time, CPU seconds (user+sys) and peak memory of both.
#
# Usage: bench/http_vs_curl.sh [path/to/http_get_bench]
# Environment: BENCH_SIZE_MB (default 1024), BENCH_RUNS (default 5),
#   BENCH_TMP (directory for the file and the outputs, default /tmp),
#   BENCH_CLIENT (client program, instead of the argument).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

size_mb=${BENCH_SIZE_MB:-1024}
runs=${BENCH_RUNS:-5}
client=${BENCH_CLIENT:-${1:-}}

if [[ -z "$client" || ! -x "$client" ]]; then
  echo "usage: $0 path/to/http_get_bench (or set BENCH_CLIENT)" >&2
  exit 2
fi

bench_init
bench_make_file "$size_mb"
bench_start_nginx
url="http://127.0.0.1:$nginx_port/big.bin"

for i in $(seq "$runs"); do
  # Alternate which tool goes first.
  if ((i % 2)); then
    bench_download ours "$client" "$url" "$work/out.bin"
    bench_download curl curl -s -o "$work/out.bin" "$url"
  else
    bench_download curl curl -s -o "$work/out.bin" "$url"
    bench_download ours "$client" "$url" "$work/out.bin"
  fi
  echo "run $i done"
done

ours_wall=$(bench_column_median ours 1)
curl_wall=$(bench_column_median curl 1)
ratio=$(awk -v a="$ours_wall" -v b="$curl_wall" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')

echo
echo "file: ${size_mb} MiB over loopback, $runs runs each (medians)"
printf "%-6s %10s %10s %12s\n" tool "wall s" "cpu s" "peak MiB"
for tool in ours curl; do
  printf "%-6s %10s %10s %12s\n" "$tool" "$(bench_column_median "$tool" 1)" "$(bench_column_median "$tool" 2)" \
    "$(bench_mib "$(bench_column_median "$tool" 3)")"
done
echo "wall ratio ours/curl: $ratio"
