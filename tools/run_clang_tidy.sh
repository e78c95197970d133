#!/usr/bin/env bash
# Runs clang-tidy 14 with the repository's .clang-tidy over the given
# sources, using the compile commands of a configured build tree.
#   tools/run_clang_tidy.sh BUILD_DIR SOURCE...
# Every finding is an error (WarningsAsErrors); exits 1 if there is any.
# The sources are checked side by side, KRD_TIDY_JOBS at a time (default:
# one per core), and reported in the order given.
set -uo pipefail
build=${1:?usage: run_clang_tidy.sh BUILD_DIR SOURCE...}
shift
[ "$#" -gt 0 ] || { echo "run_clang_tidy.sh: no sources given" >&2; exit 2; }
if [ ! -f "$build/compile_commands.json" ]; then
  echo "run_clang_tidy.sh: $build/compile_commands.json is missing; configure the tree first" >&2
  exit 2
fi
jobs=${KRD_TIDY_JOBS:-$(nproc)}
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

i=0
for src in "$@"; do
  i=$((i + 1))
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n
  done
  {
    clang-tidy-14 -p "$build" --quiet "$src" >"$results/$i.out" 2>&1
    echo $? >"$results/$i.status"
  } &
done
wait

status=0
i=0
for src in "$@"; do
  i=$((i + 1))
  if [ "$(cat "$results/$i.status" 2>/dev/null)" = 0 ]; then
    echo "clang-tidy: $src: clean"
  else
    status=1
    echo "clang-tidy: $src: findings" >&2
    grep -v ' warnings\? generated\.$' "$results/$i.out" >&2
  fi
done
exit "$status"
