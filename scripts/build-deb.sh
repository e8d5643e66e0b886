#!/usr/bin/env bash
# Builds the Debian package of the app from an existing build: the executable, its desktop entry
# (which makes it the pavochat: URL handler), the icon and the package metadata.
#
#   scripts/build-deb.sh [build-dir]   ->  <build-dir>/selka-rezi_<version>_amd64.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
exe="$build/selka-rezi"
[[ -x "$exe" ]] || { echo "build-deb: $exe is missing; run make build first" >&2; exit 1; }

# The version has one definition, package.json's.
version=$(node -p "require('$root/package.json').version")

# The keys under tests/update-keys are committed, so anyone can sign an "update" with them. A
# package that trusts one is refused unless asked for explicitly (ALLOW_TEST_KEY=1), and then its
# version says so.
built_key=$(sed -n 's/^SELKA_UPDATE_PUBLIC_KEY:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[[ -n "$built_key" ]] || { echo "build-deb: no update key found in $build/CMakeCache.txt" >&2; exit 1; }
test_key=""
for pub in "$root"/tests/update-keys/*.pub; do
  [[ "$(base64 -w0 "$pub")" == "$built_key" ]] && test_key=$pub
done
if [[ -n "$test_key" ]]; then
  if [[ "${ALLOW_TEST_KEY:-}" != 1 ]]; then
    echo "build-deb: the build trusts the committed test key $test_key for updates;" >&2
    echo "build-deb: build with UPDATE_PUBLIC_KEY=<base64 of the release .pub> and UPDATE_ENDPOINT=https://...," >&2
    echo "build-deb: or pass ALLOW_TEST_KEY=1 for a test package" >&2
    exit 1
  fi
  version="$version+testkey"
  echo "build-deb: building a TEST package that trusts $test_key (version $version)" >&2
fi
arch=$(dpkg --print-architecture)
pkg=selka-rezi
stage=$(mktemp -d "$build/deb-stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
tree="$stage/$pkg"

extension="$build/web-extensions/libselka-web-extension.so"
[[ -f "$extension" ]] || { echo "build-deb: $extension is missing; build first" >&2; exit 1; }
extensions_dir="usr/lib/$pkg/web-extensions"
install -d -m 0755 "$tree/DEBIAN" "$tree/usr/bin" "$tree/$extensions_dir" "$tree/usr/share/applications" \
  "$tree/usr/share/icons/hicolor/scalable/apps" "$tree/usr/share/doc/$pkg"
# Debug information stays out of the package. The browser view's extension, which hands the
# allocator's free pages back, goes where the program looks for it once installed.
install -m 0755 "$exe" "$tree/usr/bin/$pkg"
install -m 0644 "$extension" "$tree/$extensions_dir/"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$tree/usr/bin/$pkg" \
  "$tree/$extensions_dir/libselka-web-extension.so"
install -m 0644 "$root/packaging/selka-rezi.desktop" "$tree/usr/share/applications/$pkg.desktop"
install -m 0644 "$root/packaging/selka-rezi.svg" "$tree/usr/share/icons/hicolor/scalable/apps/$pkg.svg"
install -m 0644 "$root/packaging/copyright" "$tree/usr/share/doc/$pkg/copyright"
{
  echo "$pkg ($version) unstable; urgency=medium"
  echo
  echo "  * Release $version."
  echo
  echo " -- Selka Rezi developers <dev@selkarezi.dev>  $(date -R -d @"${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}")"
} | gzip -9n >"$tree/usr/share/doc/$pkg/changelog.gz"
chmod 0644 "$tree/usr/share/doc/$pkg/changelog.gz"

# Library dependencies as dpkg-shlibdeps finds them for the installed program and extension.
mkdir -p "$stage/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$pkg" "$pkg" >"$stage/debian/control"
depends=$(cd "$stage" && dpkg-shlibdeps -O "$tree/usr/bin/$pkg" "$tree/$extensions_dir/libselka-web-extension.so" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[[ -n "$depends" ]] || { echo "build-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
# The updater opens libcurl when it first fetches, so no NEEDED entry names it; its dependency comes
# from the library package's own shlibs line ("libcurl 4 libcurl4 (>= 7.88.1)").
curl_dep=$(sed -n 's/^libcurl 4 //p' /var/lib/dpkg/info/libcurl4:*.shlibs 2>/dev/null | head -n1)
[[ -n "$curl_dep" ]] || { echo "build-deb: libcurl4's shlibs entry not found" >&2; exit 1; }
depends="$depends, $curl_dep"

size=$(du -sk --exclude=DEBIAN "$tree" | cut -f1)
cat >"$tree/DEBIAN/control" <<CONTROL
Package: $pkg
Version: $version
Architecture: $arch
Maintainer: Selka Rezi developers <dev@selkarezi.dev>
Installed-Size: $size
Depends: $depends
Recommends: gnome-keyring, gstreamer1.0-plugins-good, gstreamer1.0-libav
Section: utils
Priority: optional
Homepage: https://selkarezi.dev/
Description: desktop AI companion with a Live2D character
 Selka Rezi puts a Live2D character on the desktop that looks at the screen,
 listens hands-free, comments on its own from time to time and answers in
 text and synthesised Japanese speech while its mouth follows the voice.
 .
 Installed from this package, the program is updated through the package
 manager.
CONTROL
(cd "$tree" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$tree/DEBIAN/md5sums"
chmod 0644 "$tree/DEBIAN/control" "$tree/DEBIAN/md5sums"

out="$build/${pkg}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$tree" "$out" >/dev/null
echo "build-deb: $out"
