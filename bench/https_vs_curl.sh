#!/usr/bin/env bash
# The whole program fetching over TLS against curl: vextoro headless, with
# --ENABLE_HTTPS, on a queue of one large file from a loopback nginx with a
# certificate of a test CA (trusted through VEXTORO_CA_FILE and curl's
# --cacert), alternating with `curl -o`, then the same over plain HTTP for
# comparison. Prints the median wall time, CPU seconds (user+sys) and peak
# memory of each.
#
# Usage: bench/https_vs_curl.sh [path/to/vextoro]
# Environment: BENCH_SIZE_MB (default 1024), BENCH_RUNS (default 5),
#   BENCH_TMP (directory for the files, default /tmp), BENCH_APP (the
#   program, instead of the argument).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

size_mb=${BENCH_SIZE_MB:-1024}
runs=${BENCH_RUNS:-5}
app=${BENCH_APP:-${1:-}}

if [[ -z "$app" || ! -x "$app" ]]; then
  echo "usage: $0 path/to/vextoro (or set BENCH_APP)" >&2
  exit 2
fi

bench_init
bench_make_file "$size_mb"
bench_make_certs
bench_start_nginx
export VEXTORO_CA_FILE="$work/tls/ca.pem"

# pair TAG URL: one run of each program on URL, in an order that alternates.
pair() {
  local tag=$1 url=$2 i=$3
  echo "$url" >"$work/one.txt"
  rm -f "$work/out/big.bin"
  if ((i % 2)); then
    bench_run_app "ours-$tag" "$work/one.txt" "$app" --ENABLE_HTTPS && bench_check_file "ours-$tag" "$work/out/big.bin"
    bench_timed "curl-$tag" curl -s --cacert "$VEXTORO_CA_FILE" -o "$work/out/big.bin" "$url" && bench_check_file "curl-$tag" "$work/out/big.bin"
  else
    bench_timed "curl-$tag" curl -s --cacert "$VEXTORO_CA_FILE" -o "$work/out/big.bin" "$url" && bench_check_file "curl-$tag" "$work/out/big.bin"
    bench_run_app "ours-$tag" "$work/one.txt" "$app" --ENABLE_HTTPS && bench_check_file "ours-$tag" "$work/out/big.bin"
  fi
}

mkdir -p "$work/out"
for i in $(seq "$runs"); do
  pair tls "https://127.0.0.1:$nginx_tls_port/big.bin" "$i"
  pair plain "http://127.0.0.1:$nginx_port/big.bin" "$i"
  echo "run $i done"
done

echo
echo "file: ${size_mb} MiB over loopback, $runs runs each (medians)"
printf "%-16s %10s %10s %12s\n" program "wall s" "cpu s" "peak MiB"
for tag in tls plain; do
  for tool in ours curl; do
    printf "%-16s %10s %10s %12s\n" "$([[ $tool == ours ]] && echo vextoro || echo curl) $tag" \
      "$(bench_column_median "$tool-$tag" 1)" "$(bench_column_median "$tool-$tag" 2)" \
      "$(bench_mib "$(bench_column_median "$tool-$tag" 3)")"
  done
  echo "$tag wall ratio vextoro/curl: $(awk -v a="$(bench_column_median "ours-$tag" 1)" \
    -v b="$(bench_column_median "curl-$tag" 1)" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')"
done
