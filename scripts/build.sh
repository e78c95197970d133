#!/usr/bin/env bash
# Builds the plain tree (build/) and, with --sanitize, the sanitizer tree
# (build-asan/), whose process tests a ctest run of build/ then runs too.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitizer_tree=
[ "${1:-}" = "--sanitize" ] && sanitizer_tree=$PWD/build-asan
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRD_SANITIZER_TREE="$sanitizer_tree" >/dev/null
cmake --build build -j"$(nproc)"
if [ "${1:-}" = "--sanitize" ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKRD_SANITIZE=ON >/dev/null
  cmake --build build-asan -j"$(nproc)"
fi
