#!/usr/bin/env bash
# Builds the package twice, in two fresh build trees at different paths, with
# the same SOURCE_DATE_EPOCH and the same build-host setting, and checks that
# the two packages are the same, byte for byte, and that handover's version
# line shows that date and host.
#   packaging/check_reproducible.sh SOURCE_DIR WORK_DIR [CMAKE_ARGUMENT...]
# The CMake arguments choose the release (-DKRD_VERSION=..., -DKRD_DEB_RELEASE=...).
# SOURCE_DATE_EPOCH defaults to the time of the last commit. The trees are
# WORK_DIR/first and WORK_DIR/second-tree, each with its package/.
set -euo pipefail
usage="usage: check_reproducible.sh SOURCE_DIR WORK_DIR [CMAKE_ARGUMENT...]"
src=$(cd "${1:?$usage}" && pwd)
work=${2:?$usage}
shift 2
host=reproducible-builder

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 1765886400)
fi
export SOURCE_DATE_EPOCH
echo "SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH HANDOVER_BUILD_HOST=$host"

rm -rf "$work"
mkdir -p "$work"
build_tree() {  # tree
  local dir=$work/$1
  # Only what the package holds is built (the tests are not in it), and
  # cpack's install step then builds nothing more.
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHANDOVER_BUILD_HOST="$host" \
        -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "${cmake_args[@]}" &&
    cmake --build "$dir" -j"$(nproc)" --target krd_package_content &&
    cpack --config "$dir/CPackConfig.cmake" -G DEB -B "$dir/package"
}
# The two builds are independent, so they run side by side.
cmake_args=("$@")
pids=()
for tree in first second-tree; do
  build_tree "$tree" >"$work/$tree.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in 0 1; do
  tree=$([ "$i" = 0 ] && echo first || echo second-tree)
  wait "${pids[$i]}" || {
    tail -n 40 "$work/$tree.log" >&2
    echo "check_reproducible.sh: the $tree build failed" >&2
    failed=1
  }
done
[ "$failed" = 0 ] || exit 1
for tree in first second-tree; do
  deb=$(ls "$work/$tree"/package/*.deb)
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/handover >"$work/$tree.handover"
  sha256sum "$deb" "$work/$tree.handover" | sed "s|$work/||"
done

status=0
if cmp "$work/first.handover" "$work/second-tree.handover"; then
  echo "handover: identical in both packages"
else
  echo "handover: the two builds differ" >&2
  status=1
fi
if cmp "$work"/first/package/*.deb "$work"/second-tree/package/*.deb; then
  echo "package: identical as a whole"
else
  echo "package: the two builds differ" >&2
  status=1
fi

# The version line carries the build's date, time and host; the date and
# time must come from SOURCE_DATE_EPOCH, not from the clock.
chmod 0755 "$work/first.handover"
want="handover built $(LC_ALL=C date -u -d "@$SOURCE_DATE_EPOCH" '+%b %e %Y %H:%M:%S') on $host"
got=$("$work/first.handover" -version)
if [ "$got" = "$want" ]; then
  echo "version line: $got"
else
  echo "version line: \"$got\", expected \"$want\"" >&2
  status=1
fi
exit "$status"
