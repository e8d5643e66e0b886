#!/usr/bin/env bash
# The local stack under abuse (build/selka-localstack must exist): wrk with 1,000 connections,
# slow clients, oversized headers and bodies and malformed WebSocket frames, each while a probe
# client keeps being served; figures (probe latency, connections held, resident memory, log
# lines holding a secret) go to bench/results/localstack-abuse.txt. Takes about two minutes.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="${SELKA_LOCALSTACK_BIN:-$root/build/selka-localstack}"
work="$(mktemp -d)"
out="$root/bench/results"
mkdir -p "$out"
trap 'if [[ -n "${pid:-}" ]]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
# 1,000 wrk connections plus the slow clients need more descriptors than the usual 1,024.
ulimit -n 8192

echo '["いま画面を見ています"]' > "$work/script.json"
"$bin" --data-dir "$work/data" --backend-port 0 --auth-port 0 --web-port 0 \
  --recognizer scripted --script-file "$work/script.json" > "$work/stack.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do grep -q 'listening backend=' "$work/stack.log" && break; sleep 0.1; done
line="$(grep -o 'listening backend=.*' "$work/stack.log")"
backend="http://$(sed -E 's/.*backend=([^ ]+).*/\1/' <<<"$line")"
auth="http://$(sed -E 's/.*auth=([^ ]+).*/\1/' <<<"$line")"
key="$(node -p 'require(process.argv[1]).publishableKey' "$root/config/defaults.json")"
password="selka-demo-123"

session="$(curl -s -X POST "$auth/auth/v1/token?grant_type=password" -H "apikey: $key" \
  -H 'content-type: application/json' -d "{\"email\":\"demo@selka.test\",\"password\":\"$password\"}")"
field() { node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s)[process.argv[1]]))' "$1" <<<"$session"; }

{
  echo "# local stack under abuse $(date -u +%Y-%m-%dT%H:%M:%SZ) on $(nproc) cores"
  node "$root/bench/localstack/abuse.mjs" "$backend" "$auth" "$(field access_token)" "$(field refresh_token)" \
    "$password" "$pid" "$work/stack.log"
  kill -0 "$pid" && echo "the stack is still running"
} | tee "$out/localstack-abuse.txt"
