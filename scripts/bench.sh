#!/usr/bin/env bash
# Builds the benchmark tools in release mode and runs every bench/*_bench.sh it finds
# (each prints its own table). Benchmarks are not tests: nothing here fails on a number.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
export BUILD_DIR=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD_DIR" -j"${JOBS:-2}" tdm-fetch tdm-balancer tdm-commands sha256-bench history-bench tovrin-download-manager >/dev/null

# Every benchmark script of bench/ (the HTTP engine's, the digest's, ...).
for script in "$root"/bench/*_bench.sh; do
  echo "### $(basename "$script")"
  bash "$script"
done
