#!/usr/bin/env bash
# Desktop tests: the real program under Xvfb, driven through WebKitWebDriver by node's test
# runner (no npm package needed). TDM_BINARY names the program; screenshots and logs go to
# $ARTIFACT_DIR (default build/desktop-artifacts).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO="$(cd "$HERE/../.." && pwd)"
export TDM_BINARY="${TDM_BINARY:-$REPO/build/src/app/tovrin-download-manager}"
export ARTIFACT_DIR="${ARTIFACT_DIR:-$REPO/build/desktop-artifacts}"

for program in Xvfb WebKitWebDriver node; do
  command -v "$program" >/dev/null || { echo "$program is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[[ -x $TDM_BINARY ]] || { echo "the program is not built: $TDM_BINARY" >&2; exit 1; }

rm -rf "$ARTIFACT_DIR"
mkdir -p "$ARTIFACT_DIR"
cd "$HERE"
# Each file has its own X server, driver and homes; a few run side by side.
status=0
node --test --test-concurrency=3 ./*.test.mjs || status=$?
if [[ $status -ne 0 ]]; then
  # The artifacts may not outlive the run: say here whether a page process or program died.
  grep -H -E "web process ended|Segmentation fault|core dumped|Aborted" "$ARTIFACT_DIR"/*.log >&2 || true
fi
exit "$status"
