#!/usr/bin/env bash
# The Windows installer and the update under Wine, run by CTest inside scripts/wine-session.sh
# (its WINEPREFIX, display and wineserver):
#
#   tests/windows/installer_test.sh WINDOWS-BUILD-DIR [update]   (update: the second part alone)
#
# 1. selka-rezi-setup-0.1.2.exe of the real program, installed silently (/S): the program, its
#    uninstaller, the Start-menu entry, the pavochat: scheme pointing at the installed program and
#    the uninstall registration; the installed program started, and a second start handing its
#    link over; the uninstaller leaving nothing behind but the user's session file.
# 2. The update: the installed 0.1.2 program, started with SELKA_AUTOMATION=1 and
#    SELKA_AUTOMATION_UPDATE=1, runs the update notice's sequence through the dispatcher at start
#    against the local stack's channel, which offers the 0.1.3 installer of the same program
#    (tests/selka-rezi-next.exe) signed with the TEST key; it downloads and verifies it, runs it
#    silently over itself while running, and restarts into 0.1.3, which finds no newer update and
#    answers a second start. A release signed with another key is refused and changes nothing.
#    Without the WebView2 runtime the program shows its notice and keeps running; it is closed as
#    its close button would (WM_CLOSE through taskkill).
#
# The local stack is the Linux build's (SELKA_LOCALSTACK_BIN, default build/selka-localstack). It
# listens on the update endpoint's loopback port, so the second part runs in a network namespace
# of its own when the test may make one. Wine makes a program's sockets in its server, so there
# the programs run under a server of their own, on a copy of the session's prefix.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:?usage: $0 WINDOWS-BUILD-DIR [update]}")
part=${2:-all}
wine=/usr/lib/wine/wine64
localstack=${SELKA_LOCALSTACK_BIN:-$root/build/selka-localstack}
identifier=${SELKA_IDENTIFIER:-dev.selkarezi.companion}

fail() {
  echo "installer test: FAILED: $*" >&2
  exit 1
}
step() { echo "== $*"; }
[[ -n ${WINEPREFIX:-} ]] || fail "run inside scripts/wine-session.sh"
[[ -x $localstack ]] || fail "no local stack at $localstack (make build builds it)"

work=$(mktemp -d /tmp/selka-installer-test.XXXXXX)
pids=()
own_server=
own_display=
cleanup() {
  # Waited for: a prefix made later may get this one's inode, and with it this server's socket.
  [[ -n $own_server ]] && { /usr/lib/wine/wineserver64 -k 2>/dev/null; /usr/lib/wine/wineserver64 -w 2>/dev/null; }
  [[ -n $own_display ]] && kill "$own_display" 2>/dev/null
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if [[ -n ${SELKA_INSTALLER_TEST_NETNS:-} ]]; then
  cp -a "$WINEPREFIX" "$work/prefix"
  export WINEPREFIX=$work/prefix
  own_server=1
  # A display of its own as well, inside this namespace. From here the session's display is
  # reached only through its socket file in /tmp/.X11-unix, and that file is not its to keep: an
  # X server in another network namespace can take the same display number (its abstract socket
  # does not collide there), replace the file, and remove it when it ends. Wine's desktop then
  # opened no display ("no driver could be loaded"), and the program's first window failed with
  # "CreateWindowExW failed: Invalid window handle". This display's abstract socket lives in this
  # namespace, out of anyone else's reach.
  exec {dfd}<> <(:)
  Xvfb -displayfd "$dfd" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  own_display=$!
  read -r -t 20 -u "$dfd" dnum || fail "no display of its own: $(cat "$work/xvfb.log")"
  export DISPLAY=":$dnum"
  # One server for the whole part, as the session keeps one, rather than one that ends 3 s after
  # each program and takes Wine's services with it.
  /usr/lib/wine/wineserver64 -p
  # The server's first program starts Wine's services, which keep the output they inherit: a quiet
  # cmd.exe reading from a pipe nobody writes to starts them and holds them up until the end.
  mkfifo "$work/hold"
  "$wine" cmd.exe <"$work/hold" >/dev/null 2>&1 &
  pids+=($!)
  exec {hold}>"$work/hold"
  "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1
  # Wine's own errors go to the programs' logs, which a failed wait shows.
  export WINEDEBUG=err+all
fi

winpath() { "$wine" winepath.exe -u "$1" 2>/dev/null | tr -d '\r'; }
winenv() { "$wine" cmd.exe /c "echo %$1%" 2>/dev/null | tr -d '\r'; }
# The default value (or /v NAME) of a key, empty when the key or value is missing.
reg_value() {
  local key=$1
  shift
  "$wine" reg.exe query "$key" "$@" 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *[^ ].*REG_[A-Z_]* *//p' | head -1
}
reg_exists() { "$wine" reg.exe query "$1" >/dev/null 2>&1; }
# Waits up to $2 seconds for the file $1 to contain $3: 0 once it does, 2 as soon as the program
# logged its own end with an error, 1 when the time is up.
await_line() {
  local file=$1 seconds=$2 text=$3 i
  for ((i = 0; i < seconds * 10; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    grep -qF "error while running application" "$file" 2>/dev/null && return 2
    sleep 0.1
  done
  return 1
}
# The same, failing the test with the file's text unless the line came.
wait_for_line() {
  local rc=0
  await_line "$@" || rc=$?
  line_failed "$rc" "$@"
}
# Fails the test as await_line's status $1 says, for the file $2, time $3 and line $4.
line_failed() {
  local rc=$1
  shift
  [[ $rc == 0 ]] && return 0
  echo "--- $1" >&2
  cat "$1" >&2 || true
  [[ $rc == 2 ]] && fail "the program ended before \"$3\": $(grep -m1 -F "error while running application" "$1")"
  fail "waited $2 s for \"$3\""
}
# Runs the uninstaller silently and waits for it: it copies itself away and returns at once, and
# removes its registration last.
uninstall() {
  local dir=$1
  "$wine" "$(winpath "$dir")/uninstall.exe" /S || fail "the uninstaller failed"
  for ((i = 0; i < 150; i++)); do
    reg_exists "$uninstall_key" || return 0
    sleep 0.2
  done
  fail "the uninstaller did not finish"
}

local_app_data=$(winenv LOCALAPPDATA)
app_data=$(winenv APPDATA)
install_dir="$local_app_data\\Programs\\Selka Rezi"
installed=$(winpath "$install_dir")
start_menu=$(winpath "$app_data\\Microsoft\\Windows\\Start Menu\\Programs")
uninstall_key="HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$identifier"
scheme_key='HKCU\Software\Classes\pavochat'

package() {
  IDENTIFIER=$identifier "$root/scripts/package-windows.sh" --fast --program "$1" --version "$2" \
    --out "$3" >/dev/null
}
next=$build/tests/selka-rezi-next.exe

if [[ $part == all ]]; then
step "installer of the program"
package "$build/selka-rezi.exe" 0.1.2 "$work/selka-rezi-setup-0.1.2.exe"
echo "installer of the program: $(stat -c %s "$work/selka-rezi-setup-0.1.2.exe") bytes (zlib)"

step "silent installation"
"$wine" "$work/selka-rezi-setup-0.1.2.exe" /S || fail "the installer failed"
[[ -f $installed/selka-rezi.exe && -f $installed/uninstall.exe ]] || fail "nothing in $installed"
cmp -s "$build/selka-rezi.exe" "$installed/selka-rezi.exe" || fail "the installed program differs"
[[ -f "$start_menu/Selka Rezi.lnk" ]] || fail "no Start-menu entry in $start_menu"
command=$(reg_value "$scheme_key\\shell\\open\\command" /ve)
[[ $command == "\"$install_dir\\selka-rezi.exe\" \"%1\"" ]] ||
  fail "the scheme opens [$command], not the installed program"
reg_value "$scheme_key" /v "URL Protocol" >/dev/null
"$wine" reg.exe query "$scheme_key" /v "URL Protocol" >/dev/null 2>&1 || fail "no URL Protocol mark"
[[ $(reg_value "$uninstall_key" /v InstallLocation) == "$install_dir" ]] ||
  fail "the uninstall registration names another folder"
[[ $(reg_value "$uninstall_key" /v DisplayVersion) == 0.1.2 ]] || fail "wrong DisplayVersion"
[[ $(reg_value "$uninstall_key" /v QuietUninstallString) == "\"$install_dir\\uninstall.exe\" /S" ]] ||
  fail "no quiet uninstall command"

step "the installed program, and a second start handing its link over"
"$wine" "$installed/selka-rezi.exe" >"$work/first.log" 2>&1 &
pids+=($!)
wait_for_line "$work/first.log" 60 "[shell] no WebView2 runtime"
timeout 30 "$wine" "$installed/selka-rezi.exe" "pavochat://auth/callback?code=secret-code" ||
  fail "the second start did not hand over and end with 0"
wait_for_line "$work/first.log" 20 "[deep-link] received pavochat://auth/callback"
! grep -q "secret-code" "$work/first.log" || fail "the link's query reached the log"
# The program registered the scheme itself as well, with the same command.
[[ $(reg_value "$scheme_key\\shell\\open\\command" /ve) == "$command" ]] ||
  fail "the program registered another command"
"$wine" taskkill.exe /IM selka-rezi.exe >/dev/null 2>&1 || true
for ((i = 0; i < 100; i++)); do kill -0 "${pids[0]}" 2>/dev/null || break; sleep 0.1; done
kill -0 "${pids[0]}" 2>/dev/null && fail "the program did not close"

step "uninstallation keeps the session file and nothing else"
session_dir=$(winpath "$app_data\\$identifier")
mkdir -p "$session_dir"
echo '{"stored":"by the user"}' >"$session_dir/supabase-auth.json"
uninstall "$install_dir"
[[ ! -e $installed ]] || fail "left behind: $(find "$installed")"
[[ ! -e "$start_menu/Selka Rezi.lnk" ]] || fail "the Start-menu entry is still there"
! reg_exists "$scheme_key" || fail "the scheme is still registered"
! reg_exists "$uninstall_key" || fail "the uninstall registration is still there"
[[ -f $session_dir/supabase-auth.json ]] || fail "the session file was removed"

# The second part in a network namespace of its own, when the test may make one.
if unshare -n true 2>/dev/null; then
  env SELKA_INSTALLER_TEST_NETNS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' \
    "$0" "$build" update
  exit
fi
fi

step "the update, installed by the running program"
package "$build/selka-rezi.exe" 0.1.2 "$work/selka-rezi-setup-0.1.2.exe"
package "$next" 0.1.3 "$work/selka-rezi-setup-0.1.3.exe"
"$wine" "$work/selka-rezi-setup-0.1.2.exe" /S || fail "the 0.1.2 installer failed"
cmp -s "$build/selka-rezi.exe" "$installed/selka-rezi.exe" || fail "the installed program differs"
updates=$work/updates
mkdir -p "$updates"
# First a release signed with another key: refused, and nothing changes.
"$root/scripts/sign-release.sh" --version 0.1.3 --updates-dir "$updates" --target windows-x86_64 \
  --key "$root/tests/update-keys/other.key" "$work/selka-rezi-setup-0.1.3.exe" >/dev/null 2>&1
"$localstack" --updates-dir "$updates" >"$work/localstack.log" 2>&1 &
pids+=($!)
wait_for_line "$work/localstack.log" 20 "listening"
export SELKA_AUTOMATION=1 SELKA_AUTOMATION_UPDATE=1
"$wine" "$installed/selka-rezi.exe" >"$work/forged.log" 2>&1 &
pids+=($!)
wait_for_line "$work/forged.log" 60 "[updater] automation: update 0.1.3 offered (running 0.1.2)"
wait_for_line "$work/forged.log" 60 "[updater] automation: plugin:updater|download_and_install failed"
grep -q "signed with another key" "$work/forged.log" || fail "the forged release was not refused as such"
! grep -q "update 0.1.3 installed" "$work/forged.log" || fail "the forged release was reported installed"
cmp -s "$build/selka-rezi.exe" "$installed/selka-rezi.exe" || fail "the forged release changed the program"
[[ $(reg_value "$uninstall_key" /v DisplayVersion) == 0.1.2 ]] || fail "the forged release was installed"
# Still running after the refusal: a second start is handed over, then the window is closed.
timeout 30 "$wine" "$installed/selka-rezi.exe" || fail "the program did not answer after the refusal"
kill -0 "${pids[-1]}" 2>/dev/null || fail "the program ended after the refusal"
"$wine" taskkill.exe /IM selka-rezi.exe >/dev/null 2>&1 || fail "taskkill could not reach the window"
wait "${pids[-1]}" || fail "the program ended with an error after its window was closed"

# Closes the running program as its close button would and waits up to 20 s for it to end. The
# restarted program is not this script's child, and Wine's tasklist lists nothing: taskkill
# finding no process (128) says it has ended.
close_program() {
  "$wine" taskkill.exe /IM selka-rezi.exe >/dev/null 2>&1 || fail "taskkill could not reach the window"
  local rc
  for ((i = 0; i < 100; i++)); do
    sleep 0.2
    rc=0
    "$wine" taskkill.exe /IM selka-rezi.exe >/dev/null 2>&1 || rc=$?
    [[ $rc == 128 ]] && return 0
  done
  fail "the program did not close"
}

# Then the release signed with the TEST key the build trusts.
"$root/scripts/sign-release.sh" --version 0.1.3 --updates-dir "$updates" --target windows-x86_64 \
  "$work/selka-rezi-setup-0.1.3.exe" >/dev/null 2>&1
"$wine" "$installed/selka-rezi.exe" >"$work/update.log" 2>&1 &
pids+=($!)
wait_for_line "$work/update.log" 60 "[updater] automation: update 0.1.3 offered (running 0.1.2)"
wait_for_line "$work/update.log" 120 "[updater] automation: update 0.1.3 installed; restarting"
# The old process ends once it has started the new one.
wait "${pids[-1]}" || fail "the 0.1.2 program ended with an error at its restart"
# The restarted program, 0.1.3, inherited the output: it starts as the old one did, without the
# runtime, and finds no newer update.
wait_for_line "$work/update.log" 60 "[updater] automation: no update (running 0.1.3)"
[[ $(grep -c "^\[shell\] no WebView2 runtime" "$work/update.log") == 2 ]] ||
  fail "the restarted program did not start its window"
grep -q "update check from selka-rezi/0.1.2 (windows-x86_64): manifest served" "$work/localstack.log" ||
  fail "the channel saw no check from 0.1.2"
grep -q "update package selka-rezi-setup-0.1.3.exe served" "$work/localstack.log" ||
  fail "the channel served no package"
grep -q "update check from selka-rezi/0.1.3 (windows-x86_64)" "$work/localstack.log" ||
  fail "the restarted program did not check as 0.1.3"
cmp -s "$next" "$installed/selka-rezi.exe" || fail "the installed program is not the new release"
[[ $(reg_value "$uninstall_key" /v DisplayVersion) == 0.1.3 ]] || fail "the registration still says 0.1.2"
# The running program was moved aside; the new one removes it once the old process has ended.
[[ ! -e $installed/selka-rezi.exe.old ]] || fail "the previous program was left behind"
timeout 30 "$wine" "$installed/selka-rezi.exe" "pavochat://auth/callback?code=after-update" ||
  fail "the restarted program did not answer a second start"
wait_for_line "$work/update.log" 20 "[deep-link] received pavochat://auth/callback"
close_program
uninstall "$install_dir"
[[ ! -e $installed ]] || fail "left behind after the update: $(find "$installed")"
[[ -n ${SELKA_INSTALLER_TEST_VERBOSE:-} ]] && tail -n +1 "$work"/*.log
echo "installer test: passed"
