#!/bin/sh
# Builds and runs the control-server benchmark: wrk (32 connections) against
# GET /api/status and POST /api/heartbeat, one broadcast to many open event
# streams, and snapshots with a large installed pack beside openssl dgst.
# Usage: bench/server_bench.sh [build-dir] [pack-MiB] [streams] [wrk-seconds]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-bench"}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target server_bench >/dev/null
exec env -u http_proxy -u HTTP_PROXY "$build/server_bench" "${2:-1024}" "${3:-200}" "${4:-5}"
