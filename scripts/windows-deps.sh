#!/usr/bin/env bash
# Cross-builds, with MinGW-w64, the libraries the Windows host needs and Windows lacks, from
# Debian's own source packages, into a cache in the build folder:
#
#   scripts/windows-deps.sh [build-dir]     (default build-windows)
#
# Each package is fetched with `apt-get source` (the deb-src entry comes from
# scripts/install-deps.sh), its files are checked against the SHA-256 sums its .dsc lists, and it
# is built once per version: <build-dir>/deps/<package>-<version>/ holds the sources, the install
# prefix and a stamp; a later run with the same version does nothing.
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

# The version `apt-get source` would fetch, e.g. 1.0.18-1+deb12u1, read from its .dsc file name.
source_version() {
  apt-get source --print-uris -qq "$1" 2>/dev/null |
    sed -n "s/^'[^']*' $1_\(.*\)\.dsc .*/\1/p" | head -1
}

# Fetches and unpacks package $1 at version $2 into $3/src, checking every file of the .dsc.
fetch_source() {
  local package=$1 version=$2 dir=$3
  local download=$dir/download
  rm -rf "$download" "$dir/src"
  mkdir -p "$download"
  # apt would fetch as its sandbox user, who may not reach the build folder; it does so as the
  # caller instead of warning. The files are checked below either way.
  # No "=version": for a name that is also a binary package, apt reads that as the binary's
  # version. The .dsc's name says which version came.
  (cd "$download" && apt-get source -qq -o APT::Sandbox::User="$(id -un)" --download-only \
    "$package" >/dev/null)
  local dsc=$download/${package}_$version.dsc
  [[ -f $dsc ]] || { echo "windows-deps: apt fetched another version of $package" >&2; exit 1; }
  # The Checksums-Sha256 block: one " <sum> <size> <file>" line per file, up to the next field.
  local sums
  sums=$(awk '/^Checksums-Sha256:/ {on = 1; next} /^[^ ]/ {on = 0} on {print $1 "  " $3}' "$dsc")
  if [[ -z "$sums" ]]; then
    echo "windows-deps: $dsc lists no SHA-256 sums" >&2
    exit 1
  fi
  (cd "$download" && sha256sum --check --quiet <<<"$sums") || {
    echo "windows-deps: $package $version does not match its .dsc" >&2
    exit 1
  }
  dpkg-source --no-check -x "$dsc" "$dir/src" >/dev/null
}

# Runs "build_<name>" for package $1 unless its current version is already built.
cached_build() {
  local package=$1 name=$2
  local version
  version=$(source_version "$package")
  if [[ -z "$version" ]]; then
    echo "windows-deps: no source package $package (is the deb-src entry there? run make deps)" >&2
    exit 1
  fi
  local dir=$deps/$name-$version
  if [[ -f "$dir/built" ]]; then
    ln -sfn "$dir/prefix" "$deps/$name"
    return
  fi
  echo "windows-deps: building $package $version for Windows"
  rm -rf "$dir"
  mkdir -p "$dir"
  fetch_source "$package" "$version" "$dir"
  "build_$name" "$dir/src" "$dir/prefix" >"$dir/build.log" 2>&1 || {
    echo "windows-deps: building $package failed; see $dir/build.log" >&2
    tail -20 "$dir/build.log" >&2
    exit 1
  }
  touch "$dir/built"
  ln -sfn "$dir/prefix" "$deps/$name"
}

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
