#!/usr/bin/env bash
# The display-free C++ tests once more, built with AddressSanitizer and UBSan: memory errors and
# undefined behaviour in the host's logic and the local stack fail the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$PWD/${1:-build}/asan
tests=(host_core_test host_commands_test platform_linux_test auth_storage_test capture_test wipe_mode_test updater_test
  selka_localstack_tests)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DSELKA_SANITIZE=ON -DSELKA_WERROR=ON \
  -DSELKA_UI_DIST="$PWD/${1:-build}/ui" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${tests[@]}"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for t in "${tests[@]}"; do
  bin=$(find "$build" -type f -name "$t" -perm -u+x | head -n 1)
  echo "--- $t"
  (cd "$(dirname "$bin")" && "$bin" --gtest_brief=1)
  echo "$t: clean"
done
