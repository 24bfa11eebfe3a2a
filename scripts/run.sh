#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"

program="$build/src/app/tovrin-download-manager"
if [ -x "$program" ]; then
  exec "$program" "$@"
fi
echo "Built the download engine and its tools; the window is not built yet, so there is nothing to start." >&2
