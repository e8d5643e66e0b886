#!/usr/bin/env bash
# Runs a command against a private Wine: an Xvfb display and a new WINEPREFIX in a throwaway
# folder, made once for the run (Wine takes about 15 s to make one), with one wineserver kept up
# for the whole run so that each Windows program starts quickly. Everything it starts is stopped
# and removed when the command ends.
#
#   scripts/wine-session.sh -- command args...
#
# Windows programs run as /usr/lib/wine/wine64 program.exe (CTest does that through
# CMAKE_CROSSCOMPILING_EMULATOR).
set -euo pipefail
[[ "${1:-}" == "--" ]] && shift
[[ $# -gt 0 ]] || { echo "usage: $0 -- command..." >&2; exit 2; }

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[[ -x $wine ]] || { echo "wine-session: $wine is missing; run make deps" >&2; exit 1; }

tmp=$(mktemp -d /tmp/selka-wine.XXXXXX)
xvfb_pid=
cleanup() {
  # Ends the prefix's wineserver and every Windows process in it, then the display.
  WINEPREFIX=$tmp/prefix "$wineserver" -k 2>/dev/null || true
  WINEPREFIX=$tmp/prefix "$wineserver" -w 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
# A set-up step that fails says which, instead of ending the session without a word.
trap 'echo "wine-session: failed: $BASH_COMMAND (line $LINENO)" >&2' ERR
# An interrupted or timed-out run cleans up too.
trap 'exit 130' INT
trap 'exit 143' TERM

exec {dfd}<> <(:)
Xvfb -displayfd "$dfd" -screen 0 "${SELKA_SCREEN:-1920x1080x24}" -nolisten tcp \
  >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -t 20 -u "$dfd" dnum || { echo "Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }

export DISPLAY=":$dnum" WINEPREFIX=$tmp/prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installer prompts while the prefix is made; nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine's files and registry stay in the throwaway folder, whatever HOME is.
export HOME=$tmp/home
mkdir -p "$HOME"

start=$(date +%s%N)
"$wine" wineboot --init >"$tmp/wineboot.log" 2>&1 || {
  echo "wine-session: wineboot failed" >&2
  cat "$tmp/wineboot.log" >&2
  exit 1
}
"$wineserver" -w
echo "wine-session: prefix made in $((($(date +%s%N) - start) / 1000000)) ms"
# One persistent server for all the programs the command starts.
"$wineserver" -p
# The first Windows program of a session starts Wine's services (services.exe, plugplay, ...),
# which inherit its standard output; had a test started them, CTest would wait on that output
# until its timeout. A quiet program started here starts them instead and keeps them up: cmd.exe
# reading from a pipe that nobody writes to until the session ends.
mkfifo "$tmp/hold"
"$wine" cmd.exe <"$tmp/hold" >/dev/null 2>&1 &
exec {hold}>"$tmp/hold"
"$wine" cmd.exe /c exit >/dev/null 2>&1
# No window manager runs on this display, so Wine is told to manage its windows itself; otherwise
# hiding or destroying a framed window waits 2 s for a window manager's answer that never comes.
"$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1

set +e
trap - ERR
"$@"
exit $?
