# Sourced by the benchmarks that serve a release with nginx on loopback
# (install_bench.sh, mirror_bench.sh, patch_bench.sh, clone_patch_bench.sh),
# after `set -euo pipefail`.
#
# bench_setup NAME BUILD_DIR TOOL...: stops with NAME's message unless every
# TOOL is on the path, builds duskharbor-launcher and duskharbor-release in
# Release into BUILD_DIR, and sets `work` to a fresh folder on the sources'
# disk (readable by nginx's workers) that is removed on exit, with the nginx
# started there. nginx_bench.py, the Python side, is then importable.

bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

bench_cleanup() {
  if [ -f "$work/nginx.pid" ]; then kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; fi
  rm -rf "$work"
}

bench_setup() {
  local name="$1" build="$2" tool
  shift 2
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is needed (scripts/install-deps)" >&2; exit 1; }
  done
  cmake -S "$bench_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target duskharbor-launcher duskharbor-release >/dev/null
  work="$(mktemp -d "$bench_root/.bench-XXXXXX")"
  chmod 755 "$work"  # nginx workers read the release as an unprivileged user
  trap bench_cleanup EXIT
  export PYTHONPATH="$bench_root/bench${PYTHONPATH:+:$PYTHONPATH}"
}
