#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (AddressSanitizer and
# UndefinedBehaviorSanitizer, every report fatal) and runs each in turn.
#
#   tools/fuzz/run_fuzzers.sh [-t SECONDS] [-n RUNS] [-o DIR] [TARGET...]
#
#   -t SECONDS  run time of each target (default 60)
#   -n RUNS     stop a target after this many executions instead (0: no limit)
#   -o DIR      where binaries, the growing corpus, logs and crash inputs go
#               (default build/fuzz)
#   TARGET      parse_slot, unit_name, handover_args (default: all three)
#
# Prints one line per target with its executions and crashes, and exits 1
# when a target fails to build, finds a crash, or does not run at all.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
fuzz_dir=$src/tools/fuzz
seconds=60
runs=0
out=$src/build/fuzz
cxx=${KRD_FUZZ_CXX:-clang++-14}

while getopts "t:n:o:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    n) runs=$OPTARG ;;
    o) out=$OPTARG ;;
    *) sed -n '2,14p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(parse_slot unit_name handover_args)

flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -Wall -Wextra -I "$fuzz_dir")

build_target() {
  local name=$1 bin=$2
  case $name in
    parse_slot | unit_name)
      "$cxx" "${flags[@]}" -I "$src/slotbind/src" "$fuzz_dir/fuzz_$name.cpp" \
        "$src/slotbind/src/slot_naming.cpp" -o "$bin" ;;
    handover_args)
      # The command line's part of the program, the checks' for the
      # user-name check, and the globals they share; no main.
      "$cxx" "${flags[@]}" -I "$src/handover/src" "$fuzz_dir/fuzz_$name.cpp" \
        "$src/handover/src/arguments.cpp" "$src/handover/src/checks.cpp" \
        "$src/handover/src/run_state.cpp" -o "$bin" ;;
    *) echo "unknown fuzz target: $name" >&2; return 1 ;;
  esac
}

mkdir -p "$out"
status=0
for name in "${targets[@]}"; do
  bin=$out/fuzz_$name
  log=$out/$name.log
  corpus=$out/corpus/$name
  artifacts=$out/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  if ! build_target "$name" "$bin"; then
    echo "fuzz $name: build failed" >&2
    status=1
    continue
  fi
  args=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
        -artifact_prefix="$artifacts/")
  [ "$runs" -gt 0 ] && args+=(-runs="$runs")
  [ -f "$fuzz_dir/$name.dict" ] && args+=(-dict="$fuzz_dir/$name.dict")
  seeds=()
  [ -d "$fuzz_dir/corpus/$name" ] && seeds=("$fuzz_dir/corpus/$name")
  before=$(find "$artifacts" -type f | wc -l)
  rc=0
  "$bin" "${args[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1 || rc=$?
  crashes=$(( $(find "$artifacts" -type f | wc -l) - before ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  echo "fuzz $name: ${execs:-0} executions in ${secs:-?} s, $crashes crashes (exit $rc)"
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ] || [ "${execs:-0}" -eq 0 ]; then
    status=1
    grep -B2 -A30 -m1 -E '^(invariant broken|==[0-9]+==ERROR|.*runtime error)' "$log" >&2 ||
      tail -n 40 "$log" >&2
    find "$artifacts" -type f -newer "$bin" -printf 'crash input: %p\n' >&2
  fi
done
exit "$status"
