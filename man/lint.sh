#!/usr/bin/env bash
# Lints manual pages with mandoc (every level, style included) and with
# groff's full warnings, and checks that each page has the sections an admin
# looks for. Any message at all fails.
#   man/lint.sh PAGE...
set -uo pipefail
sections=(NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES "SEE ALSO")
status=0
for page in "$@"; do
  missing=0
  for section in "${sections[@]}"; do
    if ! grep -q -x -E "\.SH \"?$section\"?" "$page"; then
      echo "$page: no section $section" >&2
      missing=1
    fi
  done
  out=$(mandoc -T lint -W style "$page" 2>&1)
  rc=$?
  out+=$(LC_ALL=C.UTF-8 groff -man -ww -z "$page" 2>&1 | sed "1s/^/\n/")
  rc=$((rc | $?))
  if [ -n "$out" ] || [ "$rc" -ne 0 ] || [ "$missing" -ne 0 ]; then
    printf '%s: lint failed\n%s\n' "$page" "$out" >&2
    status=1
  else
    echo "$page: all sections, clean (mandoc -T lint -W style, groff -ww -z)"
  fi
done
exit "$status"
