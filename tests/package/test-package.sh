#!/usr/bin/env bash
# The Debian package end to end: build it, check it with lintian and desktop-file-validate,
# install it with dpkg, resolve the pavochat: scheme handler with gio, start the installed app
# (a deep link reaches it, and its updater defers to the package manager), then remove it.
#
#   tests/package/test-package.sh [build-dir]
#
# Installing is system-wide, so it needs root; a machine that already has the package installed
# keeps it, and the install steps are skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
pkg=selka-rezi

step() { echo "--- $*"; }

step "build"
# The test build trusts the committed test key: refused unless asked for, then marked as such.
if ALLOW_TEST_KEY= "$root/scripts/build-deb.sh" "$build" >/dev/null 2>"$build/build-deb-refusal.log"; then
  echo "a package trusting the test key was built without ALLOW_TEST_KEY=1" >&2
  exit 1
fi
grep -q "test key" "$build/build-deb-refusal.log" || { cat "$build/build-deb-refusal.log" >&2; exit 1; }
deb=$(ALLOW_TEST_KEY=1 "$root/scripts/build-deb.sh" "$build" | sed -n 's/^build-deb: //p')
[[ -f "$deb" ]] || { echo "no package was built" >&2; exit 1; }
[[ "$(dpkg-deb -f "$deb" Version)" == *+testkey ]] || { echo "the test package's version does not say so" >&2; exit 1; }

step "lintian"
# Errors fail the test; warnings and notes are shown for the record.
lintian --fail-on error --tag-display-limit 0 "$deb"

step "contents"
tmp=$(mktemp -d)
installed=0
cleanup() {
  if ((installed)); then
    step "remove"
    dpkg -r "$pkg" >/dev/null
    # Nothing of the package may stay behind.
    if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q installed; then
      echo "the package is still installed" >&2
      exit 1
    fi
    [[ ! -e /usr/bin/$pkg && ! -e /usr/share/applications/$pkg.desktop ]] || { echo "files left behind" >&2; exit 1; }
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$tmp/root"
for f in usr/bin/$pkg usr/lib/$pkg/web-extensions/libselka-web-extension.so usr/share/applications/$pkg.desktop usr/share/icons/hicolor/scalable/apps/$pkg.svg \
         usr/share/doc/$pkg/copyright usr/share/doc/$pkg/changelog.gz; do
  [[ -f "$tmp/root/$f" ]] || { echo "missing from the package: $f" >&2; exit 1; }
done
desktop-file-validate "$tmp/root/usr/share/applications/$pkg.desktop"
# The updater opens libcurl at run time; the package must still depend on it.
dpkg-deb -f "$deb" Depends | grep -Eq '(^|, )libcurl4 \(>= ' || { echo "the package does not depend on libcurl4" >&2; exit 1; }
grep -qx 'MimeType=x-scheme-handler/pavochat;' "$tmp/root/usr/share/applications/$pkg.desktop"

if [[ $(id -u) -ne 0 ]]; then
  echo "not root: skipping install, scheme handler and app checks"
  exit 0
fi
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
  echo "$pkg is already installed on this machine: skipping install, scheme handler and app checks"
  exit 0
fi

step "install"
dpkg -i "$deb" >/dev/null
installed=1
desktop-file-validate /usr/share/applications/$pkg.desktop

step "scheme handler"
# A fresh user with no choices of their own gets the packaged handler.
export HOME="$tmp/home"
mkdir -p "$HOME"
unset XDG_DATA_HOME XDG_CONFIG_HOME
handler=$(gio mime x-scheme-handler/pavochat)
echo "$handler"
grep -q "$pkg.desktop" <<<"$handler" || { echo "gio does not resolve pavochat: to $pkg.desktop" >&2; exit 1; }

step "the installed app"
cd "$root"
SELKA_APP=/usr/bin/$pkg SELKA_LOCALSTACK_BIN="$build/selka-localstack" SELKA_APP_NEXT="$build/tests/selka-rezi-next" \
  "$root/scripts/test-session.sh" -- npx vitest run --config tests/package/vitest.package.config.ts
