#!/usr/bin/env bash
# Runs one test tier against an existing build. The tiers are defined here once: `make test`
# (scripts/run-tests.sh) runs every tier of the list below in its order, and the Makefile's
# test-* targets call single tiers.
#
#   scripts/test-tier.sh TIER [build-dir]
#   scripts/test-tier.sh --list            the tiers, one "name<TAB>what it runs" a line
#
# The windows tier's build-dir is make build-windows's (build-windows by default).
set -euo pipefail
cd "$(dirname "$0")/.."

tiers=(
  "lint-cpp	C++ lint (clang-format, clang-tidy)"
  "lint-ui	UI lint (ESLint, Prettier)"
  "cpp	C++ tests (CTest)"
  "sanitized	C++ tests under ASan and UBSan"
  "typecheck	UI type check"
  "ui	UI unit tests (Vitest)"
  "localstack	local stack tests"
  "fuzz	fuzzers (host and local stack, 20 s each)"
  "integration	integration tests (real app under Xvfb)"
  "windows	Windows host under Wine (cross-built display-free and platform tests)"
  "package	Debian package (build, lintian, dpkg -i, scheme handler, installed app, removal)"
)
if [[ ${1:-} == --list ]]; then
  printf '%s\n' "${tiers[@]}"
  exit 0
fi

tier=${1:?usage: $0 TIER [build-dir] | --list}
default_build=build
[[ $tier == windows ]] && default_build=build-windows
build=${2:-$default_build}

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
    exec scripts/wine-session.sh -- ctest --test-dir "$build" --output-on-failure \
      --timeout 120 ;;
  lint-ui) exec npm run --silent lint ;;
  *) echo "unknown tier: $tier" >&2; exit 2 ;;
esac
