#!/usr/bin/env bash
# Runs every test suite: C++ (CTest, including the display and keyring tests, which start their
# own private sessions), the UI layer's unit tests, the local stack's tests and fuzzers, and the
# integration tests of the real app under Xvfb. Runs them all, then fails if any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

passed=0
failed=0
failures=()
suite() {
  local name=$1
  shift
  echo
  echo "=== $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$name")
  fi
}

suite "C++ tests (CTest)" ctest --test-dir "$build" --output-on-failure -j2 --timeout 300
suite "C++ tests under ASan and UBSan" scripts/run-sanitized-tests.sh "$build"
suite "UI type check" npx tsc --noEmit -p .
suite "UI unit tests (Vitest)" npx vitest run
if [[ -f vitest.localstack.config.ts ]]; then
  suite "local stack tests" env SELKA_LOCALSTACK_BIN="$PWD/$build/selka-localstack" \
    npx vitest run --config vitest.localstack.config.ts
fi
if [[ -x scripts/fuzz-localstack.sh ]]; then
  suite "local stack fuzzers" scripts/fuzz-localstack.sh
fi
suite "integration tests (real app under Xvfb)" env SELKA_APP="$PWD/$build/selka-rezi" \
  SELKA_LOCALSTACK_BIN="$PWD/$build/selka-localstack" \
  scripts/test-session.sh -- npx vitest run --config vitest.integration.config.ts
suite "Debian package (build, lintian, dpkg -i, scheme handler, installed app, removal)" \
  tests/package/test-package.sh "$build"

echo
if ((failed)); then
  printf 'failed suites:\n'
  printf '  %s\n' "${failures[@]}"
fi
echo "suites: $passed passed, $failed failed"
((failed == 0))
