#!/usr/bin/env bash
# Browser tests of the page: playwright-core drives Debian's chromium against ui/ served on
# 127.0.0.1. Installs the one npm dependency here when it is missing or older than the lock file,
# then runs node's test runner. Screenshots go to $ARTIFACT_DIR (default build/page-artifacts).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO="$(cd "$HERE/../.." && pwd)"
export ARTIFACT_DIR="${ARTIFACT_DIR:-$REPO/build/page-artifacts}"

cd "$HERE"
stamp=node_modules/.package-lock.json
if [ ! -f node_modules/playwright-core/package.json ] || [ ! -f "$stamp" ] ||
  [ package.json -nt "$stamp" ] || { [ -f package-lock.json ] && [ package-lock.json -nt "$stamp" ]; }; then
  if [ -f package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  else
    npm install --no-audit --no-fund --loglevel=error
  fi
fi

mkdir -p "$ARTIFACT_DIR"
exec node --test bridge.test.mjs demo.test.mjs
