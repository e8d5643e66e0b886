#!/usr/bin/env bash
# The Windows program under Wine, which has no WebView2 runtime: the window shows the notice and
# the rest of start-up runs as usual, per-monitor DPI aware. A later start hands a sign-in link
# over and exits 0; the running one logs the link without its query, its minimised window comes
# forward through the window operations, and it keeps running until it is closed. The scheme
# points at the program, the auth-storage key is in the Credential Manager.
#
#   program_test.sh <selka-rezi.exe> <window_probe.exe>
#                                        (inside scripts/wine-session.sh; CTest runs it there)
set -euo pipefail
exe=$1
probe=$2
wine=${WINE:-/usr/lib/wine/wine64}
[[ -n ${WINEPREFIX:-} && -n ${DISPLAY:-} ]] || { echo "run inside scripts/wine-session.sh" >&2; exit 2; }

tmp=$(mktemp -d)
first=
cleanup() {
  [[ -n $first ]] && kill "$first" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- the running program's log:" >&2
  grep -v ':fixme:' "$tmp/err" >&2 || true
  exit 1
}
# Waits up to 20 s for a line in the running program's log.
wait_for_log() {
  for _ in $(seq 100); do
    grep -qF -- "$1" "$tmp/err" && return 0
    sleep 0.2
  done
  fail "the log never said: $1"
}

"$wine" "$exe" >"$tmp/out" 2>"$tmp/err" &
first=$!
wait_for_log "[shell] no WebView2 runtime, the window shows a notice"
# Wine knows per-monitor awareness v1 only; Windows 10 1703 and later give v2.
grep -qE '^\[shell\] DPI awareness: per-monitor' "$tmp/err" || fail "the program is not per-monitor DPI aware"

# A later start with the sign-in callback hands it over and leaves with 0; the window, minimised
# before, comes forward.
"$wine" "$probe" minimize >"$tmp/probe" 2>&1 || fail "could not minimise the window: $(cat "$tmp/probe")"
rc=0
"$wine" "$exe" "pavochat://auth/callback?code=secret-code-123&state=s" 2>"$tmp/second" || rc=$?
[[ $rc == 0 ]] || fail "the second start exited $rc"
wait_for_log "[deep-link] received pavochat://auth/callback"
"$wine" "$probe" forward >"$tmp/probe" 2>&1 ||
  fail "the handover did not bring the window forward: $(cat "$tmp/probe")"
# Any other link of the scheme is dropped, and logged without its query too.
rc=0
"$wine" "$exe" "pavochat://evil.example/callback?code=other-code-456" 2>>"$tmp/second" || rc=$?
[[ $rc == 0 ]] || fail "the third start exited $rc"
wait_for_log "[deep-link] ignored a link that is not the sign-in callback: pavochat://evil.example/callback"
! grep -qE "secret-code-123|other-code-456" "$tmp/err" "$tmp/second" || fail "a link's query reached a log"
kill -0 "$first" 2>/dev/null || fail "the running program ended after the handovers"

# The scheme, per user, pointing at this program.
windows_exe=$("$wine" winepath -w "$exe" 2>/dev/null | tr -d '\r')
command=$("$wine" reg query 'HKCU\Software\Classes\pavochat\shell\open\command' /ve 2>/dev/null | tr -d '\r')
[[ $command == *"\"$windows_exe\" \"%1\""* ]] || fail "the scheme's command is not this program: $command"
"$wine" reg query 'HKCU\Software\Classes\pavochat' /v 'URL Protocol' >/dev/null 2>&1 ||
  fail "the scheme is not marked as a URL protocol"
# Wine keeps generic credentials in the registry: the key's credential exists.
"$wine" reg query 'HKCU\Software\Wine\Credential Manager\Generic: dev.selkarezi.companion' \
  >/dev/null 2>&1 || fail "no auth-storage key in the Credential Manager"

# Closed as the close button would (WM_CLOSE), it exits 0.
"$wine" taskkill /IM selka-rezi.exe >/dev/null 2>&1 || fail "taskkill could not reach the window"
rc=0
wait "$first" || rc=$?
first=
[[ $rc == 0 ]] || fail "the program exited $rc after its window was closed"
echo "ok: started without the runtime, took two handovers, came forward, kept running, exited 0 when closed"
