# Shared pieces of the benchmark scripts; source it, do not run it.
#
#   bench_init             makes $work (under $BENCH_TMP, default /tmp) and
#                          removes it, and stops nginx, when the script exits
#   bench_make_file MB     writes $work/html/big.bin of MB MiB random bytes
#   bench_make_certs       makes a test CA ($work/tls/ca.pem) and a certificate
#                          for 127.0.0.1 with the openssl command
#   bench_start_nginx      serves $work/html from 127.0.0.1:$nginx_port, and
#                          after bench_make_certs over TLS from
#                          127.0.0.1:$nginx_tls_port as well; the directives
#                          in $nginx_extra (e.g. "limit_rate 4m;") apply to
#                          every server
#   bench_start_vsftpd     serves $work/html to anonymous FTP logins from
#                          127.0.0.1:$vsftpd_port (passive and active); the
#                          lines in $vsftpd_extra are added to its settings
#   bench_timed NAME CMD.. runs CMD under /usr/bin/time; appends "wall cpu
#                          rss_kb" to $work/NAME.times (fails when CMD fails)
#   bench_download NAME CMD..
#                          bench_timed, for a CMD that downloads big.bin into
#                          $work/out.bin: fails unless that file has big.bin's
#                          size (and, the first time for NAME, its bytes)
#   bench_run_app NAME LIST APP [SWITCH...]
#                          one timed run (bench_timed NAME) of vextoro APP,
#                          headless with fresh settings and data files, on the
#                          URL list LIST until the queue is done; downloads go
#                          to $work/out/, the data files stay in $work/app/data
#   bench_column_median NAME COLUMN
#   bench_mib KB           prints KB as MiB with one decimal

nginx_bin=${NGINX_BIN:-/usr/sbin/nginx}
work=
nginx_pid=
nginx_port=
nginx_tls_port=
nginx_extra=
vsftpd_bin=${VSFTPD_BIN:-/usr/sbin/vsftpd}
vsftpd_pid=
vsftpd_port=
vsftpd_extra=

# bench_stop PID SIGNAL: asks a server to end, then kills it after 5 s.
bench_stop() {
  if [[ -n "$1" ]] && kill -0 "$1" 2>/dev/null; then
    kill "-$2" "$1" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}

bench_cleanup() {
  bench_stop "$nginx_pid" QUIT
  bench_stop "$vsftpd_pid" TERM
  [[ -n "$work" ]] && rm -rf "$work"
}

bench_init() {
  local tool
  for tool in "$nginx_bin" /usr/bin/time curl; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
  done
  work=$(mktemp -d "${BENCH_TMP:-/tmp}/vextoro-bench.XXXXXX")
  trap bench_cleanup EXIT
  mkdir -p "$work/html" "$work/logs" "$work/tmp"
}

bench_make_file() {
  echo "creating a $1 MiB file"
  head -c $(($1 * 1024 * 1024)) /dev/urandom >"$work/html/big.bin"
}

# bench_free_port: prints a loopback port that nothing answers on.
bench_free_port() {
  local candidate
  for _ in $(seq 50); do
    candidate=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then echo "$candidate"; return; fi
  done
  echo "no free port found" >&2
  exit 1
}

bench_make_certs() {
  command -v openssl >/dev/null || { echo "missing: openssl" >&2; exit 2; }
  mkdir -p "$work/tls"
  (
    cd "$work/tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
      -days 2 -subj "/CN=Vextoro Bench CA" -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign,cRLSign
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
      -subj "/CN=127.0.0.1"
    printf 'subjectAltName = IP:127.0.0.1\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 \
      -extfile server.ext -out server.pem
  ) >"$work/logs/openssl.log" 2>&1 || { cat "$work/logs/openssl.log" >&2; exit 1; }
}

bench_start_nginx() {
  nginx_port=$(bench_free_port)
  local tls_server=
  if [[ -e "$work/tls/server.pem" ]]; then
    nginx_tls_port=$(bench_free_port)
    tls_server="server {
    listen 127.0.0.1:$nginx_tls_port ssl;
    ssl_certificate $work/tls/server.pem;
    ssl_certificate_key $work/tls/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/html;
  }"
  fi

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
  $nginx_extra
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/html;
  }
  $tls_server
}
EOF
  "$nginx_bin" -p "$work/" -c "$work/nginx.conf" -e "$work/logs/error.log" >"$work/logs/stderr.log" 2>&1 &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" 2>/dev/null && break
    kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/logs/stderr.log" "$work/logs/error.log" >&2; exit 1; }
    sleep 0.1
  done
  # Warm the page cache so that every client reads the files from memory.
  cat "$work"/html/* >/dev/null 2>&1 || true
}

bench_start_vsftpd() {
  command -v "$vsftpd_bin" >/dev/null || { echo "missing: $vsftpd_bin" >&2; exit 2; }
  vsftpd_port=$(bench_free_port)
  mkdir -p "$work/vsftpd-empty"
  # As in tests/support/VsftpdFixture: in the foreground, anonymous and
  # read-only; as root chrooted into $work/html and served as ftp, otherwise
  # run as the launching user.
  cat >"$work/vsftpd.conf" <<EOF
background=NO
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$vsftpd_port
seccomp_sandbox=NO
anonymous_enable=YES
anon_root=$work/html
local_enable=NO
write_enable=NO
pasv_enable=YES
pasv_address=127.0.0.1
port_enable=YES
connect_from_port_20=NO
xferlog_enable=NO
syslog_enable=NO
tcp_wrappers=NO
secure_chroot_dir=$work/vsftpd-empty
nopriv_user=nobody
EOF
  if [[ -n "$vsftpd_extra" ]]; then printf '%s\n' "$vsftpd_extra" >>"$work/vsftpd.conf"; fi
  if [[ $(id -u) -ne 0 ]]; then echo "run_as_launching_user=YES" >>"$work/vsftpd.conf"; fi
  chmod 755 "$work/html"
  "$vsftpd_bin" "$work/vsftpd.conf" >"$work/logs/vsftpd.log" 2>&1 &
  vsftpd_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$vsftpd_port") 2>/dev/null && break
    kill -0 "$vsftpd_pid" 2>/dev/null || { cat "$work/logs/vsftpd.log" >&2; exit 1; }
    sleep 0.1
  done
  cat "$work"/html/* >/dev/null 2>&1 || true
}

bench_timed() {
  local name=$1
  shift
  if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@"; then
    echo "$name failed" >&2
    exit 1
  fi
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time.txt" >>"$work/$name.times"
}

# bench_check_file NAME FILE: FILE is a whole copy of $work/html/big.bin (byte
# for byte the first time NAME is checked); removes it.
bench_check_file() {
  local name=$1 file=$2 got expected
  got=$(stat -c %s "$file" 2>/dev/null || echo 0)
  expected=$(stat -c %s "$work/html/big.bin")
  if [[ "$got" != "$expected" ]]; then
    echo "$name wrote $got bytes, expected $expected" >&2
    exit 1
  fi
  if [[ ! -e "$work/$name.checked" ]]; then
    cmp -s "$file" "$work/html/big.bin" || { echo "$name wrote different bytes" >&2; exit 1; }
    touch "$work/$name.checked"
  fi
  rm -f "$file"
}

bench_download() {
  local name=$1
  shift
  rm -f "$work/out.bin"
  bench_timed "$name" "$@"
  bench_check_file "$name" "$work/out.bin"
}

bench_run_app() {
  local name=$1 list=$2 program=$3
  shift 3
  rm -rf "$work/app"
  mkdir -p "$work/app/config" "$work/app/share" "$work/app/data" "$work/app/runtime" "$work/out"
  chmod 700 "$work/app/runtime"
  bench_timed "$name" env QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$work/app/config" \
    XDG_DATA_HOME="$work/app/share" XDG_RUNTIME_DIR="$work/app/runtime" VEXTORO_DATA_DIR="$work/app/data" \
    timeout 1800 "$program" --DISABLE_SAVE_DIALOG "--DEFAULT_DIR:$work/out/" "--LOAD_QUEUE_FILE:$list" \
    --DISABLE_RESUME "$@" --ENABLE_EXIT_WHEN_DONE --START_QUEUE
}

bench_median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
bench_column_median() { awk -v c="$2" '{ print $c }' "$work/$1.times" | bench_median; }
bench_mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
