#!/usr/bin/env bash
# Runs every test suite: the C++ lint, C++ (CTest, including the display and keyring tests, which
# start their own private sessions), the same display-free tests under sanitizers, the UI layer's
# type check, lint and unit tests, the local stack's tests and fuzzers, the integration tests of
# the real app under Xvfb, and the cross-built Windows tests under Wine. Runs them all, then fails
# if any failed. Each suite is one tier of scripts/test-tier.sh.
#
#   scripts/run-tests.sh [build-dir] [windows-build-dir]
set -uo pipefail
cd "$(dirname "$0")/.."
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
  echo
  echo "=== $name"
  if scripts/test-tier.sh "$tier" "$dir" 2>&1 | tee "$logs/$tier.log"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$name ($logs/$tier.log)")
    failed_tiers+=("$tier")
  fi
}
failed_tiers=()

# The lines that name a failing test: Vitest's FAIL and × lines, CTest's failed list, compiler and
# linter errors. Colour codes are removed first.
failing_tests() {
  sed 's/\x1b\[[0-9;]*m//g' "$1" |
    grep -E '^ *(FAIL |×|✗)|\(Failed\)|\*\*\*Failed|Failed +[0-9.]+ sec|error:|AssertionError|Error: ' |
    awk '!seen[$0]++' | head -40
}

suite "C++ lint (clang-format, clang-tidy)" lint-cpp
suite "UI lint (ESLint, Prettier)" lint-ui
suite "C++ tests (CTest)" cpp
suite "C++ tests under ASan and UBSan" sanitized
suite "UI type check" typecheck
suite "UI unit tests (Vitest)" ui
suite "local stack tests" localstack
suite "fuzzers (host and local stack, 20 s each)" fuzz
suite "integration tests (real app under Xvfb)" integration
suite "Windows host under Wine (cross-built display-free and platform tests)" windows "$windows_build"
suite "Debian package (build, lintian, dpkg -i, scheme handler, installed app, removal)" package

# End-to-end tests get a second try (see vitest.integration.config.ts); name each one that needed it.
retried=$(sed 's/\x1b\[[0-9;]*m//g' "$logs"/*.log | grep -F '(retry x' | awk '!seen[$0]++')
if [[ -n "$retried" ]]; then
  echo
  echo "passed only on a retry:"
  echo "$retried"
fi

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
