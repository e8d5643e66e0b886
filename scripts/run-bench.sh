#!/usr/bin/env bash
# Runs the benchmarks and prints their figures side by side. Each runs in its own private
# display session; nothing here asserts a speed.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

echo "=== start-up and idle memory"
scripts/test-session.sh -- bench/startup/startup_bench.py "$build/selka-rezi"

for script in bench/*/run.sh; do
  [[ -x "$script" ]] || continue
  echo
  echo "=== $script"
  "$script" "$build"
done

echo
echo "=== conversation and voice (real app against the local stack)"
scripts/test-session.sh -- npx vitest run --config bench/vitest.config.ts

echo
echo "=== soak: ${SOAK_MINUTES:-30} minutes of the app signed in (SOAK_MINUTES=480 for a working day)"
scripts/test-session.sh -- npx vitest run --config bench/soak/vitest.config.ts
