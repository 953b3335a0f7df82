#!/usr/bin/env bash
# Runs every fuzz target of a QM_FUZZ build at once, one core each, for SECONDS each, and reports each
# target's executions, coverage, corpus and findings. A finding (a crash, a leak, a sanitizer report, an
# input over the time or memory limit) is kept in the target's findings folder and fails the run.
# Usage: scripts/fuzz.sh BUILD_DIR [SECONDS]
set -uo pipefail
build=${1:?usage: fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-180}
dict="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/Quillmere/Tests/fuzz/json.dict"
targets=(glb json5 scene camera_path)

for t in "${targets[@]}"; do
  work="$build/fuzz/$t"
  mkdir -p "$work/corpus" "$work/findings"
  "$build/qm-fuzz-seeds" "$t" "$work/seeds" || exit 1
  (
    # The readers' own budgets sit well below these limits, so reaching one is a finding.
    "$build/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 \
      -max_len=65536 -dict="$dict" -print_final_stats=1 -artifact_prefix="$work/findings/" \
      "$work/corpus" "$work/seeds" >"$work/log" 2>&1
    echo $? >"$work/status"
  ) &
done
wait

failed=0
printf '%-12s %14s %8s %8s %8s %9s\n' target executions cov ft corpus findings
for t in "${targets[@]}"; do
  work="$build/fuzz/$t"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 | grep -o '[0-9]*')
  ft=$(grep -o 'ft: [0-9]*' "$work/log" | tail -1 | grep -o '[0-9]*')
  corpus=$(find "$work/corpus" -type f | wc -l)
  findings=$(find "$work/findings" -type f | wc -l)
  printf '%-12s %14s %8s %8s %8s %9s\n' "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$corpus" "$findings"
  if [ "$(cat "$work/status")" != 0 ] || [ "$findings" != 0 ]; then
    failed=1
    echo "fuzz: $t found a fault; see $work/log and $work/findings/" >&2
  fi
done
exit $failed
