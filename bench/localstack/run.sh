#!/usr/bin/env bash
# Benchmarks the local stack (build/selka-localstack must exist): respond time with one
# 1920x1080 JPEG with speech on and off, finalize-to-close time of a streamed 3-second utterance,
# and settings requests per second at 32 connections with wrk. Results go to bench/results/.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="${SELKA_LOCALSTACK_BIN:-$root/build/selka-localstack}"
work="$(mktemp -d)"
out="$root/bench/results"
mkdir -p "$out"
trap 'if [[ -n "${pid:-}" ]]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT

echo '[["いま", "見えているのは", "画面です"]]' > "$work/script.json"
"$bin" --data-dir "$work/data" --backend-port 0 --auth-port 0 --web-port 0 \
  --recognizer scripted --script-file "$work/script.json" > "$work/stack.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do grep -q 'listening backend=' "$work/stack.log" && break; sleep 0.1; done
line="$(grep -o 'listening backend=.*' "$work/stack.log")"
backend="http://$(sed -E 's/.*backend=([^ ]+).*/\1/' <<<"$line")"
auth="http://$(sed -E 's/.*auth=([^ ]+).*/\1/' <<<"$line")"
key="sb_publishable_selkaLocalDevelopmentKey0000000"

token="$(curl -s -X POST "$auth/auth/v1/token?grant_type=password" -H "apikey: $key" -H 'content-type: application/json' \
  -d '{"email":"demo@selka.test","password":"selka-demo-123"}' | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).access_token))')"

# A screenshot-like picture: a fractal plasma compresses about as poorly as a busy desktop.
convert -size 1920x1080 -seed 7 plasma:fractal -quality 75 "$work/screen.jpg"

{
  echo "# local stack benchmark $(date -u +%Y-%m-%dT%H:%M:%SZ) on $(nproc) cores"
  node "$root/bench/localstack/measure.mjs" "$backend" "$token" "$work/screen.jpg" "${RUNS:-20}"
  echo "settings GET, wrk 2 threads, 32 connections, 10 s:"
  wrk -t2 -c32 -d10s -H "Authorization: Bearer $token" "$backend/api/settings" | sed 's/^/  /'
} | tee "$out/localstack.txt"

"$root/bench/localstack/abuse.sh"
