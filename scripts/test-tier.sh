#!/usr/bin/env bash
# Runs one test tier against an existing build. Each tier is defined here once; the Makefile's
# test-* targets and scripts/run-tests.sh call it.
#
#   scripts/test-tier.sh TIER [build-dir]
#
# Tiers: cpp, sanitized, typecheck, ui, localstack, fuzz, integration, package, lint-cpp, lint-ui,
# and windows (the cross-built Windows tests under Wine; its build-dir is make build-windows's).
set -euo pipefail
cd "$(dirname "$0")/.."
tier=${1:?usage: $0 TIER [build-dir]}
build=${2:-build}

case "$tier" in
  cpp) exec ctest --test-dir "$build" --output-on-failure -j2 --timeout 300 ;;
  sanitized) exec scripts/run-sanitized-tests.sh "$build" ;;
  typecheck) exec npx tsc --noEmit -p . ;;
  ui) exec npx vitest run ;;
  localstack)
    exec env SELKA_LOCALSTACK_BIN="$PWD/$build/selka-localstack" \
      npx vitest run --config vitest.localstack.config.ts ;;
  fuzz) exec scripts/fuzz-all.sh ;;
  integration)
    exec env SELKA_APP="$PWD/$build/selka-rezi" SELKA_LOCALSTACK_BIN="$PWD/$build/selka-localstack" \
      scripts/test-session.sh -- npx vitest run --config vitest.integration.config.ts ;;
  package) exec tests/package/test-package.sh "$build" ;;
  lint-cpp) exec scripts/lint-cpp.sh "$build" ;;
  windows)
    exec scripts/wine-session.sh -- ctest --test-dir "${2:-build-windows}" --output-on-failure \
      --timeout 120 ;;
  lint-ui) exec npm run --silent lint ;;
  *) echo "unknown tier: $tier" >&2; exit 2 ;;
esac
