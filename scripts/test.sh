#!/usr/bin/env bash
# Installs what is missing, builds both trees and runs every test: everything
# in the plain tree, and the process tests of the sanitizer tree, all in one
# ctest run, side by side (CTest's RESOURCE_LOCK keeps apart the few that
# share a file).  KRD_TEST_JOBS sets how many run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh --sanitize
# Most tests wait on processes, buses and timers more than they compute, so
# more of them run at once than there are cores.
jobs=${KRD_TEST_JOBS:-$(( $(nproc) * 3 ))}
exec ctest --test-dir build -j"$jobs" --output-on-failure
