#!/usr/bin/env bash
# Places a signed release in an update channel folder: copies the program in, signs it with the
# minisign tool and writes latest.json offering it. The local stack serves such a folder with
# --updates-dir.
#
#   scripts/sign-release.sh --version 0.1.3 --updates-dir DIR [--key KEY] [--notes TEXT]
#                           [--base-url URL] [--target TARGET] PROGRAM
#
# --target is the update target the manifest offers the package for: linux-x86_64 (the
# default; the package is the program) or windows-x86_64 (the package is the installer,
# selka-rezi-setup-<version>.exe, from scripts/package-windows.sh).
#
# --key defaults to the development TEST key in tests/update-keys/, which only builds made with
# the default update public key accept. Real releases are signed with their own key, kept
# outside this repository. Without --base-url the package URL is relative to the manifest, which
# the local stack resolves against its own address.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

version=""
dir=""
key=""
notes=""
base_url=""
target=linux-x86_64
while [[ $# -gt 0 ]]; do
  case "$1" in
    --version) version=$2; shift 2 ;;
    --updates-dir) dir=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --base-url) base_url=${2%/}/; shift 2 ;;
    --target) target=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    --) shift; break ;;
    -*) echo "sign-release: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[[ $# -eq 1 && -n "$version" && -n "$dir" ]] || { sed -n '5,6p' "$0" >&2; exit 2; }
program=$1
[[ -f "$program" ]] || { echo "sign-release: no such program: $program" >&2; exit 1; }
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$ ]] ||
  { echo "sign-release: not a version: $version" >&2; exit 1; }
command -v minisign >/dev/null || { echo "sign-release: the minisign tool is not installed" >&2; exit 1; }
if [[ -z "$key" ]]; then
  key="$root/tests/update-keys/test-release.key"
  echo "sign-release: signing with the development TEST key" >&2
fi

case "$target" in
  linux-x86_64) name="selka-rezi-$version" ;;
  windows-x86_64) name="selka-rezi-setup-$version.exe" ;;
  *) echo "sign-release: unknown target: $target" >&2; exit 2 ;;
esac
mkdir -p "$dir"
# Write beside, then rename: the channel never serves a half-copied package or manifest.
cp "$program" "$dir/.$name.tmp"
chmod 0755 "$dir/.$name.tmp"
mv -f "$dir/.$name.tmp" "$dir/$name"
minisign -S -s "$key" -m "$dir/$name" -x "$dir/$name.minisig" \
  -t "timestamp:$(date +%s)	file:$name	version:$version" >/dev/null

pub_date=$(date -u +%Y-%m-%dT%H:%M:%SZ)
signature=$(base64 -w0 "$dir/$name.minisig")
VERSION=$version NOTES=$notes PUB_DATE=$pub_date URL="$base_url$name" SIGNATURE=$signature \
  TARGET=$target \
  node -e '
    const e = process.env;
    const manifest = { version: e.VERSION, notes: e.NOTES, pub_date: e.PUB_DATE,
      platforms: { [e.TARGET]: { url: e.URL, signature: e.SIGNATURE } } };
    process.stdout.write(JSON.stringify(manifest, null, 2) + "\n");' >"$dir/.latest.json.tmp"
mv -f "$dir/.latest.json.tmp" "$dir/latest.json"
echo "sign-release: $dir/latest.json offers $version ($name)"
