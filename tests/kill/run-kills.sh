#!/usr/bin/env bash
# Runs the kill harness in a throwaway folder and removes it afterwards.
#
#   tests/kill/run-kills.sh HARNESS session|install KILLS [SEED]
set -uo pipefail
harness=${1:?harness}
mode=${2:?mode}
kills=${3:?kills}
dir=$(mktemp -d "${TMPDIR:-/tmp}/selka-kills.XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$harness" "$mode" "$dir/data" "$kills" ${4:+"$4"}
