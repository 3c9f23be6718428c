#!/usr/bin/env bash
# Download benchmark: a 1 GiB artifact served by nginx on loopback, fetched by
# our downloader (download + SHA-256 + flush) and, for comparison, by curl
# followed by openssl (hash afterwards) and by curl followed by sync (flush).
#
# usage: bench/download_bench.sh [BUILD_DIR] [SIZE_MIB]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
size_mib="${2:-1024}"

if [ ! -x "$build/download_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target download_bench >/dev/null
fi

# Same disk as the sources, removed on exit.
work="$(mktemp -d "$root/.bench-XXXXXX")"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/logs" "$work/tmp" "$work/dl"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/www/artifact.bin"
size=$(stat -c %s "$work/www/artifact.bin")
digest=$(openssl dgst -sha256 -r "$work/www/artifact.bin" | cut -d' ' -f1)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $work/logs/error.log;
pid $work/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
url="http://127.0.0.1:$port/artifact.bin"
for _ in $(seq 100); do
  curl -s -o /dev/null "$url" -r 0-0 && break
  sleep 0.05
done

now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.3f}')"; }

# Warm the server's page cache and flush what the set-up wrote.
curl -s -o /dev/null "$url"
sync

out="$work/dl/artifact.bin"
rounds="${ROUNDS:-3}"
ours_all=() co_all=() cs_all=() rss_max=0

run_ours() {
  local line
  line=$(/usr/bin/time -f 'time_max_rss_kib=%M' "$build/download_bench" "$url" "$out" "$digest" "$size" 2>&1)
  ours_all+=("$(sed -n 's/.*ours_seconds=\([0-9.]*\).*/\1/p' <<<"$line")")
  local rss
  rss=$(sed -n 's/.*time_max_rss_kib=\([0-9]*\).*/\1/p' <<<"$line")
  if [ "$rss" -gt "$rss_max" ]; then rss_max=$rss; fi
}
run_curl_openssl() {
  local t0 t1
  t0=$(now); curl -s -o "$out" "$url"; openssl dgst -sha256 -r "$out" >/dev/null; t1=$(now)
  co_all+=("$(elapsed "$t0" "$t1")")
}
run_curl_sync() {
  local t0 t1
  t0=$(now); curl -s -o "$out" "$url"; sync "$out"; t1=$(now)
  cs_all+=("$(elapsed "$t0" "$t1")")
}

# Rotate the order each round so that no variant always inherits the disk's
# backlog from the one before; every run starts with the output removed and
# the disk flushed.
variants=(run_ours run_curl_openssl run_curl_sync)
for ((r = 0; r < rounds; r++)); do
  for ((k = 0; k < 3; k++)); do
    rm -f "$out"; sync
    ${variants[$(((r + k) % 3))]}
  done
done
rm -f "$out"

echo "artifact: $size bytes, $rounds rounds (medians)"
python3 - "$rss_max" "${ours_all[*]}" "${co_all[*]}" "${cs_all[*]}" <<'PY'
import statistics, sys
rss = float(sys.argv[1])
ours, co, cs = ([float(x) for x in a.split()] for a in sys.argv[2:5])
mo, mco, mcs = (statistics.median(v) for v in (ours, co, cs))
print(f"ours (download+sha256+flush): {mo:.3f}s  runs {ours}")
print(f"curl + openssl dgst:          {mco:.3f}s  runs {co}")
print(f"curl + sync:                  {mcs:.3f}s  runs {cs}")
print(f"ratio ours / (curl+openssl): {mo / mco:.2f}  (target < 1)")
print(f"ratio ours / (curl+sync):    {mo / mcs:.2f}  (target <= 1.2)")
print(f"peak RSS: {rss / 1024:.1f} MiB  (target < 32)")
PY
