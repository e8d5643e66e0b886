#!/usr/bin/env bash
# The display-free C++ tests once more, built with AddressSanitizer and UBSan: memory errors and
# undefined behaviour in the host's logic and the local stack fail the run. Which programs those
# are is the build's to say: every program registered with selka_add_gtest (see CMakeLists.txt),
# listed in display-free-tests.txt. Programs that need a display, a keyring or a session bus are
# left out because they run WebKitGTK, GTK or the Secret Service, whose own leaks and
# uninstrumented code would drown the project's.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$PWD/${1:-build}/asan

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DSELKA_SANITIZE=ON -DSELKA_WERROR=ON \
  -DSELKA_BUILD_BENCHMARKS=OFF -DSELKA_UI_DIST="$PWD/${1:-build}/ui" >/dev/null
cmake --build "$build" -j"$(nproc)" --target display_free_tests
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
mapfile -t programs <"$build/display-free-tests.txt"
((${#programs[@]})) || { echo "no display-free test programs listed in $build" >&2; exit 1; }
for bin in "${programs[@]}"; do
  name=$(basename "$bin")
  echo "--- $name"
  (cd "$(dirname "$bin")" && "$bin" --gtest_brief=1)
  echo "$name: clean"
done
