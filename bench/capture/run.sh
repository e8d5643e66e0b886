#!/usr/bin/env bash
# Runs the capture benchmark on a private Xvfb + openbox session at 1920x1080 and 3840x2160,
# then what keeping an app out of pictures adds at 1920x1080 (bench_privacy), then the
# desktop-portal path against the X11 path at 1920x1080: a private Wayland session
# (scripts/wayland-session.sh) inside the Xvfb session, so that both paths run in one process.
#
#   bench/capture/run.sh [--warm-memory] [build-dir] [iterations]
#
# --warm-memory keeps freed memory in the process (one malloc arena, no trimming, no mmap for
# large blocks), so the figures show the work itself rather than the cost of faulting in fresh
# pages, which is extreme on some virtual machines (the last line of the output measures it).
#
# Build first (an optimised build gives meaningful figures):
#   cmake -S . -B build/capture -DCMAKE_BUILD_TYPE=RelWithDebInfo
#   cmake --build build/capture --target bench_capture bench_portal
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [[ ${1:-} == --warm-memory ]]; then
  export MALLOC_ARENA_MAX=1 MALLOC_MMAP_THRESHOLD_=268435456 MALLOC_TRIM_THRESHOLD_=1073741824
  shift
fi
build=${1:-$root/build/capture}
iterations=${2:-15}
bench=$build/bench/capture/bench_capture
[[ -x $bench ]] || { echo "no $bench; build the bench_capture target first" >&2; exit 1; }
command -v import >/dev/null || { echo "ImageMagick's import is needed for the comparison" >&2; exit 1; }
for screen in 1920x1080x24 3840x2160x24; do
  SELKA_SCREEN=$screen "$root/scripts/test-session.sh" --no-keyring -- "$bench" "$iterations" 2>&1 \
    | grep -v '^dbus-daemon'
done

privacy=$build/bench/capture/bench_privacy
[[ -x $privacy ]] || { echo "no $privacy; build the bench_privacy target first" >&2; exit 1; }
SELKA_SCREEN=1920x1080x24 "$root/scripts/test-session.sh" --no-keyring -- "$privacy" "$iterations" 2>&1 \
  | grep -v '^dbus-daemon'

portal=$build/bench/capture/bench_portal
[[ -x $portal ]] || { echo "no $portal; build the bench_portal target first" >&2; exit 1; }
SELKA_SCREEN=1920x1080x24 "$root/scripts/test-session.sh" --no-keyring -- \
  bash -c 'SELKA_BENCH_X11_DISPLAY=$DISPLAY exec "$0" -- "$@"' "$root/scripts/wayland-session.sh" \
  "$portal" "$iterations" 2>&1 | grep -v '^dbus-daemon'
