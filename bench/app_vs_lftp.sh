#!/usr/bin/env bash
# The whole program against lftp on FTP. Runs vextoro headless on a queue of one
# large file from a loopback vsftpd, alternating with lftp's `get`, and prints the
# median wall time, CPU seconds (user+sys) and peak memory of both. Then starts
# the same download once more, sends SIGTERM after BENCH_STOP_AFTER seconds (the
# exit sequence stops the running transfer) and prints how long the program took
# to end, checking that the entry stayed queued and the partial file on disk.
#
# Usage: bench/app_vs_lftp.sh [path/to/vextoro]
# Environment: BENCH_SIZE_MB (default 1024), BENCH_RUNS (default 5),
#   BENCH_STOP_AFTER (seconds, default 0.3: a quiet machine fetches the whole GiB in
#   less than a second; 0 skips the stop), BENCH_TMP (directory for
#   the files, default /tmp), BENCH_APP (the program, instead of the argument).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

size_mb=${BENCH_SIZE_MB:-1024}
runs=${BENCH_RUNS:-5}
stop_after=${BENCH_STOP_AFTER:-0.3}
app=${BENCH_APP:-${1:-}}

if [[ -z "$app" || ! -x "$app" ]]; then
  echo "usage: $0 path/to/vextoro (or set BENCH_APP)" >&2
  exit 2
fi
command -v lftp >/dev/null || { echo "missing: lftp" >&2; exit 2; }

bench_init
bench_make_file "$size_mb"
bench_start_vsftpd
# vsftpd chroots anonymous sessions into the files' directory only when run as root.
if [[ $(id -u) -eq 0 ]]; then path=/big.bin; else path=$work/html/big.bin; fi
# An FTP URL's path is relative to the login directory, which is the files' directory either way.
url="ftp://127.0.0.1:$vsftpd_port/big.bin"
expected=$(stat -c %s "$work/html/big.bin")

check() { bench_check_file "$1" "$work/out/big.bin"; }

run_lftp() {
  bench_timed lftp lftp -c "set cmd:interactive no; set ftp:passive-mode yes; \
    open -u anonymous,bench@example.invalid ftp://127.0.0.1:$vsftpd_port; get $path -o $work/out/big.bin"
}

echo "$url" >"$work/one.txt"
mkdir -p "$work/out"
for i in $(seq "$runs"); do
  rm -f "$work/out/big.bin"
  if ((i % 2)); then
    bench_run_app ours "$work/one.txt" "$app" && check ours
    run_lftp && check lftp
  else
    run_lftp && check lftp
    bench_run_app ours "$work/one.txt" "$app" && check ours
  fi
  if ! grep -aq "Downloaded successfully" "$work/app/data/Vextoro.history"; then
    echo "vextoro did not record a success" >&2
    exit 1
  fi
  echo "run $i done"
done

if ((runs > 0)); then
  ours_wall=$(bench_column_median ours 1)
lftp_wall=$(bench_column_median lftp 1)
ours_cpu=$(bench_column_median ours 2)
lftp_cpu=$(bench_column_median lftp 2)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
echo
echo "file: ${size_mb} MiB by FTP over loopback, $runs runs each (medians)"
printf "%-8s %10s %10s %12s\n" program "wall s" "cpu s" "peak MiB"
for tool in ours lftp; do
  printf "%-8s %10s %10s %12s\n" "$([[ $tool == ours ]] && echo vextoro || echo lftp)" \
    "$(bench_column_median "$tool" 1)" "$(bench_column_median "$tool" 2)" \
    "$(bench_mib "$(bench_column_median "$tool" 3)")"
done
echo "wall ratio vextoro/lftp: $(ratio "$ours_wall" "$lftp_wall")"
echo "cpu ratio vextoro/lftp:  $(ratio "$ours_cpu" "$lftp_cpu")"
fi

if awk -v s="$stop_after" 'BEGIN { exit !(s > 0) }'; then
  rm -rf "$work/app" "$work/out/big.bin"
  mkdir -p "$work/app/config" "$work/app/share" "$work/app/data" "$work/app/runtime"
  chmod 700 "$work/app/runtime"
  env QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$work/app/config" XDG_DATA_HOME="$work/app/share" \
    XDG_RUNTIME_DIR="$work/app/runtime" VEXTORO_DATA_DIR="$work/app/data" \
    "$app" --DISABLE_SAVE_DIALOG "--DEFAULT_DIR:$work/out/" "--LOAD_QUEUE_FILE:$work/one.txt" \
    --DISABLE_RESUME --START_QUEUE &
  app_pid=$!
  sleep "$stop_after"
  partial=$(stat -c %s "$work/out/big.bin" 2>/dev/null || echo 0)
  start=$(date +%s.%N)
  kill -TERM "$app_pid"
  wait "$app_pid" || true
  end=$(date +%s.%N)
  # The exit sequence writes the queue before it stops the run: the entry stays.
  kept=$(stat -c %s "$work/out/big.bin" 2>/dev/null || echo 0)
  if ! grep -q "big.bin" "$work/app/data/Vextoro.queue" || ((kept == 0 || kept >= expected)); then
    echo "the stopped transfer did not keep its entry and its partial file ($kept bytes)" >&2
    exit 1
  fi
  echo
  echo "stop after ${stop_after} s (${partial} bytes on disk): the program ended" \
    "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') s after SIGTERM"
fi
