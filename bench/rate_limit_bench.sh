#!/bin/sh
# Builds and runs the download-limit benchmark: every 5 s average of a
# transfer through the HTTP client's shared budget against its limit, from
# 256 KiB/s to 100 MiB/s, three transfers sharing one limit, and a limit
# changed mid-transfer.
# Usage: bench/rate_limit_bench.sh [build-dir] [seconds-per-limit]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-bench"}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target rate_limit_bench >/dev/null
exec "$build/rate_limit_bench" "${2:-11}"
