#!/usr/bin/env bash
# Sets up, builds and runs every test: UI unit tests (Vitest), the full suite under
# ASan+UBSan (unit, integration against real sshd/pseudo-terminals/HTTP, end-to-end in
# headless Chromium), the concurrency suites under ThreadSanitizer, core's unit tests cross-built
# for Windows and run under wine, a short AFL++ run of each fuzz target, the release build, and
# the Debian package made from it (installed, used and removed).
set -euo pipefail
cd "$(dirname "$0")/.."
export CI="${CI:-}"
# The SSH suites skip when no sshd can run; here a fixture that cannot start is a failure.
export VELMORA_REQUIRE_SSHD=1
scripts/setup.sh

# The suites start real shells; they must not read the rc files of the account running them (a
# slow or locked ~/.bashrc stalls every interactive shell), so ctest runs with a HOME of its own.
test_home=$(mktemp -d)
trap 'rm -rf "$test_home"' EXIT

passed=0; failed=0
count_ctest() {  # reads "N% tests passed, M tests failed out of T" from a ctest log
  local line t f
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -n 1 || true)
  [ -z "$line" ] && return 0
  t=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line"); f=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + t - f)); failed=$((failed + f))
}
status=0
log=$(mktemp -d)

echo "== UI unit tests (Vitest)"
if [ -f frontend/package.json ]; then
  (cd frontend && npx vitest run) 2>&1 | tee "$log/vitest.txt" || status=1
  v=$(sed 's/\x1b\[[0-9;]*m//g' "$log/vitest.txt" | grep -E '^ +Tests +[0-9]+' | tail -n 1 || true)
  vp=$(sed -nE 's/.* ([0-9]+) passed.*/\1/p' <<<"$v"); vf=$(sed -nE 's/.* ([0-9]+) failed.*/\1/p' <<<"$v")
  passed=$((passed + ${vp:-0})); failed=$((failed + ${vf:-0}))
fi

echo "== dev build (ASan + UBSan) and full suite"
scripts/build.sh dev
HOME="$test_home" ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --preset dev 2>&1 | tee "$log/dev.txt" || status=1
count_ctest "$log/dev.txt"

echo "== tsan build and concurrency suites"
scripts/build.sh tsan
HOME="$test_home" TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" ctest --preset tsan 2>&1 | tee "$log/tsan.txt" || status=1
count_ctest "$log/tsan.txt"

echo "== windows-core (MinGW-w64 cross-build of core and its unit tests, run under wine)"
scripts/build.sh windows-core 2>&1 | tee "$log/windows.txt" || status=1
# GoogleTest's summary: "[  PASSED  ] N tests." and, when some failed, "[  FAILED  ] M tests, ...".
wp=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\..*/\1/p' "$log/windows.txt" | tail -n 1)
wf=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below.*/\1/p' "$log/windows.txt" | tail -n 1)
passed=$((passed + ${wp:-0})); failed=$((failed + ${wf:-0}))
[ -n "$wp$wf" ] || failed=$((failed + 1))  # the build or wine failed before any test ran

echo "== fuzz targets (AFL++, 20 s each)"
# One passed per target that ran clean, one failed per target that crashed or did not run.
fz=0
scripts/fuzz.sh 20 2>&1 | tee "$log/fuzz.txt" || { fz=1; status=1; }
fp=$(grep -cE '^fuzz-result: [^ ]+ clean ' "$log/fuzz.txt" || true)
ft=$(grep -cE '^fuzz-result: ' "$log/fuzz.txt" || true)
passed=$((passed + fp)); failed=$((failed + ft - fp))
[ "$fz" -eq 0 ] || [ "$ft" -gt "$fp" ] || failed=$((failed + 1))  # failed before any target ran

echo "== release build"
scripts/build.sh release

echo "== Debian package (built from the release build, installed, used and removed)"
if deb=$(scripts/package.sh); then
  bash tests/package/package_test.sh "$deb" 2>&1 | tee "$log/package.txt" || status=1
  passed=$((passed + $(grep -c '^ok - ' "$log/package.txt" || true)))
  failed=$((failed + $(grep -c '^not ok - ' "$log/package.txt" || true)))
else
  status=1; failed=$((failed + 1))
fi

echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ] || status=1
exit $status
