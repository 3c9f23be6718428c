#!/usr/bin/env bash
# Download benchmark: a game pack (1 GiB by default) published by nginx on
# loopback over HTTP and over HTTPS (a self-signed certificate made for this
# run), installed by the launcher (`--update-only`: download, SHA-256, flush,
# rename, post-install check, install state) and fetched by the usual tools:
#
#   curl -o && openssl dgst          download, then hash
#   curl -o && sync && openssl dgst  the launcher's work done one step after another
#   curl -o && sync                  download and flush, no hash
#   aria2c --checksum                download and verify in one tool (needs aria2)
#
# plus our downloader on its own (download_bench: download, SHA-256, flush).
# Every variant is timed with /usr/bin/time: wall time, CPU time (user + system,
# children included) and peak resident memory. Variants rotate order each
# round, each run starts without its output and with the disk flushed; the
# medians and the ratios come from the same run.
#
# usage: bench/download_bench.sh [BUILD_DIR] [SIZE_MIB]   (ROUNDS=3 by default)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
size_mib="${2:-1024}"
rounds="${ROUNDS:-3}"

for tool in nginx curl openssl /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "download_bench: $tool is needed" >&2; exit 1; }
done
have_aria2=1
command -v aria2c >/dev/null || { have_aria2=0; echo "download_bench: aria2c not found, skipping it" >&2; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target duskharbor-launcher duskharbor-release download_bench >/dev/null

# Same disk as the sources, removed on exit.
work="$(mktemp -d "$root/.bench-XXXXXX")"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/logs" "$work/tmp" "$work/dl" "$work/home"
pack="$work/www/duskharbor.pck"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$pack"
printf '#!/bin/sh\nexit 0\n' >"$work/www/duskharbor-client"
chmod 755 "$work/www/duskharbor-client"
"$build/duskharbor-release" manifest --out "$work/www/manifest.json" --version 1.0.0 \
  --server-host 127.0.0.1 --pck "$pack" --engine "$work/www/duskharbor-client" \
  --executable duskharbor-client >/dev/null
size=$(stat -c %s "$pack")
digest=$(openssl dgst -sha256 -r "$pack" | cut -d' ' -f1)

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

read -r http_port https_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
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
  types { application/json json; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$http_port;
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$http_port/manifest.json" && break
  sleep 0.05
done

# Warm the server's page cache and flush what the set-up wrote.
cat "$pack" >/dev/null
sync

out="$work/dl/duskharbor.pck"
install="$work/install"
export SSL_CERT_FILE="$work/cert.pem"

# One timed run: "wall user sys max_rss_kib" appended to $work/times.<variant>.<scheme>.
timed() {
  local key=$1
  shift
  /usr/bin/time -o "$work/time.out" -f '%e %U %S %M' "$@" >/dev/null 2>"$work/run.err" || {
    echo "download_bench: $key failed:" >&2
    cat "$work/run.err" >&2
    exit 1
  }
  cat "$work/time.out" >>"$work/times.$key"
}

run_variant() {
  local variant=$1 scheme=$2 base=$3
  local url="$base/duskharbor.pck"
  rm -rf "$out" "$install"
  sync
  case $variant in
    launcher)
      timed "$variant.$scheme" env HOME="$work/home" "$build/duskharbor-launcher" --update-only \
        --skip-self-update --manifest "$base/manifest.json" --dir "$install"
      cmp -s "$pack" "$install/duskharbor.pck" || { echo "launcher: wrong pack" >&2; exit 1; } ;;
    downloader)
      timed "$variant.$scheme" "$build/download_bench" "$url" "$out" "$digest" "$size" ;;
    curl_openssl)
      timed "$variant.$scheme" sh -c 'curl -sS --cacert "$1" -o "$2" "$3" && openssl dgst -sha256 "$2"' \
        sh "$SSL_CERT_FILE" "$out" "$url" ;;
    curl_sync_openssl)
      timed "$variant.$scheme" sh -c 'curl -sS --cacert "$1" -o "$2" "$3" && sync "$2" && openssl dgst -sha256 "$2"' \
        sh "$SSL_CERT_FILE" "$out" "$url" ;;
    curl_sync)
      timed "$variant.$scheme" sh -c 'curl -sS --cacert "$1" -o "$2" "$3" && sync "$2"' \
        sh "$SSL_CERT_FILE" "$out" "$url" ;;
    aria2c)
      timed "$variant.$scheme" aria2c -q --allow-overwrite=true --auto-file-renaming=false \
        --ca-certificate="$SSL_CERT_FILE" --checksum="sha-256=$digest" \
        -d "$(dirname "$out")" -o "$(basename "$out")" "$url" ;;
  esac
}

variants=(launcher downloader curl_openssl curl_sync_openssl curl_sync)
if [ "$have_aria2" = 1 ]; then variants+=(aria2c); fi
n=${#variants[@]}
for scheme in http https; do
  if [ "$scheme" = http ]; then base="http://127.0.0.1:$http_port"; else base="https://127.0.0.1:$https_port"; fi
  for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < n; k++)); do
      run_variant "${variants[$(((r + k) % n))]}" "$scheme" "$base"
    done
  done
done
rm -rf "$out" "$install"

echo "pack: $size bytes; $rounds rounds; medians of wall time, CPU time (user + system) and peak memory"
python3 - "$work" "${variants[@]}" <<'PY'
import os, statistics, sys
work, variants = sys.argv[1], sys.argv[2:]
labels = {
    "launcher": "launcher --update-only",
    "downloader": "downloader alone (download_bench)",
    "curl_openssl": "curl -o && openssl dgst",
    "curl_sync_openssl": "curl -o && sync && openssl dgst",
    "curl_sync": "curl -o && sync",
    "aria2c": "aria2c --checksum",
}
def load(key):
    rows = [list(map(float, l.split())) for l in open(os.path.join(work, "times." + key))]
    return {
        "wall": statistics.median(r[0] for r in rows),
        "cpu": statistics.median(r[1] + r[2] for r in rows),
        "rss": max(r[3] for r in rows) / 1024,
        "runs": [r[0] for r in rows],
    }
for scheme in ("http", "https"):
    m = {v: load(v + "." + scheme) for v in variants}
    print(f"\n{scheme.upper()}")
    for v in variants:
        x = m[v]
        runs = " ".join(f"{t:.2f}" for t in x["runs"])
        print(f"  {labels[v]:36s} {x['wall']:6.2f} s  cpu {x['cpu']:6.2f} s  peak {x['rss']:6.1f} MiB  runs {runs}")
    ours = m["launcher"]["wall"]
    co = m["curl_openssl"]["wall"] / ours
    print(f"  curl+openssl / launcher:       {co:.2f}x faster  (goal >= {1.25 if scheme == 'http' else 1.2})")
    if scheme == "http":
        print(f"  launcher / serial work:        {ours / m['curl_sync_openssl']['wall']:.2f}  (goal <= 0.8)")
    if "aria2c" in m:
        print(f"  aria2c / launcher:             {m['aria2c']['wall'] / ours:.2f}x")
    print(f"  launcher peak memory:          {m['launcher']['rss']:.1f} MiB  (goal < 32)")
PY
