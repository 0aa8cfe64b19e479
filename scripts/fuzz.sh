#!/usr/bin/env bash
# Runs each fuzz target for a given time, one after the other.
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]     default: 60 s, every target
#
# Each target starts from its committed seeds (fuzz/corpus/<target>/) and
# from what earlier runs found (build-fuzz/corpus/<target>/, where new
# inputs are kept). A crash, hang, leak or sanitizer report is saved in
# build-fuzz/findings/<target>/; copy it into fuzz/corpus/<target>/ as a
# regression case once the fault is mended. Exits non-zero when a target
# found something.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(text_lines command_line timestamp reg_file posix_locale)
fi

fuzz/build.sh

failed=0
summary=()
for t in "${targets[@]}"; do
  fuzzer="build-fuzz/${t}_fuzzer"
  corpus="build-fuzz/corpus/${t}_fuzzer"
  findings="build-fuzz/findings/${t}_fuzzer"
  log="build-fuzz/${t}_fuzzer.log"
  mkdir -p "$corpus" "$findings"
  dict=()
  [ -f "fuzz/${t}_fuzzer.dict" ] && dict=("-dict=fuzz/${t}_fuzzer.dict")
  before=$(find "$findings" -type f | wc -l)
  echo "== ${t}_fuzzer: ${seconds} s"
  status=0
  timeout --signal=KILL "$((seconds + 120))" "$fuzzer" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" \
    "$corpus" "fuzz/corpus/${t}_fuzzer" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  units=$(find "$corpus" -type f | wc -l)
  found=$(($(find "$findings" -type f | wc -l) - before))
  line="${t}_fuzzer: ${runs:-?} runs, cov ${cov:-?}, ft ${ft:-?},"
  line+=" corpus ${units}, findings ${found}"
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=1
    line+=" (exit ${status}; see ${log})"
    grep -E 'runtime error|ERROR|property failed|SUMMARY|Test unit written' \
      "$log" | head -6
  fi
  summary+=("$line")
done

echo
echo "Fuzzing summary (${seconds} s each):"
printf '  %s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
  echo "Findings saved in build-fuzz/findings/"
  exit 1
fi
