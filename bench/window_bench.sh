#!/usr/bin/env bash
# The window under Xvfb: start-up time and idle memory, and with 100 downloads running the
# main thread's time per delivered event, the window's CPU and how fast a card answers a click;
# then the CPU of the idle window showing 10 finished downloads.
# Not a test: nothing here fails on a number. The machine's load average is printed beside the
# figures: they mean little on a busy machine.
#
#   BUILD_DIR=build-bench bench/window_bench.sh        (scripts/bench.sh builds and calls it)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
export TDM_BINARY=$build/src/app/tovrin-download-manager
[[ -x $TDM_BINARY ]] || { echo "the program is not built at $TDM_BINARY" >&2; exit 1; }
for program in Xvfb WebKitWebDriver node nginx; do
  command -v "$program" >/dev/null || [[ -x /usr/sbin/$program ]] ||
    { echo "$program is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
export ARTIFACT_DIR=${ARTIFACT_DIR:-$build/window-bench}
mkdir -p "$ARTIFACT_DIR"

# The probe that notes the first bridge reply, preloaded into the program for the start-up figures.
export TDM_FIRST_REPLY_PROBE=$ARTIFACT_DIR/first_reply_probe.so
cc -shared -fPIC -O2 -o "$TDM_FIRST_REPLY_PROBE" "$here/bench/window/first_reply_probe.c" -ldl

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== start-up"
node "$here/bench/window/startup-bench.mjs"
echo "== 100 downloads running"
node "$here/bench/window/load-bench.mjs"
echo "== idle with 10 finished downloads"
node "$here/bench/window/idle-bench.mjs"
