#!/bin/sh
# Builds and runs the extraction benchmark: extractZipSafe against unzip -q.
# Usage: bench/zip_extract_bench.sh [build-dir] [repetitions]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-bench"}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target zip_extract_bench >/dev/null
exec "$build/zip_extract_bench" "${2:-7}"
