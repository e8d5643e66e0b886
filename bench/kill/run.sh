#!/usr/bin/env bash
# The long kill runs: 1,000 SIGKILLs of a real session-file writer (key in a real gnome-keyring)
# and 1,000 of a real update installation, each followed by a fresh start that must find the old
# or the new content and no temporary file; then SETTINGS_KILLS (default 100) kills of the real
# app while it rewrites its settings record. Prints the figures; exits non-zero on any loss.
#
#   bench/kill/run.sh [build-dir]      (KILLS=1000 and SETTINGS_KILLS=100 by default; SEED to
#                                       repeat a run; SETTINGS_KILLS=0 leaves the app out)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
kills=${KILLS:-1000}
settings_kills=${SETTINGS_KILLS:-100}
harness="$build/tests/kill_harness"
rc=0
"$root/scripts/test-session.sh" -- "$root/tests/kill/run-kills.sh" "$harness" session "$kills" ${SEED:+"$SEED"} || rc=1
"$root/tests/kill/run-kills.sh" "$harness" install "$kills" ${SEED:+"$SEED"} || rc=1
if [[ $settings_kills -gt 0 ]]; then
  (cd "$root" && SETTINGS_KILLS=$settings_kills SELKA_APP="$build/selka-rezi" \
    scripts/test-session.sh -- npx vitest run --config bench/kill/vitest.config.ts) || rc=1
fi
exit $rc
