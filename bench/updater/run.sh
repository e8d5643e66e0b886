#!/usr/bin/env bash
# Update channel figures: the check against the local stack's channel, and download and
# verification throughput for a 20 MiB package signed with the development TEST key. The
# "install" to restarted first paint figure comes from bench/updater/install.e2e-bench.ts.
#
#   bench/updater/run.sh [build-dir]      (CHECKS=50 DOWNLOADS=5 by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
tmp=$(mktemp -d)
stack_pid=""
cleanup() {
  [[ -n "$stack_pid" ]] && kill "$stack_pid" 2>/dev/null && wait "$stack_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

head -c $((20 * 1024 * 1024)) /dev/urandom >"$tmp/package"
"$root/scripts/sign-release.sh" --version 0.1.3 --updates-dir "$tmp/updates" "$tmp/package" 2>/dev/null >/dev/null

"$build/selka-localstack" --data-dir "$tmp/stack" --backend-port 0 --auth-port 0 --web-port 0 \
  --updates-dir "$tmp/updates" >"$tmp/stack.log" 2>&1 &
stack_pid=$!
for _ in $(seq 100); do
  grep -q 'listening' "$tmp/stack.log" && break
  sleep 0.1
done
web=$(sed -n 's/.*listening .* web=\([^ ]*\).*/\1/p' "$tmp/stack.log")
[[ -n "$web" ]] || { cat "$tmp/stack.log" >&2; exit 1; }

"$build/bench/updater/bench_updater" "http://$web/updates/latest.json" \
  "$(base64 -w0 "$root/tests/update-keys/test-release.pub")" "${CHECKS:-50}" "${DOWNLOADS:-5}"
