#!/usr/bin/env bash
# Builds the package twice with dpkg-buildpackage (build_deb.sh), in two
# fresh checkouts at different paths, with the same SOURCE_DATE_EPOCH and the
# same build-host setting, and checks that the two builds give the same
# packages, byte for byte, and that handover's version line shows that date
# and host.
#   packaging/check_reproducible.sh SOURCE_DIR WORK_DIR
# SOURCE_DATE_EPOCH defaults to the date of the top entry of debian/changelog,
# as dpkg-buildpackage takes it. The builds are WORK_DIR/first and
# WORK_DIR/second-tree, each with its checkout and packages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: check_reproducible.sh SOURCE_DIR WORK_DIR"
src=$(cd "${1:?$usage}" && pwd)
work=${2:?$usage}
host=reproducible-builder

epoch=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l "$src/debian/changelog" -S Timestamp)}
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  echo "SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH HANDOVER_BUILD_HOST=$host"
else
  echo "SOURCE_DATE_EPOCH from the changelog entry ($epoch) HANDOVER_BUILD_HOST=$host"
fi

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
# The two builds are independent, so they run side by side.
pids=()
for tree in first second-tree; do
  HANDOVER_BUILD_HOST=$host DEB_BUILD_OPTIONS=parallel=3 \
    "$here/build_deb.sh" "$src" "$work/$tree" >"$work/$tree.log" 2>&1 &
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
cat "$work/first.log"

status=0
for deb in "$work"/first/*.deb; do
  name=$(basename "$deb")
  sha256sum "$deb" "$work/second-tree/$name" | sed "s|$work/||"
  if cmp "$deb" "$work/second-tree/$name"; then
    echo "$name: identical in both builds"
  else
    echo "$name: the two builds differ" >&2
    status=1
  fi
done

# The version line carries the build's date, time and host; the date and
# time must come from SOURCE_DATE_EPOCH, not from the clock.
deb=$(ls "$work"/first/korandi-tools_*.deb)
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/handover >"$work/first.handover"
chmod 0755 "$work/first.handover"
want="handover built $(LC_ALL=C date -u -d "@$epoch" '+%b %e %Y %H:%M:%S') on $host"
got=$("$work/first.handover" -version)
if [ "$got" = "$want" ]; then
  echo "version line: $got"
else
  echo "version line: \"$got\", expected \"$want\"" >&2
  status=1
fi
exit "$status"
