#!/usr/bin/env bash
# Runs a command inside a private desktop session: an Xvfb display with openbox (so stacking,
# frame extents and minimised state exist), a D-Bus session bus and an unlocked gnome-keyring
# in a throwaway HOME. Everything it starts is stopped when the command ends.
#
#   scripts/test-session.sh [--no-keyring] [--keep-home] -- command args...
#
# Set SELKA_SCREEN=WxHxD to change the display size (default 1920x1080x24).
set -euo pipefail

keyring=1
keep_home=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --no-keyring) keyring=0; shift ;;
    --keep-home) keep_home=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[[ $# -gt 0 ]] || { echo "usage: $0 [--no-keyring] [--keep-home] -- command..." >&2; exit 2; }

if [[ -z "${SELKA_SESSION_INNER:-}" ]]; then
  tmp=$(mktemp -d /tmp/selka-session.XXXXXX)
  pids=()
  cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
  }
  trap cleanup EXIT

  # shellcheck source=scripts/virtual-display.sh
  source "$(dirname "$0")/virtual-display.sh"
  start_virtual_display "$tmp" || exit 1

  if [[ $keep_home -eq 0 ]]; then
    export HOME="$tmp/home"
    mkdir -p "$HOME"
    unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
  fi
  export XDG_RUNTIME_DIR="$tmp/run"
  mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
  export SELKA_SESSION_INNER=1 SELKA_SESSION_KEYRING=$keyring
  export NO_AT_BRIDGE=1 GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1
  # An X11 session, also when started from a Wayland desktop's terminal.
  unset WAYLAND_DISPLAY
  export XDG_SESSION_TYPE=x11
  # Not exec: the trap must stop Xvfb and openbox when the command ends.
  set +e
  dbus-run-session -- "$0" -- "$@"
  rc=$?
  if ! kill -0 "$openbox_pid" 2>/dev/null; then
    echo "openbox exited while the command ran:" >&2
    cat "$tmp/openbox.log" >&2
  fi
  exit $rc
fi

if [[ "${SELKA_SESSION_KEYRING:-1}" == 1 ]]; then
  # --unlock creates and unlocks a login keyring; --start then serves the Secret Service.
  eval "$(printf 'selka-test' | gnome-keyring-daemon --unlock 2>/dev/null)" || true
  eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
fi
exec "$@"
