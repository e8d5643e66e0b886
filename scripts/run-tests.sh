#!/usr/bin/env bash
# Runs every test suite: the C++ lint, C++ (CTest, including the display and keyring tests, which
# start their own private sessions), the same display-free tests under sanitizers, the UI layer's
# type check, lint and unit tests, the local stack's tests and fuzzers, and the integration tests
# of the real app under Xvfb. Runs them all, then fails if any failed. Each suite is one tier of
# scripts/test-tier.sh.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

passed=0
failed=0
failures=()
suite() {
  local name=$1 tier=$2
  echo
  echo "=== $name"
  if scripts/test-tier.sh "$tier" "$build"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$name")
  fi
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
suite "Debian package (build, lintian, dpkg -i, scheme handler, installed app, removal)" package

echo
if ((failed)); then
  printf 'failed suites:\n'
  printf '  %s\n' "${failures[@]}"
fi
echo "suites: $passed passed, $failed failed"
((failed == 0))
