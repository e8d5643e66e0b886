# Sourced by scripts/test-session.sh and scripts/run.sh: starts a virtual X display (Xvfb on a free
# display number) with openbox owning it, so that stacking, frame extents and minimised state
# exist. The caller provides a `pids` array, which gets both processes, and stops them itself.
#
#   start_virtual_display LOG-DIR    exports DISPLAY; sets openbox_pid; non-zero if it failed
#
# SELKA_SCREEN=WxHxD sets the display size (default 1920x1080x24).

start_virtual_display() {
  local logs=$1 dnum dfd
  exec {dfd}<> <(:)
  # Xvfb writes the display number it chose to the -displayfd pipe.
  Xvfb -displayfd "$dfd" -screen 0 "${SELKA_SCREEN:-1920x1080x24}" -nolisten tcp +extension RANDR \
    >"$logs/xvfb.log" 2>&1 &
  pids+=($!)
  if ! read -r -t 20 -u "$dfd" dnum; then
    echo "Xvfb did not start" >&2
    cat "$logs/xvfb.log" >&2
    return 1
  fi
  exec {dfd}>&-
  export DISPLAY=":$dnum"
  # The window manager must own the screen before anything else starts, or decorations and
  # stacking are missing. A loaded machine can take seconds; one that exits early is started once
  # more.
  if ! _start_openbox "$logs" && ! _start_openbox "$logs"; then
    echo "openbox did not take the screen" >&2
    cat "$logs/openbox.log" >&2
    return 1
  fi
}

_start_openbox() {
  openbox --sm-disable >>"$1/openbox.log" 2>&1 &
  openbox_pid=$!
  pids+=("$openbox_pid")
  for _ in $(seq 400); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    kill -0 "$openbox_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
