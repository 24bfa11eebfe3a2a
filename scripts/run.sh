#!/usr/bin/env bash
# Installs what is missing, builds the program and opens its window.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$root/build}"

bash "$root/scripts/build.sh"
exec "$BUILD_DIR/src/app/tovrin-download-manager"
