#!/usr/bin/env bash
# Builds the plain tree (build/) and, with --sanitize, the sanitizer tree (build-asan/).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
if [ "${1:-}" = "--sanitize" ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKRD_SANITIZE=ON >/dev/null
  cmake --build build-asan -j"$(nproc)"
fi
