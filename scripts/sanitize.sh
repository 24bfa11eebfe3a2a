#!/usr/bin/env bash
# Builds the unit and integration suites under the sanitizers and runs them, one build folder per
# sanitizer (build-asan: address + undefined behaviour, build-tsan: threads). Run by hand; heavy.
#   scripts/sanitize.sh              both, one after the other
#   scripts/sanitize.sh tsan -R Foo  one, with extra ctest arguments
# Environment: JOBS (build jobs, default 3), TEST_JOBS (tests run at once, default 2).
# Exits non-zero when a build fails or any test fails or reports.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

presets=()
while [ $# -gt 0 ] && { [ "$1" = asan ] || [ "$1" = tsan ]; }; do
  presets+=("$1")
  shift
done
[ ${#presets[@]} -gt 0 ] || presets=(asan tsan)

# The C++ suites only: the page and desktop tests drive a browser and the GTK window.
targets=(core_tests records_tests transfer_tests http_tests ftp_tests manager_tests app_tests
  bench_tests)

# ccache, when the machine has it, keeps a second build of each folder short.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi
bash "$root/scripts/install-deps.sh"

status=0
summary=()
for preset in "${presets[@]}"; do
  log="$root/build-$preset/sanitize-test.log"
  start=$(date +%s)
  if ! cmake --preset "$preset" >/dev/null ||
    ! cmake --build --preset "$preset" -j "${JOBS:-3}" --target "${targets[@]}"; then
    summary+=("$preset: build failed")
    status=1
    continue
  fi
  built=$(date +%s)
  ctest --preset "$preset" -j "${TEST_JOBS:-2}" "$@" 2>&1 | tee "$log"
  result=${PIPESTATUS[0]}
  done_at=$(date +%s)
  # A sanitizer report fails its test; this also catches one printed by a child that exited 0.
  reports=$(grep -c -E '^(==[0-9]+==ERROR|WARNING: ThreadSanitizer|SUMMARY: (Address|Undefined|Thread)Sanitizer)|runtime error:' "$log" || true)
  [ "$result" -eq 0 ] && [ "$reports" -eq 0 ] || status=1
  summary+=("$preset: build $((built - start)) s, tests $((done_at - built)) s, ctest exit $result, sanitizer lines $reports (log: $log)")
done

printf '%s\n' "${summary[@]}"
exit $status
