#!/usr/bin/env bash
# Installs whatever the build, the app and the tests need and is missing: the Debian packages
# listed in scripts/debian-packages.txt and the npm packages of package-lock.json. Idempotent:
# a second run installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t wanted < <(grep -Ev '^\s*(#|$)' scripts/debian-packages.txt | sort -u)
# One query for all of them: a query per package made every build wait seconds for nothing.
declare -A installed=()
while read -r name state; do
  [[ "$state" == "install ok installed" ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for pkg in "${wanted[@]}"; do
  [[ -n "${installed[$pkg]:-}" ]] || missing+=("$pkg")
done
# The Windows build cross-builds some libraries from Debian's source packages
# (scripts/windows-deps.sh), which needs a deb-src entry. It goes in a file of its own; the
# system's lists are left as they are.
src_list=/etc/apt/sources.list.d/selka-rezi-src.sources
need_src_list=0
if [[ ! -f $src_list ]] && ! apt-cache showsrc libsodium 2>/dev/null | grep -q '^Package:'; then
  need_src_list=1
fi
sudo_cmd=()
if [[ $(id -u) -ne 0 ]] && { ((${#missing[@]})) || ((need_src_list)); }; then
  command -v sudo >/dev/null || { echo "install-deps: run as root or install sudo" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
if ((need_src_list)); then
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  echo "install-deps: adding Debian's source packages ($suite) in $src_list"
  "${sudo_cmd[@]}" tee "$src_list" >/dev/null <<EOF_SOURCES
# Debian's source packages, for the Windows build's libraries (scripts/windows-deps.sh).
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF_SOURCES
  "${sudo_cmd[@]}" apt-get update -qq
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${#missing[@]} Debian package(s): ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# Node.js 20.19 or newer is needed by the UI build (Vite 8).
if ! command -v node >/dev/null; then
  echo "install-deps: Node.js 20.19+ is required (node not found)" >&2
  exit 1
fi
node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)' ||
  { echo "install-deps: Node.js 20.19+ is required, found $(node --version)" >&2; exit 1; }

# npm packages: reinstall only when the lock file changed since the last install.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  echo "install-deps: installing npm packages"
  npm ci --no-audit --no-fund --loglevel=error
fi
