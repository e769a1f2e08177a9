#!/usr/bin/env bash
# One file over several connections, each held to a fixed rate by the server.
# HTTP: a loopback nginx with `limit_rate` per connection; vextoro with
# --CONNECTIONS:N beside `aria2c -x N -s N -k 1M --file-allocation=none`.
# FTP: a loopback vsftpd with `anon_max_rate` per session; vextoro beside
# `lftp -c 'pget -n N'`. For each N the two alternate; the script prints the
# median wall time, CPU seconds (user+sys) and peak memory of each, the speed
# reached and its share of the limit N x rate, and the ratios to the reference.
#
# Usage: bench/segmented_vs_aria2.sh [--reference-only] [path/to/vextoro]
#   --reference-only  runs aria2c and lftp alone (no program needed)
# Environment: BENCH_SIZE_MB (default 256), BENCH_RUNS (default 5),
#   BENCH_CONNECTIONS (default "1 4 8 16"), BENCH_RATE_MB (MiB/s per
#   connection, default 4), BENCH_PROTOCOLS (default "http ftp"), BENCH_TMP
#   (directory for the files, default /dev/shm: the file is served from and
#   written to memory), BENCH_APP (the program, instead of the argument).
set -euo pipefail
BENCH_TMP=${BENCH_TMP:-/dev/shm}
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

reference_only=
app=${BENCH_APP:-}
for arg in "$@"; do
  case "$arg" in
    --reference-only) reference_only=yes ;;
    *) app=$arg ;;
  esac
done
size_mb=${BENCH_SIZE_MB:-256}
runs=${BENCH_RUNS:-5}
connections=${BENCH_CONNECTIONS:-1 4 8 16}
rate_mb=${BENCH_RATE_MB:-4}
protocols=${BENCH_PROTOCOLS:-http ftp}

if [[ -z "$reference_only" && (-z "$app" || ! -x "$app") ]]; then
  echo "usage: $0 [--reference-only] path/to/vextoro (or set BENCH_APP)" >&2
  exit 2
fi
for tool in aria2c lftp; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/setup installs it)" >&2; exit 2; }
done

bench_init
bench_make_file "$size_mb"
nginx_extra="limit_rate ${rate_mb}m;"
vsftpd_extra="anon_max_rate=$((rate_mb * 1024 * 1024))"
if [[ " $protocols " == *" http "* ]]; then bench_start_nginx; fi
if [[ " $protocols " == *" ftp "* ]]; then bench_start_vsftpd; fi
# vsftpd chroots anonymous sessions into the files' directory only when run as root.
if [[ $(id -u) -eq 0 ]]; then ftp_path=/big.bin; else ftp_path=$work/html/big.bin; fi
mkdir -p "$work/out"
out=$work/out/big.bin

check() { bench_check_file "$1" "$out"; }

# run_ours NAME URL N: the program on a queue of URL with N connections.
run_ours() {
  echo "$2" >"$work/one.txt"
  bench_run_app "$1" "$work/one.txt" "$app" "--CONNECTIONS:$3" && check "$1"
  if ! grep -aq "Downloaded successfully" "$work/app/data/Vextoro.history"; then
    echo "vextoro did not record a success" >&2
    exit 1
  fi
}

run_aria2() {
  bench_timed "$1" aria2c -q --no-conf=true --max-tries=1 --allow-overwrite=true --auto-file-renaming=false \
    -x "$2" -s "$2" -k 1M --file-allocation=none -d "$work/out" -o big.bin \
    "http://127.0.0.1:$nginx_port/big.bin" && check "$1"
}

run_lftp() {
  bench_timed "$1" lftp -c "set cmd:interactive no; set ftp:passive-mode yes; \
    open -u anonymous,bench@example.invalid ftp://127.0.0.1:$vsftpd_port; pget -n $2 $ftp_path -o $out" &&
    check "$1"
}

# measure PROTOCOL N: the runs of both sides, alternating which goes first.
measure() {
  local protocol=$1 n=$2 i ref url
  if [[ $protocol == http ]]; then
    ref=aria2
    url="http://127.0.0.1:$nginx_port/big.bin"
  else
    ref=lftp
    url="ftp://127.0.0.1:$vsftpd_port/big.bin"
  fi
  for i in $(seq "$runs"); do
    rm -f "$out"
    if [[ -z "$reference_only" ]] && ((i % 2)); then run_ours "ours_${protocol}_$n" "$url" "$n"; fi
    "run_$ref" "${ref}_$n" "$n"
    if [[ -z "$reference_only" ]] && ! ((i % 2)); then run_ours "ours_${protocol}_$n" "$url" "$n"; fi
    echo "$protocol N=$n run $i done"
  done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
# row NAME LABEL N: one line of the table.
row() {
  local wall cpu mem speed
  wall=$(bench_column_median "$1" 1)
  cpu=$(bench_column_median "$1" 2)
  mem=$(bench_mib "$(bench_column_median "$1" 3)")
  speed=$(awk -v s="$size_mb" -v w="$wall" 'BEGIN { printf "%.1f", (w > 0) ? s / w : 0 }')
  printf "%-4s %-8s %8s %8s %9s %9s %8s%%\n" "$3" "$2" "$wall" "$cpu" "$mem" "$speed" \
    "$(awk -v v="$speed" -v l="$(($3 * rate_mb))" 'BEGIN { printf "%.0f", 100 * v / l }')"
}

for protocol in $protocols; do
  for n in $connections; do measure "$protocol" "$n"; done
done

for protocol in $protocols; do
  if [[ $protocol == http ]]; then ref=aria2; else ref=lftp; fi
  echo
  echo "$protocol: ${size_mb} MiB over loopback at ${rate_mb} MiB/s per connection, $runs runs each (medians)"
  printf "%-4s %-8s %8s %8s %9s %9s %9s\n" N program "wall s" "cpu s" "peak MiB" "MiB/s" "of limit"
  for n in $connections; do
    if [[ -z "$reference_only" ]]; then row "ours_${protocol}_$n" vextoro "$n"; fi
    row "${ref}_$n" "$ref" "$n"
  done
  if [[ -z "$reference_only" ]]; then
    for n in $connections; do
      echo "N=$n: wall ratio vextoro/$ref $(ratio "$(bench_column_median "ours_${protocol}_$n" 1)" \
        "$(bench_column_median "${ref}_$n" 1)"), cpu ratio $(ratio "$(bench_column_median "ours_${protocol}_$n" 2)" \
        "$(bench_column_median "${ref}_$n" 2)")"
    done
  fi
done
