#!/usr/bin/env bash
# Installs what is missing, builds the program (and nothing else) and opens its window.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$root/build}"
program="$build/src/app/tovrin-download-manager"

bash "$root/scripts/install-deps.sh"
echo "Building Tovrin Download Manager in $build (the first build takes a few minutes)…"
mkdir -p "$build"
log="$build/run-build.log"
# The compiler's output goes to the log; it is shown only when the build fails.
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build "$build" --target tovrin-download-manager; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "The build failed (log: $log)." >&2
  exit 1
fi
echo "Starting Tovrin Download Manager…"
exec "$program"
