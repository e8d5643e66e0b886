#!/usr/bin/env bash
# The long kill runs: 1,000 SIGKILLs of a real session-file writer (key in a real gnome-keyring)
# and 1,000 of a real update installation, each followed by a fresh start that must find the old
# or the new content and no temporary file. Prints the figures; exits non-zero on any loss.
#
#   bench/kill/run.sh [build-dir]      (KILLS=1000 by default; SEED to repeat a run)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
kills=${KILLS:-1000}
harness="$build/tests/kill_harness"
rc=0
"$root/scripts/test-session.sh" -- "$root/tests/kill/run-kills.sh" "$harness" session "$kills" ${SEED:+"$SEED"} || rc=1
"$root/tests/kill/run-kills.sh" "$harness" install "$kills" ${SEED:+"$SEED"} || rc=1
exit $rc
