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

  # Pick a free display number; Xvfb writes the one it chose to the -displayfd pipe.
  exec {dfd}<> <(:)
  Xvfb -displayfd "$dfd" -screen 0 "${SELKA_SCREEN:-1920x1080x24}" -nolisten tcp +extension RANDR \
    >"$tmp/xvfb.log" 2>&1 &
  pids+=($!)
  read -r -t 20 -u "$dfd" dnum || { echo "Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$dnum"
  # The window manager must own the screen before the command starts, or decorations and
  # stacking are missing and the command's failures say nothing about the code under test.
  # A loaded machine can take seconds; one that exits early is started once more.
  start_openbox() {
    openbox --sm-disable >>"$tmp/openbox.log" 2>&1 &
    openbox_pid=$!
    pids+=("$openbox_pid")
    for _ in $(seq 400); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
      kill -0 "$openbox_pid" 2>/dev/null || return 1
      sleep 0.05
    done
    return 1
  }
  if ! start_openbox && ! start_openbox; then
    echo "openbox did not take the screen" >&2
    cat "$tmp/openbox.log" >&2
    exit 1
  fi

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
