#!/usr/bin/env bash
# The C++ lint at zero warnings: clang-format over every C++ file of host/, localstack/ and bench/,
# then clang-tidy (.clang-tidy) over the translation units of the build's compile_commands.json.
#
#   scripts/lint-cpp.sh [build-dir]        # --fix as a second argument applies clang-format
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

mapfile -t files < <(git ls-files -co --exclude-standard -- 'host/*.cpp' 'host/*.hpp' \
  'localstack/*.cpp' 'localstack/*.hpp' 'bench/*.cpp' | sort -u)
if [[ "${2:-}" == "--fix" ]]; then
  clang-format-16 -i "${files[@]}"
fi
echo "clang-format: ${#files[@]} files"
clang-format-16 --dry-run -Werror "${files[@]}"

[[ -f "$build/compile_commands.json" ]] || {
  echo "lint-cpp: $build/compile_commands.json is missing; run make build first" >&2
  exit 2
}
# Only the project's own sources: not the generated asset table, not the fuzz targets (built by
# clang alone, outside this build).
mapfile -t units < <(printf '%s\n' "${files[@]}" | grep '\.cpp$' | grep -v -e '^localstack/fuzz/' -e '^host/fuzz/')
echo "clang-tidy: ${#units[@]} translation units"
# The build is GCC's C++23; clang 16 spells it c++2b, and it leaves libstdc++'s <expected> off
# because it reports an older concepts level than the one it implements.
run-clang-tidy-16 -quiet -j 2 -p "$build" -extra-arg=-std=c++2b -extra-arg=-U__cpp_concepts \
  -extra-arg=-D__cpp_concepts=202002L "${units[@]/#/$PWD/}" >"$build/clang-tidy.log" 2>&1 || {
  grep -E 'warning:|error:' "$build/clang-tidy.log" | sort -u
  echo "clang-tidy: see $build/clang-tidy.log" >&2
  exit 1
}
echo "clang-tidy: no warnings"

# The files only the Windows build compiles, against its compile_commands.json once
# make build-windows has made it: clang targets MinGW-w64 and reads its libstdc++.
windows_build=${SELKA_WINDOWS_BUILD:-build-windows}
if [[ -f "$windows_build/compile_commands.json" ]]; then
  mapfile -t windows_units < <(printf '%s\n' "${units[@]}" |
    grep -e '^host/platform/windows/' -e '_sodium\.cpp$')
  cxx=/usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++
  echo "clang-tidy (Windows build): ${#windows_units[@]} translation units"
  run-clang-tidy-16 -quiet -j 2 -p "$windows_build" -extra-arg=--target=x86_64-w64-mingw32 \
    -extra-arg=-isystem$cxx -extra-arg=-isystem$cxx/x86_64-w64-mingw32 -extra-arg=-std=c++2b \
    -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L \
    "${windows_units[@]/#/$PWD/}" >"$windows_build/clang-tidy.log" 2>&1 || {
    grep -E 'warning:|error:' "$windows_build/clang-tidy.log" | sort -u
    echo "clang-tidy: see $windows_build/clang-tidy.log" >&2
    exit 1
  }
  echo "clang-tidy (Windows build): no warnings"
fi
