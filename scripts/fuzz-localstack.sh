#!/usr/bin/env bash
# Builds the local stack's libFuzzer targets with clang 14 in their own build folder and runs each
# for a short while (default 20 seconds; pass another number of seconds as the first argument).
# Crashes are written to build/fuzz-localstack/artifacts and make the script fail.
set -euo pipefail

seconds="${1:-20}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz-localstack"
mkdir -p "$build/artifacts"

cmake -S "$root/localstack" -B "$build" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSELKA_FUZZ=ON >/dev/null
cmake --build "$build" --target localstack_fuzz_multipart localstack_fuzz_token -j2 >/dev/null

for target in multipart token; do
  corpus="$build/corpus-$target"
  mkdir -p "$corpus"
  seeds="$root/localstack/fuzz/seeds/$target"
  echo "[fuzz] $target for ${seconds}s"
  "$build/localstack_fuzz_$target" -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" "$corpus" "$seeds" 2>&1 | grep -E '^(stat::number_of_executed_units|==|SUMMARY|\[fuzz\])' || true
  if ls "$build/artifacts/$target-"* >/dev/null 2>&1; then
    echo "[fuzz] $target found a failing input in $build/artifacts" >&2
    exit 1
  fi
done
echo "[fuzz] no failures"
