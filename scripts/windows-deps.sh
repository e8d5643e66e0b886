#!/usr/bin/env bash
# Cross-builds, with MinGW-w64, the libraries the Windows host needs and Windows lacks, from
# Debian's own source packages, into a cache in the build folder:
#
#   scripts/windows-deps.sh [build-dir]     (default build-windows)
#
# Each is fetched, checked and built once per version by scripts/debian-source.sh:
#   libsodium  Ed25519 and BLAKE2b for the update signature check
#   brotli     the packed UI assets
#   libjpeg-turbo  the screen pictures: the same source and version as the Linux build's library,
#                  so that both write the same JPEG bytes
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-windows}
mkdir -p "$build/deps"
deps=$(cd "$build/deps" && pwd)
host=x86_64-w64-mingw32
jobs=${JOBS:-2}

# source_version, fetch_source and cached_build, for packages built into "$deps".
tag=windows-deps
# shellcheck source=scripts/debian-source.sh
source "$root/scripts/debian-source.sh"

# The minimal build keeps the high-level signing and hashing calls the signature check uses.
build_sodium() {
  local src=$1 prefix=$2
  cd "$src"
  # Debian's source carries no generated configure script.
  autoreconf -fi
  ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static --enable-minimal \
    --disable-dependency-tracking CC=$host-gcc-posix CFLAGS="-O2"
  make -j"$jobs"
  make install
}

build_brotli() {
  local src=$1 prefix=$2
  cmake -S "$src" -B "$src/build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBROTLI_DISABLE_TESTS=ON
  cmake --build "$src/build" -j"$jobs"
  cmake --install "$src/build"
  # Brotli installs its static libraries as *-static.a beside DLLs; the programs link statically,
  # so the static ones take the plain names its pkg-config files use, and the DLLs go.
  local lib
  for lib in brotlicommon brotlidec brotlienc; do
    mv "$prefix/lib/lib$lib-static.a" "$prefix/lib/lib$lib.a"
    rm -f "$prefix/lib/lib$lib.dll.a" "$prefix/bin/lib$lib.dll"
  done
}

# The static library with the libjpeg 6.2 API and its SIMD code, as Debian builds it for Linux;
# neither the TurboJPEG API nor the command-line tools.
build_jpeg() {
  local src=$1 prefix=$2
  cmake -S "$src" -B "$src/build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_SHARED=OFF \
    -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON -DREQUIRE_SIMD=ON \
    -DCMAKE_ASM_NASM_COMPILER=nasm
  cmake --build "$src/build" -j"$jobs"
  cmake --install "$src/build"
}

cached_build libsodium sodium
cached_build brotli brotli
cached_build libjpeg-turbo jpeg
