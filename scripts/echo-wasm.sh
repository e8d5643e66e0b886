#!/usr/bin/env bash
# Builds the capture path's echo canceller to WebAssembly: speexdsp (echo canceller,
# preprocessor, resampler) from Debian's source package with voice/echo/native/echo_canceller.c,
# compiled by clang for wasm32 against Debian's wasi-libc:
#
#   scripts/echo-wasm.sh [build-dir]     (default build) -> <build-dir>/echo/echo_canceller.wasm
#
# The source package is fetched and checked once per version (scripts/debian-source.sh); the
# module itself is compiled again on every run, which takes a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
mkdir -p "$build/deps" "$build/echo"
deps=$(cd "$build/deps" && pwd)
tag=echo-wasm
# shellcheck source=scripts/debian-source.sh
source "$root/scripts/debian-source.sh"

# The sources are compiled with the module below; here the one generated header is written.
build_speexdsp() {
  local src=$1 prefix=$2
  mkdir -p "$prefix/include/speex" "$prefix/libspeexdsp"
  cp "$src"/include/speex/*.h "$prefix/include/speex/"
  sed -e 's/@INCLUDE_STDINT@/#include <stdint.h>/' -e 's/@SIZE16@/int16_t/' -e 's/@USIZE16@/uint16_t/' \
    -e 's/@SIZE32@/int32_t/' -e 's/@USIZE32@/uint32_t/' \
    "$src/include/speex/speexdsp_config_types.h.in" >"$prefix/include/speex/speexdsp_config_types.h"
  cp "$src"/libspeexdsp/*.[ch] "$prefix/libspeexdsp/"
}

cached_build speexdsp speexdsp
speex=$deps/speexdsp

clang="clang-16"
rt=/usr/lib/llvm-16/lib/clang/16/lib/wasi/libclang_rt.builtins-wasm32.a
out=$build/echo/echo_canceller.wasm
# Floating point with speexdsp's own FFT; its warnings go nowhere (the module has no console),
# and nothing is imported: no WASI calls, so the audio thread instantiates it without glue.
"$clang" --target=wasm32-wasi --sysroot=/ -isystem /usr/include/wasm32-wasi \
  -L/usr/lib/wasm32-wasi -O2 -ffast-math -std=c11 -mexec-model=reactor \
  -DFLOATING_POINT -DUSE_SMALLFT -DEXPORT= \
  -DOVERRIDE_SPEEX_WARNING -DOVERRIDE_SPEEX_WARNING_INT -DOVERRIDE_SPEEX_NOTIFY -DOVERRIDE_SPEEX_FATAL \
  -include "$root/voice/echo/native/speex_quiet.h" \
  -I"$speex/include" -I"$speex/libspeexdsp" \
  "$root/voice/echo/native/echo_canceller.c" \
  "$speex"/libspeexdsp/{mdf,preprocess,resample,fftwrap,smallft,filterbank}.c \
  "$rt" -nodefaultlibs -lc -lm \
  -Wl,--strip-all -Wl,--export=malloc -Wl,--export=free \
  -o "$out.new"
mv -f "$out.new" "$out"
