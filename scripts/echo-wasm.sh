#!/usr/bin/env bash
# Builds the capture path's echo canceller to WebAssembly: WebRTC's echo canceller and sinc
# resampler from Debian's webrtc-audio-processing source package with
# voice/echo/native/webrtc_echo.cc, by clang++ for wasm32 against Debian's wasi-libc and libc++,
# with no exceptions and no threads (the worklet runs it on its one audio thread):
#
#   scripts/echo-wasm.sh [build-dir]     (default build) -> <build-dir>/echo/webrtc_echo.wasm
#
# The source package is fetched and checked once per version (scripts/debian-source.sh); the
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

# WebRTC's echo canceller: the sources it needs, with their headers where its includes expect
# them (webrtc/...).
build_webrtc() {
  local src=$1 prefix=$2
  local files=(
    modules/audio_processing/aec/{aec_core.c,aec_rdft.c,aec_resampler.c,echo_cancellation.c}
    modules/audio_processing/utility/{delay_estimator.c,delay_estimator_wrapper.c}
    common_audio/ring_buffer.c
    common_audio/signal_processing/randomization_functions.c
    common_audio/resampler/{push_sinc_resampler.cc,sinc_resampler.cc}
    system_wrappers/source/aligned_malloc.cc
  )
  mkdir -p "$prefix"
  (cd "$src" && find webrtc -name '*.h' -exec cp --parents {} "$prefix/" \;)
  (cd "$src" && for f in "${files[@]}"; do cp --parents "webrtc/$f" "$prefix/"; done)
  printf '%s\n' "${files[@]}" >"$prefix/sources.txt"
}

cached_build webrtc-audio-processing webrtc
webrtc=$deps/webrtc
out=$build/echo/webrtc_echo.wasm
objs=$build/echo/webrtc-obj
rm -rf "$objs"
mkdir -p "$objs"
# No exceptions, no threads: the worklet runs the canceller on its one audio thread. The
# canceller's C runs as written; checks abort.
common=(--target=wasm32-wasi --sysroot=/ -O2 -ffast-math -DNDEBUG
  -DWEBRTC_POSIX -I"$root/voice/echo/native/shim" -I"$webrtc")
while read -r f; do
  case $f in
    *.c) "$clang" "${common[@]}" -isystem /usr/include/wasm32-wasi -std=c11 -w -c "$webrtc/webrtc/$f" -o "$objs/$(basename "$f").o" ;;
    *.cc) "$clangxx" "${common[@]}" -nostdinc++ -isystem /usr/include/wasm32-wasi/c++/v1 \
      -isystem /usr/include/wasm32-wasi -std=c++17 -fno-exceptions -fno-rtti -w -c "$webrtc/webrtc/$f" -o "$objs/$(basename "$f").o" ;;
  esac
done <"$webrtc/sources.txt"
"$clangxx" "${common[@]}" -nostdinc++ -isystem /usr/include/wasm32-wasi/c++/v1 \
  -isystem /usr/include/wasm32-wasi -std=c++17 -fno-exceptions -fno-rtti -Wall -Wextra \
  -c "$root/voice/echo/native/webrtc_echo.cc" -o "$objs/webrtc_echo.o"
"$clangxx" --target=wasm32-wasi -mexec-model=reactor -L/usr/lib/wasm32-wasi "$objs"/*.o "$rt" \
  -nodefaultlibs -lc++ -lc++abi -lc -lm \
  -Wl,--strip-all -Wl,--export=malloc -Wl,--export=free -o "$out.new"
mv -f "$out.new" "$out"
