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

size_mb=${BENCH_SIZE_MB:-1024}
runs=${BENCH_RUNS:-5}
client=${BENCH_CLIENT:-${1:-}}
nginx_bin=/usr/sbin/nginx

if [[ -z "$client" || ! -x "$client" ]]; then
  echo "usage: $0 path/to/http_get_bench (or set BENCH_CLIENT)" >&2
  exit 2
fi
for tool in "$nginx_bin" /usr/bin/time curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done

work=$(mktemp -d "${BENCH_TMP:-/tmp}/vextoro-bench.XXXXXX")
nginx_pid=
cleanup() {
  if [[ -n "$nginx_pid" ]] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/html" "$work/logs" "$work/tmp"
echo "creating a ${size_mb} MiB file"
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$work/html/big.bin"

# A free loopback port: one that nothing answers on.
port=
for _ in $(seq 50); do
  candidate=$((20000 + RANDOM % 30000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[[ -n "$port" ]] || { echo "no free port found" >&2; exit 1; }

cat >"$work/nginx.conf" <<EOF
daemon off;
master_process off;
pid $work/logs/nginx.pid;
error_log $work/logs/error.log notice;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  server {
    listen 127.0.0.1:$port;
    root $work/html;
  }
}
EOF
"$nginx_bin" -p "$work/" -c "$work/nginx.conf" -e "$work/logs/error.log" >"$work/logs/stderr.log" 2>&1 &
nginx_pid=$!
url="http://127.0.0.1:$port/big.bin"
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/logs/stderr.log" "$work/logs/error.log" >&2; exit 1; }
  sleep 0.1
done
# Warm the page cache so that both tools read the file from memory.
cat "$work/html/big.bin" >/dev/null

expected=$(stat -c %s "$work/html/big.bin")
# run NAME COMMAND...: one timed download into $work/out.bin; appends
# "wall cpu rss_kb" to $work/NAME.times.
run() {
  local name=$1
  shift
  rm -f "$work/out.bin"
  if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@"; then
    echo "$name failed" >&2
    exit 1
  fi
  local got
  got=$(stat -c %s "$work/out.bin" 2>/dev/null || echo 0)
  if [[ "$got" != "$expected" ]]; then
    echo "$name wrote $got bytes, expected $expected" >&2
    exit 1
  fi
  if [[ ! -e "$work/$name.checked" ]]; then
    cmp -s "$work/out.bin" "$work/html/big.bin" || { echo "$name wrote different bytes" >&2; exit 1; }
    touch "$work/$name.checked"
  fi
  rm -f "$work/out.bin"
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time.txt" >>"$work/$name.times"
}

for i in $(seq "$runs"); do
  # Alternate which tool goes first.
  if ((i % 2)); then
    run ours "$client" "$url" "$work/out.bin"
    run curl curl -s -o "$work/out.bin" "$url"
  else
    run curl curl -s -o "$work/out.bin" "$url"
    run ours "$client" "$url" "$work/out.bin"
  fi
  echo "run $i done"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_median() { awk -v c="$2" '{ print $c }' "$work/$1.times" | median; }

ours_wall=$(column_median ours 1)
curl_wall=$(column_median curl 1)
ours_cpu=$(column_median ours 2)
curl_cpu=$(column_median curl 2)
ours_rss=$(column_median ours 3)
curl_rss=$(column_median curl 3)
ratio=$(awk -v a="$ours_wall" -v b="$curl_wall" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')

echo
echo "file: ${size_mb} MiB over loopback, $runs runs each (medians)"
printf "%-6s %10s %10s %12s\n" tool "wall s" "cpu s" "peak MiB"
printf "%-6s %10s %10s %12.1f\n" ours "$ours_wall" "$ours_cpu" "$(awk -v k="$ours_rss" 'BEGIN { print k / 1024 }')"
printf "%-6s %10s %10s %12.1f\n" curl "$curl_wall" "$curl_cpu" "$(awk -v k="$curl_rss" 'BEGIN { print k / 1024 }')"
echo "wall ratio ours/curl: $ratio"
