#!/usr/bin/env bash
# Starts or stops the desktop portal of a session made by scripts/wayland-session.sh: the
# permission store (where the portal keeps restore tokens), the wlroots backend and the portal
# front end, each with a pid file and a log in $SELKA_WAYLAND_DIR.
#
#   scripts/wayland-portals.sh start|stop
set -euo pipefail
dir=${SELKA_WAYLAND_DIR:?run inside scripts/wayland-session.sh}
: "${DBUS_SESSION_BUS_ADDRESS:?no session bus}"

has_owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}

wait_for_name() {
  for _ in $(seq 400); do
    has_owner "$1" && return 0
    sleep 0.05
  done
  echo "$1 did not appear on the session bus" >&2
  return 1
}

start_one() {
  local name=$1
  shift
  setsid "$@" >>"$dir/$name.log" 2>&1 </dev/null &
  echo $! >"$dir/$name.pid"
}

case "${1:-}" in
  start)
    # Order matters: the front end looks for its backend once, when it starts.
    start_one permission-store /usr/libexec/xdg-permission-store --replace
    wait_for_name org.freedesktop.impl.portal.PermissionStore
    preload=()
    [[ -f $dir/shm-screencast.so ]] && preload=(env "LD_PRELOAD=$dir/shm-screencast.so")
    start_one portal-wlr "${preload[@]}" /usr/libexec/xdg-desktop-portal-wlr \
      -l "${SELKA_PORTAL_WLR_LOG:-DEBUG}"
    wait_for_name org.freedesktop.impl.portal.desktop.wlr
    start_one portal /usr/libexec/xdg-desktop-portal -v
    wait_for_name org.freedesktop.portal.Desktop
    ;;
  stop)
    for name in portal portal-wlr permission-store; do
      [[ -f $dir/$name.pid ]] || continue
      pid=$(cat "$dir/$name.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
      kill -9 "$pid" 2>/dev/null || true
      rm -f "$dir/$name.pid"
    done
    ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
