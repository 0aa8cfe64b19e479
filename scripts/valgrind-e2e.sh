#!/usr/bin/env bash
# Runs the end-to-end tests with every start of the program under valgrind's
# memcheck: an invalid access, a use of an uninitialised value or a block
# still allocated at exit (a leak of any kind) in any run fails it. Builds
# build-valgrind/ (Debug); extra arguments go to the test binaries, e.g.
# --gtest_filter=KorvaneRunTest.SharedRunCases.
#
#   VALGRIND_E2E_TARGETS   the end-to-end test targets to run
#                          (default: korvane_e2e_tests)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/install-missing.sh valgrind

build="build-valgrind"
read -r -a targets <<<"${VALGRIND_E2E_TARGETS:-korvane_e2e_tests}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j2 --target korvane "${targets[@]}"

# One log per run of the program; the runs of the unprivileged-user tests
# write theirs too.
logs="$PWD/$build/valgrind-logs"
rm -rf "$logs"
mkdir -p "$logs"
chmod 1777 "$logs"
valgrind=$(command -v valgrind)
export KORVANE_TEST_WRAPPER="$valgrind --tool=memcheck
  --leak-check=full --show-leak-kinds=all
  --errors-for-leak-kinds=all --track-origins=yes
  --child-silent-after-fork=yes --error-exitcode=99 --log-file=$logs/run-%p.log"

status=0
for t in "${targets[@]}"; do
  "$build/$t" "$@" || status=1
done

runs=0
errors=0
for log in "$logs"/run-*.log; do
  [ -e "$log" ] || continue
  runs=$((runs + 1))
  if ! grep -q 'ERROR SUMMARY: 0 errors' "$log"; then
    errors=$((errors + 1))
    echo "== $log"
    cat "$log"
  fi
done
echo "valgrind: ${runs} runs of korvane, ${errors} with errors" \
     "(logs in ${build}/valgrind-logs)"
if [ "$runs" -eq 0 ] || [ "$errors" -ne 0 ] || [ "$status" -ne 0 ]; then
  exit 1
fi
