#!/usr/bin/env bash
# Starts into a folder crowded with listed downloads of one name, and other downloads' cancels
# during a flood of such starts, through tdm-commands (bench/crowded_folder_bench.py tells the
# details). Ratios against a start of a name of its own and a cancel at rest, measured in the same
# run; with OLD_COMMANDS (another build's tdm-commands, e.g. of an earlier commit) also the ratios
# of that build's figures to this one's. Not a test: nothing here fails on a number.
#
#   BUILD_DIR=build-bench bench/crowded_folder_bench.sh [LISTED]   (scripts/bench.sh calls it)
#   OLD_COMMANDS=../old/build/bench/tdm-commands BUILD_DIR=build bench/crowded_folder_bench.sh 3000
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
commands=$build/bench/tdm-commands
[[ -x $commands ]] || { echo "tdm-commands not found at $commands (build its target)" >&2; exit 1; }
programs=("this=$commands")
[[ -n ${OLD_COMMANDS:-} ]] && programs+=("old=$OLD_COMMANDS")
echo "Crowded folder: ${1:-2500} listed downloads of one name, 8 segments each ($(nproc) CPUs)"
python3 "$here/bench/crowded_folder_bench.py" --listed "${1:-2500}" "${programs[@]}"
