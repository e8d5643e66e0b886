#!/usr/bin/env bash
# Builds the Windows installer with NSIS (makensis) from packaging/windows/selka-rezi.nsi:
#
#   scripts/package-windows.sh [build-dir]        build-dir/selka-rezi-setup-<version>.exe
#                                                 of build-dir/selka-rezi.exe (make package-windows)
#   scripts/package-windows.sh --program EXE --version V --out SETUP [--identifier ID] [--fast]
#                                                 any program as any version (the tests' releases;
#                                                 --fast compresses less, for speed)
#
# The version defaults to package.json's, the identifier to the Makefile's IDENTIFIER.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build=""
program=""
version=""
out=""
identifier=${IDENTIFIER:-dev.selkarezi.companion}
fast=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --program) program=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --identifier) identifier=$2; shift 2 ;;
    --fast) fast=(-DFAST); shift ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    -*) echo "package-windows: unknown option $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
build=${build:-build-windows}
[[ -n $version ]] || version=$(node -p 'require(process.argv[1]).version' "$root/package.json")
[[ -n $program ]] || program=$build/selka-rezi.exe
[[ -n $out ]] || out=$build/selka-rezi-setup-$version.exe
[[ -f $program ]] || { echo "package-windows: no program at $program (run make build-windows)" >&2; exit 1; }
command -v makensis >/dev/null || { echo "package-windows: makensis is missing (Debian's nsis; run make deps)" >&2; exit 1; }
# NSIS wants the version resource's four numbers; a pre-release or build part is left out there.
[[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)([-+].*)?$ ]] ||
  { echo "package-windows: not a version: $version" >&2; exit 1; }
quad="${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.${BASH_REMATCH[3]}.0"

mkdir -p "$(dirname "$out")"
# Written beside, then renamed: a failed build leaves no half installer under the final name.
tmp="$(dirname "$out")/.$(basename "$out").tmp"
makensis -V2 -INPUTCHARSET UTF8 "${fast[@]}" \
  "-DVERSION=$version" "-DVERSION_QUAD=$quad" "-DIDENTIFIER=$identifier" \
  "-DPROGRAM=$(realpath "$program")" "-DOUTFILE=$(realpath -m "$tmp")" \
  "$root/packaging/windows/selka-rezi.nsi" >&2
mv -f "$tmp" "$out"
echo "package-windows: $out ($(stat -c %s "$out") bytes)"
