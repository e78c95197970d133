#!/usr/bin/env bash
# Runs clang-tidy 14 with the repository's .clang-tidy over the given
# sources, using the compile commands of a configured build tree.
#   tools/run_clang_tidy.sh BUILD_DIR SOURCE...
# Every finding is an error (WarningsAsErrors); exits 1 if there is any.
set -uo pipefail
build=${1:?usage: run_clang_tidy.sh BUILD_DIR SOURCE...}
shift
[ "$#" -gt 0 ] || { echo "run_clang_tidy.sh: no sources given" >&2; exit 2; }
if [ ! -f "$build/compile_commands.json" ]; then
  echo "run_clang_tidy.sh: $build/compile_commands.json is missing; configure the tree first" >&2
  exit 2
fi
status=0
for src in "$@"; do
  if out=$(clang-tidy-14 -p "$build" --quiet "$src" 2>&1); then
    echo "clang-tidy: $src: clean"
  else
    status=1
    echo "clang-tidy: $src: findings" >&2
    printf '%s\n' "$out" | grep -v ' warnings\? generated\.$' >&2
  fi
done
exit "$status"
