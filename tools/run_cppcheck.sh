#!/usr/bin/env bash
# Runs cppcheck over the given sources, with the defines and include paths
# of a configured build tree's compile commands.
#   tools/run_cppcheck.sh BUILD_DIR SOURCE...
# Findings are fixed, or suppressed inline ("// cppcheck-suppress ID" with
# the reason) or, for a whole file, in tools/cppcheck-suppressions.txt.
# Exits 1 if there is any finding.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run_cppcheck.sh BUILD_DIR SOURCE...}
shift
[ "$#" -gt 0 ] || { echo "run_cppcheck.sh: no sources given" >&2; exit 2; }
if [ ! -f "$build/compile_commands.json" ]; then
  echo "run_cppcheck.sh: $build/compile_commands.json is missing; configure the tree first" >&2
  exit 2
fi
filters=()
for src in "$@"; do
  filters+=(--file-filter="$src")
done
cppcheck --project="$build/compile_commands.json" "${filters[@]}" \
  --std=c++20 --library=posix \
  --enable=warning,style,performance,portability \
  --inline-suppr --suppressions-list="$here/cppcheck-suppressions.txt" \
  --error-exitcode=1 --quiet \
  --template='{file}:{line}: {severity} ({id}): {message}'
status=$?
[ "$status" -eq 0 ] && echo "cppcheck: $# sources clean"
exit "$status"
