#!/usr/bin/env bash
# Runs every test suite, one for each tier that scripts/test-tier.sh lists, in its order: lint, C++
# (CTest, including the display and keyring tests, which start their own private sessions), the
# display-free tests under sanitizers, the UI layer's type check and unit tests, the local stack's
# tests and fuzzers, the integration tests of the real app under Xvfb, the cross-built Windows
# tests under Wine and the Debian package. Runs them all, then fails if any failed.
#
#   scripts/run-tests.sh [build-dir] [windows-build-dir]
#
# The C++ lint reads the build and changes nothing, so it runs beside the other suites at the
# lowest priority (SELKA_LINT_BESIDE=0 runs it first, in line): it takes the time the other
# suites leave idle, mostly while the integration tests wait on the app, instead of holding them
# up for minutes. Its output comes after the last suite's.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
build=${1:-build}
windows_build=${2:-build-windows}

# Each suite's output is also kept in $logs, so that the summary at the end can name the failing
# tests: CI keeps only the tail of a run.
logs=$build/test-logs
mkdir -p "$logs"
passed=0
failed=0
failures=()
suite() {
  local name=$1 tier=$2 dir=${3:-$build}
  local started=$SECONDS
  echo
  echo "=== $name"
  if scripts/test-tier.sh "$tier" "$dir" 2>&1 | tee "$logs/$tier.log"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$name ($logs/$tier.log)")
    failed_tiers+=("$tier")
  fi
  timings+=("$(printf '%5d s  %s' $((SECONDS - started)) "$name")")
}
timings=()
failed_tiers=()

# The lines that name a failing test: Vitest's FAIL and × lines, CTest's failed list, compiler and
# linter errors. Colour codes are removed first.
failing_tests() {
  sed 's/\x1b\[[0-9;]*m//g' "$1" |
    grep -E '^ *(FAIL |×|✗)|\(Failed\)|\*\*\*Failed|Failed +[0-9.]+ sec|error:|AssertionError|Error: ' |
    awk '!seen[$0]++' | head -40
}

beside_tier=lint-cpp
beside_name=""
beside_pid=""
if [[ ${SELKA_LINT_BESIDE:-1} == 1 ]]; then
  beside_name=$(scripts/test-tier.sh --list | awk -F'\t' -v t="$beside_tier" '$1 == t { print $2 }')
  (
    started=$SECONDS
    SELKA_WINDOWS_BUILD=$windows_build nice -n 19 scripts/test-tier.sh "$beside_tier" "$build"
    status=$?
    echo $((SECONDS - started)) >"$logs/$beside_tier.seconds"
    exit $status
  ) >"$logs/$beside_tier.log" 2>&1 </dev/null &
  beside_pid=$!
fi

# The list comes in on its own descriptor, so that no suite can read it from standard input.
while IFS=$'\t' read -r -u 3 tier name; do
  [[ -n $beside_pid && $tier == "$beside_tier" ]] && continue
  dir=$build
  [[ $tier == windows ]] && dir=$windows_build
  suite "$name" "$tier" "$dir"
done 3< <(scripts/test-tier.sh --list)

if [[ -n $beside_pid ]]; then
  echo
  echo "=== $beside_name (run beside the other suites)"
  wait "$beside_pid"
  status=$?
  # Wall time at the lowest priority, beside the suites above.
  timings+=("$(printf '%5d s  %s (beside the others)' "$(cat "$logs/$beside_tier.seconds" 2>/dev/null || echo 0)" "$beside_name")")
  cat "$logs/$beside_tier.log"
  if ((status == 0)); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$beside_name ($logs/$beside_tier.log)")
    failed_tiers+=("$beside_tier")
  fi
fi

# End-to-end tests get a second try (see vitest.integration.config.ts); name each one that needed it.
retried=$(sed 's/\x1b\[[0-9;]*m//g' "$logs"/*.log | grep -F '(retry x' | awk '!seen[$0]++')
if [[ -n "$retried" ]]; then
  echo
  echo "passed only on a retry:"
  echo "$retried"
fi

echo
echo "time per suite:"
printf '%s\n' "${timings[@]}"
echo
if ((failed)); then
  printf 'failed suites:\n'
  printf '  %s\n' "${failures[@]}"
  for tier in "${failed_tiers[@]}"; do
    echo
    echo "--- failing in $tier:"
    failing_tests "$logs/$tier.log"
  done
fi
echo "suites: $passed passed, $failed failed"
((failed == 0))
