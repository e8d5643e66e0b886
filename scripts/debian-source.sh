# shellcheck shell=bash
# Fetching and building Debian source packages, for scripts that build a library Debian ships
# only for the host (scripts/windows-deps.sh, scripts/echo-wasm.sh). Sourced; the caller sets
# $deps (the cache folder) and $tag (the prefix of its messages) and defines build_<name>.
#
# Each package is fetched with `apt-get source` (the deb-src entry comes from
# scripts/install-deps.sh), its files are checked against the SHA-256 sums its .dsc lists, and it
# is built once per version: $deps/<name>-<version>/ holds the sources, the install prefix and a
# stamp, and $deps/<name> links to the prefix; a later run with the same version does nothing.
: "${deps:?the caller sets deps}" "${tag:?the caller sets tag}"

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
  [[ -f $dsc ]] || { echo "$tag: apt fetched another version of $package" >&2; exit 1; }
  # The Checksums-Sha256 block: one " <sum> <size> <file>" line per file, up to the next field.
  local sums
  sums=$(awk '/^Checksums-Sha256:/ {on = 1; next} /^[^ ]/ {on = 0} on {print $1 "  " $3}' "$dsc")
  if [[ -z "$sums" ]]; then
    echo "$tag: $dsc lists no SHA-256 sums" >&2
    exit 1
  fi
  (cd "$download" && sha256sum --check --quiet <<<"$sums") || {
    echo "$tag: $package $version does not match its .dsc" >&2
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
    echo "$tag: no source package $package (is the deb-src entry there? run make deps)" >&2
    exit 1
  fi
  local dir=$deps/$name-$version
  if [[ -f "$dir/built" ]]; then
    ln -sfn "$dir/prefix" "$deps/$name"
    return
  fi
  echo "$tag: building $package $version"
  rm -rf "$dir"
  mkdir -p "$dir"
  fetch_source "$package" "$version" "$dir"
  "build_$name" "$dir/src" "$dir/prefix" >"$dir/build.log" 2>&1 || {
    echo "$tag: building $package failed; see $dir/build.log" >&2
    tail -20 "$dir/build.log" >&2
    exit 1
  }
  touch "$dir/built"
  ln -sfn "$dir/prefix" "$deps/$name"
}
