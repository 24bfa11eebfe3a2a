#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$root/build}"

bash "$root/scripts/build.sh"
program="$BUILD_DIR/src/app/tovrin-download-manager"
if [ -x "$program" ]; then
  exec "$program" "$@"
fi
echo "Built the download engine and its tools; the window is not built yet, so there is nothing to start." >&2
