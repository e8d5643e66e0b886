#!/usr/bin/env bash
# Runs a command inside a private headless Wayland desktop: sway (headless backend, pixman
# renderer, one 1920x1080 output HEADLESS-1 with a solid background drawn by swaybg) with
# XWayland, a private D-Bus session bus on which nothing is activatable, PipeWire with
# WirePlumber, and the desktop portal with its wlroots backend set to share HEADLESS-1 without
# asking. Everything it starts is stopped when the command ends. Without a GPU render node the
# portal backend gets a small preload (scripts/wayland-shm-screencast.c) so that it casts from
# shared memory; SELKA_WAYLAND_SCREENCOPY=native leaves it as it is.
#
#   scripts/wayland-session.sh [--env-file FILE] [--background '#rrggbb'] -- command args...
#
# The command sees WAYLAND_DISPLAY, DISPLAY (XWayland), DBUS_SESSION_BUS_ADDRESS,
# XDG_RUNTIME_DIR, XDG_CURRENT_DESKTOP=sway and SELKA_WAYLAND_DIR (logs and pid files;
# `scripts/wayland-portals.sh stop|start` stops and restarts the portal there). With --env-file
# the same variables are written to FILE, one KEY=VALUE a line, once the session is ready.
#
# sway refuses to run as root, so under root the compositor alone runs as the user `nobody`;
# the rest runs as the caller and reaches the compositor's sockets through root's rights.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

env_file=
background='#2060c0'
while [[ $# -gt 0 ]]; do
  case "$1" in
    --env-file) env_file=$2; shift 2 ;;
    --background) background=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[[ $# -gt 0 ]] || { echo "usage: $0 [--env-file FILE] [--background '#rrggbb'] -- command..." >&2; exit 2; }
[[ $background =~ ^#[0-9a-fA-F]{6}$ ]] || { echo "--background takes #rrggbb" >&2; exit 2; }

for tool in sway swaybg Xwayland xhost pipewire wireplumber dbus-daemon \
  /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-wlr; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

dir=$(mktemp -d /tmp/selka-wayland.XXXXXX)
chmod 0755 "$dir"
export SELKA_WAYLAND_DIR=$dir
pids=()
cleanup() {
  "$root/scripts/wayland-portals.sh" stop >/dev/null 2>&1 || true
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -f $dir/dbus.pid ]] && kill "$(cat "$dir/dbus.pid")" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

# The compositor's user and its runtime folder, which wlroots wants private to that user.
if [[ $(id -u) == 0 ]]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
  owner=65534:65534
else
  as_user=()
  owner=$(id -u):$(id -g)
fi
export XDG_RUNTIME_DIR=$dir/run
mkdir -m 0700 "$XDG_RUNTIME_DIR" "$dir/home"
chown "$owner" "$XDG_RUNTIME_DIR" "$dir/home"
install -d -o "${owner%:*}" -g "${owner#*:}" -m 0755 "$dir/sway"

cat >"$dir/sway/config" <<EOF
xwayland force
output HEADLESS-1 mode 1920x1080 position 0 0 bg $background solid_color
default_border none
# Windows float at their own size, as on a stacking desktop, so the background stays visible.
for_window [class=".*"] floating enable
for_window [app_id=".*"] floating enable
# XWayland lets in only the compositor's user; the caller's programs need it too.
exec sh -c 'xhost +si:localuser:$(id -un) >/dev/null && printf "%s\n" "\$DISPLAY" > $dir/sway/display'
EOF

"${as_user[@]}" env -i PATH="$PATH" HOME="$dir/home" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" \
  WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=1 \
  sway -c "$dir/sway/config" >"$dir/sway.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  [[ -s $dir/sway/display ]] && break
  kill -0 "${pids[0]}" 2>/dev/null || { echo "sway did not start:" >&2; cat "$dir/sway.log" >&2; exit 1; }
  sleep 0.05
done
[[ -s $dir/sway/display ]] || { echo "sway did not start XWayland:" >&2; cat "$dir/sway.log" >&2; exit 1; }
socket=$(cd "$XDG_RUNTIME_DIR" && ls wayland-* 2>/dev/null | grep -v '\.lock$' | head -n1)
export WAYLAND_DISPLAY=$socket
export DISPLAY=$(cat "$dir/sway/display")
# XWayland answers once it is up; the exec above can run slightly before.
for _ in $(seq 200); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done

# A bus where nothing is activated behind our back: the portal is up exactly while
# wayland-portals.sh keeps it up, so a test can take it away.
exec {afd}>"$dir/dbus.address"
dbus-daemon --config-file="$root/scripts/session-bus-without-services.conf" --fork \
  --print-address="$afd" --print-pid=1 >"$dir/dbus.pid"
exec {afd}>&-
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$dir/dbus.address")
export XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland
export XDG_CONFIG_HOME=$dir/config
mkdir -p "$XDG_CONFIG_HOME/xdg-desktop-portal-wlr"
cat >"$XDG_CONFIG_HOME/xdg-desktop-portal-wlr/config" <<EOF
[screencast]
chooser_type=none
output_name=HEADLESS-1
EOF

pipewire >"$dir/pipewire.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [[ -S $XDG_RUNTIME_DIR/pipewire-0 ]] && break; sleep 0.05; done
wireplumber >"$dir/wireplumber.log" 2>&1 &
pids+=($!)

# Without a GPU render node sway renders with pixman and its screencopy offers no DMA-BUF format,
# which the portal's wlroots backend (0.7) refuses when a cast starts, although it would cast
# through shared memory (see scripts/wayland-shm-screencast.c). SELKA_WAYLAND_SCREENCOPY=native
# leaves the portal as it is, to see that refusal.
if [[ ${SELKA_WAYLAND_SCREENCOPY:-auto} != native ]] && ! compgen -G '/dev/dri/renderD*' >/dev/null; then
  cc -O2 -shared -fPIC -o "$dir/shm-screencast.so" "$root/scripts/wayland-shm-screencast.c" -ldl
fi

"$root/scripts/wayland-portals.sh" start

if [[ -n $env_file ]]; then
  {
    for v in WAYLAND_DISPLAY DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP \
      XDG_SESSION_TYPE XDG_CONFIG_HOME SELKA_WAYLAND_DIR; do
      printf '%s=%s\n' "$v" "${!v}"
    done
  } >"$env_file.tmp"
  mv "$env_file.tmp" "$env_file"
fi

set +e
"$@"
rc=$?
exit $rc
