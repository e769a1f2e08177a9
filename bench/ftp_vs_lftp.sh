#!/usr/bin/env bash
# Downloads one large file from a loopback vsftpd with our client
# (ftp_get_bench, TFtpClient::Receive), lftp and curl, in turn, all in
# passive mode, and prints the median wall time, CPU seconds (user+sys) and
# peak memory of each, and our wall and CPU time against lftp's.
#
# Usage: bench/ftp_vs_lftp.sh [path/to/ftp_get_bench]
# Environment: BENCH_SIZE_MB (default 1024), BENCH_RUNS (default 5),
#   BENCH_TMP (directory for the file and the outputs, default /tmp),
#   BENCH_CLIENT (client program, instead of the argument),
#   VSFTPD_BIN (default /usr/sbin/vsftpd).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

size_mb=${BENCH_SIZE_MB:-1024}
runs=${BENCH_RUNS:-5}
client=${BENCH_CLIENT:-${1:-}}

if [[ -z "$client" || ! -x "$client" ]]; then
  echo "usage: $0 path/to/ftp_get_bench (or set BENCH_CLIENT)" >&2
  exit 2
fi
command -v lftp >/dev/null || { echo "missing: lftp" >&2; exit 2; }

bench_init
bench_make_file "$size_mb"
bench_start_vsftpd
ftp_port=$vsftpd_port

url="ftp://127.0.0.1:$ftp_port/big.bin"
tools=(ours lftp curl)
for i in $(seq "$runs"); do
  # Rotate which tool goes first.
  for j in 0 1 2; do
    case ${tools[$(((i + j) % 3))]} in
      ours) bench_download ours "$client" 127.0.0.1 "$ftp_port" big.bin "$work/out.bin" ;;
      lftp) bench_download lftp lftp -c "set cmd:interactive no; set ftp:passive-mode yes; open -u anonymous,bench@ ftp://127.0.0.1:$ftp_port; get big.bin -o $work/out.bin" ;;
      curl) bench_download curl curl -s -o "$work/out.bin" "$url" ;;
    esac
  done
  echo "run $i done"
done

echo
echo "file: ${size_mb} MiB over loopback from vsftpd, passive mode, $runs runs each (medians)"
printf "%-6s %10s %10s %12s\n" tool "wall s" "cpu s" "peak MiB"
for tool in ours lftp curl; do
  printf "%-6s %10s %10s %12s\n" "$tool" "$(bench_column_median "$tool" 1)" "$(bench_column_median "$tool" 2)" \
    "$(bench_mib "$(bench_column_median "$tool" 3)")"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
echo "wall ratio ours/lftp: $(ratio "$(bench_column_median ours 1)" "$(bench_column_median lftp 1)")"
echo "cpu ratio ours/lftp:  $(ratio "$(bench_column_median ours 2)" "$(bench_column_median lftp 2)")"
