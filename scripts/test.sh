#!/usr/bin/env bash
# Installs what is missing, builds both trees and runs every test:
# everything in the plain tree, and the process tests again in the sanitizer tree.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh --sanitize
status=0
ctest --test-dir build --output-on-failure || status=1
ctest --test-dir build-asan -L process --output-on-failure || status=1
exit "$status"
