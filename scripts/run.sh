#!/usr/bin/env bash
# Starts the local stack (backend, auth service and web page on loopback) and then the app.
# Without a display the app runs under Xvfb. The stack stops when the app ends.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -n ${display_logs:-} ]] && rm -rf "$display_logs"
  return 0
}
trap cleanup EXIT INT TERM

if [[ -x "$build/selka-localstack" ]]; then
  data="${SELKA_LOCALSTACK_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/selka-localstack}"
  log="$build/localstack.log"
  mkdir -p "$data"
  echo "run: starting the local stack (data in $data, log in $log)"
  "$build/selka-localstack" --data-dir "$data" >"$log" 2>&1 &
  pids+=($!)
  # Wait for its listening line, so the app's first request does not race the stack; a taken
  # port ends the stack at once, and then there is no point in starting the app.
  for _ in $(seq 100); do
    grep -q 'listening backend=' "$log" && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q 'listening backend=' "$log"; then
    echo "run: the local stack did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  grep -m1 'listening backend=' "$log"
fi

app=("$build/selka-rezi")
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run: no display found; running the app under Xvfb (virtual display, nothing visible)."
  # Nobody could answer a keyring prompt on an invisible display, and the app would wait for
  # it; a private session bus without services makes the app keep its sign-in in memory.
  echo "run: without a display there is no keyring to unlock; the sign-in lasts for this run only."
  app=(dbus-run-session --config-file="$PWD/scripts/session-bus-without-services.conf" -- env NO_AT_BRIDGE=1 "${app[@]}")
  display_logs=$(mktemp -d /tmp/selka-run-display.XXXXXX)
  # shellcheck source=scripts/virtual-display.sh
  source scripts/virtual-display.sh
  start_virtual_display "$display_logs" || exit 1
  echo "run: take a screenshot with: DISPLAY=$DISPLAY import -window root shot.png"
fi

"${app[@]}"
