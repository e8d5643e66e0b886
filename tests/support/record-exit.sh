#!/usr/bin/env bash
# Runs the app and writes its exit status to $SELKA_EXIT_FILE, so tests that drive the app
# through WebKitWebDriver can still check how it ended.
"${SELKA_APP_UNDER_TEST:?}" "$@"
rc=$?
echo "$rc" > "${SELKA_EXIT_FILE:?}"
exit "$rc"
