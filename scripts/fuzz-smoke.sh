#!/usr/bin/env bash
# Builds the fuzz targets and runs each over its committed seeds and
# regression cases (fuzz/corpus/<target>/), then fuzzes each for a few
# seconds (FUZZ_SMOKE_SECONDS, default 5). Exits non-zero on any crash,
# hang, leak or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SMOKE_SECONDS:-5}"
targets=(text_lines command_line timestamp reg_file posix_locale)

fuzz/build.sh

work=$(mktemp -d /tmp/korvane-fuzz-smoke-XXXXXX)
failed=0
for t in "${targets[@]}"; do
  fuzzer="build-fuzz/${t}_fuzzer"
  seeds=(fuzz/corpus/"${t}_fuzzer"/*)
  mkdir -p "$work/$t/corpus" "$work/$t/findings"
  log="$work/$t/log"
  status=0
  timeout --signal=KILL 120 "$fuzzer" -timeout=10 \
    -artifact_prefix="$work/$t/findings/" "${seeds[@]}" >"$log" 2>&1 ||
    status=$?
  if [ "$status" -eq 0 ]; then
    timeout --signal=KILL "$((seconds + 60))" "$fuzzer" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/$t/findings/" "$work/$t/corpus" \
      "fuzz/corpus/${t}_fuzzer" >>"$log" 2>&1 || status=$?
  fi
  runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    echo "${t}_fuzzer: ${#seeds[@]} committed inputs pass;" \
         "${runs:-0} runs in ${seconds} s, no finding"
  else
    failed=1
    echo "${t}_fuzzer: FAILED (exit ${status})"
    grep 'Running:' "$log" | tail -1
    grep -E 'runtime error|ERROR|property failed|SUMMARY|Test unit written' \
      "$log" | head -6
    mkdir -p build-fuzz/findings/"${t}_fuzzer"
    cp -v "$work/$t/findings/"* build-fuzz/findings/"${t}_fuzzer"/ \
      2>/dev/null || true
  fi
done
rm -rf "$work"
exit "$failed"
