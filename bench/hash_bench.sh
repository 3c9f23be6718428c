#!/bin/sh
# Builds and runs the hashing benchmark: hashFile against openssl and sha256sum.
# Usage: bench/hash_bench.sh [build-dir] [size-in-MiB] [repetitions]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-bench"}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target hash_bench >/dev/null
exec "$build/hash_bench" "${2:-1024}" "${3:-5}"
