#!/usr/bin/env bash
# The Windows capture path under Wine against the Linux X11 path, in one run and on the same
# synthetic 1920 x 1080 desktop: bench_capture on a private Xvfb + openbox session, then
# bench_capture_windows on a private Wine session (scripts/wine-session.sh), then the figures
# side by side. Equal JPEG sizes show that both encoded the same pixels to the same bytes.
#
#   bench/capture/windows/run.sh [linux-build] [windows-build] [iterations]
#
# Build first: make build && make build-windows.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
linux_build=${1:-$root/build}
windows_build=${2:-$root/build-windows}
iterations=${3:-15}
screen=${SELKA_SCREEN:-1920x1080x24}
linux_bench=$linux_build/bench/capture/bench_capture
windows_bench=$windows_build/bench/capture/windows/bench_capture_windows.exe
[[ -x $linux_bench ]] || { echo "no $linux_bench; run make build first" >&2; exit 1; }
[[ -f $windows_bench ]] || { echo "no $windows_bench; run make build-windows first" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
SELKA_SCREEN=$screen "$root/scripts/test-session.sh" --no-keyring -- "$linux_bench" "$iterations" \
  2>&1 | grep -v '^dbus-daemon' | tee "$out/linux"
SELKA_SCREEN=$screen "$root/scripts/wine-session.sh" -- /usr/lib/wine/wine64 "$windows_bench" \
  "$iterations" 2>&1 | grep -v '^wine-session' | tee "$out/windows"

# "<label> <ms> ms [<size> <unit>]" lines of both, by the stage they measure.
figure() {
  awk -v label="$2" 'index($0, label) == 1 {
      rest = substr($0, length(label) + 1); n = split(rest, w, " ")
      printf "%s", w[1]; if (n >= 4 && w[4] ~ /^(bytes|chars)$/) printf " (%s %s)", w[3], w[4]
      exit }' <(sed 's/\r$//; s/^  //' "$out/$1")
}
row() {
  local linux windows
  linux=$(figure linux "$2")
  windows=$(figure windows "$3")
  printf '| %s | %s | %s |\n' "$1" "${linux:-–}" "${windows:-–}"
}
echo
echo "screen $screen, median of $iterations runs (ms, and the size of what the stage made)"
echo "| stage | Linux, X11 | Windows, Wine |"
echo "|---|---|---|"
row "display grab to RGBA" "grab (XGetImage, to RGBA)" "grab (BitBlt, to RGBA)"
row "encode_jpeg" "encode (encode_jpeg)" "encode (encode_jpeg)"
row "base64" "base64" "base64"
row "whole capture (worker, listing, fallback, grab, encode, JSON)" \
  "whole capture_frames command" "whole capture_frames work"
row "window grab, 1400 x 900" "window grab, 1400 x 900, uncovered" \
  "window grab, 1400 x 900, uncovered"
row "  with a 320 x 264 window over it" "  same, 320 x 264 window over it" \
  "  same, 320 x 264 window over it"
