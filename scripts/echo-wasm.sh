#!/usr/bin/env bash
# Builds the capture path's echo canceller to WebAssembly: speexdsp's echo canceller (from
# Debian's speexdsp source package) and WebRTC's sinc resampler (from Debian's
# webrtc-audio-processing) with voice/echo/native/echo_canceller.cc, by clang for wasm32 against
# Debian's wasi-libc and libc++, with no exceptions and no threads (the worklet runs it on its
# one audio thread):
#
#   scripts/echo-wasm.sh [build-dir]     (default build) -> <build-dir>/echo/echo_canceller.wasm
#
# The source packages are fetched and checked once per version (scripts/debian-source.sh); the
# module itself is compiled again on every run, which takes a few seconds. Nothing is imported:
# no WASI calls, so the audio thread instantiates it without glue.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
mkdir -p "$build/deps" "$build/echo"
deps=$(cd "$build/deps" && pwd)
tag=echo-wasm
# shellcheck source=scripts/debian-source.sh
source "$root/scripts/debian-source.sh"

clang="clang-16"
clangxx="clang++-16"
rt=/usr/lib/llvm-16/lib/clang/16/lib/wasi/libclang_rt.builtins-wasm32.a

# speexdsp: the echo canceller and the FFT it uses, with the one generated header written.
build_speexdsp() {
  local src=$1 prefix=$2
  mkdir -p "$prefix/include/speex" "$prefix/libspeexdsp"
  cp "$src"/include/speex/*.h "$prefix/include/speex/"
  sed -e 's/@INCLUDE_STDINT@/#include <stdint.h>/' -e 's/@SIZE16@/int16_t/' -e 's/@USIZE16@/uint16_t/' \
    -e 's/@SIZE32@/int32_t/' -e 's/@USIZE32@/uint32_t/' \
    "$src/include/speex/speexdsp_config_types.h.in" >"$prefix/include/speex/speexdsp_config_types.h"
  cp "$src"/libspeexdsp/*.[ch] "$prefix/libspeexdsp/"
}

# WebRTC's sinc resampler: the sources it needs, with their headers where its includes expect
# them (webrtc/...).
build_resampler() {
  local src=$1 prefix=$2
  local files=(
    common_audio/resampler/{push_sinc_resampler.cc,sinc_resampler.cc}
    system_wrappers/source/aligned_malloc.cc
  )
  mkdir -p "$prefix"
  (cd "$src" && find webrtc -name '*.h' -exec cp --parents {} "$prefix/" \;)
  (cd "$src" && for f in "${files[@]}"; do cp --parents "webrtc/$f" "$prefix/"; done)
  printf '%s\n' "${files[@]}" >"$prefix/sources.txt"
}

cached_build speexdsp speexdsp
cached_build webrtc-audio-processing resampler
speex=$deps/speexdsp
webrtc=$deps/resampler
out=$build/echo/echo_canceller.wasm
objs=$build/echo/obj
rm -rf "$objs"
mkdir -p "$objs"
cxx=(-nostdinc++ -isystem /usr/include/wasm32-wasi/c++/v1 -isystem /usr/include/wasm32-wasi
  -std=c++17 -fno-exceptions -fno-rtti)
common=(--target=wasm32-wasi --sysroot=/ -O2 -ffast-math -DNDEBUG)
# Floating point with speexdsp's own FFT; its warnings go nowhere (the module has no console)
# and a fatal error traps, which the audio thread sees as an exception from the call.
for f in mdf fftwrap smallft; do
  "$clang" "${common[@]}" -isystem /usr/include/wasm32-wasi -std=c11 -w \
    -DFLOATING_POINT -DUSE_SMALLFT -DEXPORT= \
    -DOVERRIDE_SPEEX_WARNING -DOVERRIDE_SPEEX_WARNING_INT -DOVERRIDE_SPEEX_NOTIFY -DOVERRIDE_SPEEX_FATAL \
    -include "$root/voice/echo/native/speex_quiet.h" -I"$speex/include" -I"$speex/libspeexdsp" \
    -c "$speex/libspeexdsp/$f.c" -o "$objs/speex_$f.o"
done
# The resampler's checks abort.
while read -r f; do
  "$clangxx" "${common[@]}" -DWEBRTC_POSIX -I"$root/voice/echo/native/shim" -I"$webrtc" "${cxx[@]}" -w \
    -c "$webrtc/webrtc/$f" -o "$objs/$(basename "$f").o"
done <"$webrtc/sources.txt"
"$clangxx" "${common[@]}" -DWEBRTC_POSIX -I"$root/voice/echo/native/shim" -isystem "$webrtc" -isystem "$speex/include" \
  "${cxx[@]}" -Wall -Wextra -c "$root/voice/echo/native/echo_canceller.cc" -o "$objs/echo_canceller.o"
"$clangxx" --target=wasm32-wasi -mexec-model=reactor -L/usr/lib/wasm32-wasi "$objs"/*.o "$rt" \
  -nodefaultlibs -lc++ -lc++abi -lc -lm \
  -Wl,--strip-all -Wl,--export=malloc -Wl,--export=free -o "$out.new"
mv -f "$out.new" "$out"
