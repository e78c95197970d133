#!/usr/bin/env bash
# The package gate for two releases in one run: the first release as the
# source names it, and a later one made the way the README's release steps
# make it: a new top entry in debian/changelog with a new upstream version
# and revision, dated a day later, and a new Maintainer in debian/control.
#   1. For each release: two dpkg-buildpackage builds of the same source, in
#      fresh checkouts at different paths, give the same bytes and leave the
#      checkouts clean (check_reproducible.sh, build_deb.sh); handover's
#      version line shows the entry's date; the package passes
#      check_package.sh (listing, control file, the release's names in
#      changelog, copyright and manual pages, lintian).
#   2. The first release installed in a scratch root and upgraded to the
#      second there (check_upgrade.sh).
# The two releases of 1 run side by side, each into a log of its own that is
# printed whole when both have ended, in that order.
#   packaging/check_releases.sh SOURCE_DIR WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "${1:?usage: check_releases.sh SOURCE_DIR WORK_DIR}" && pwd)
work=${2:?usage: check_releases.sh SOURCE_DIR WORK_DIR}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

failures=0
problem() {
  echo "$*" >&2
  failures=$((failures + 1))
}

# The later release's source: the files as git sees them, with the release's
# entry on top of the changelog and its maintainer in the control file
# (README's release steps).
first=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
first_epoch=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Timestamp)
later_version=1.0.1 later_revision=2
later=$later_version-$later_revision
later_maintainer="korandi release team <release@korandi.example>"
dpkg --compare-versions "$later" gt "$first" ||
  problem "WRONG    the second release must be later than the first ($first)"
later_src=$work/source-$later
mkdir -p "$later_src"
git -C "$src" ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do
    if [ -e "$src/$f" ] || [ -L "$src/$f" ]; then printf '%s\0' "$f"; fi
  done | tar -C "$src" --null -T - -cf - | tar -C "$later_src" -xf -
{
  printf 'korandi-tools (%s) korandi; urgency=medium\n\n' "$later"
  printf '  * Release %s of slotbind, slotunbind and handover.\n\n' "$later_version"
  printf ' -- %s  %s\n\n' "$later_maintainer" "$(date -u -R -d "@$((first_epoch + 86400))")"
  cat "$src/debian/changelog"
} >"$later_src/debian/changelog"
sed -i "s/^Maintainer: .*/Maintainer: $later_maintainer/" "$later_src/debian/control"
# Committed, as a release is.
git -C "$later_src" init -q
git -C "$later_src" add -A
git -C "$later_src" -c user.name=release -c user.email=release@korandi.example \
  commit -q -m "release $later"

arch=$(dpkg --print-architecture)
check_release() {  # release source
  local release=$1 source=$2 dir got epoch
  echo "== release $release"
  dir=$work/$release
  if ! "$here/check_reproducible.sh" "$source" "$dir"; then
    problem "WRONG    $release: not reproducible"
    return
  fi
  epoch=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Timestamp)
  got=$(dpkg-deb --fsys-tarfile "$dir/first/korandi-tools_${release}_$arch.deb" |
        tar -xO ./usr/share/doc/korandi-tools/changelog.Debian.gz | gzip -dc |
        dpkg-parsechangelog -l - -S Timestamp)
  [ "$got" = "$epoch" ] || problem "WRONG    $release: changelog dated \"$got\", expected $epoch"
  cp "$dir/first/korandi-tools_${release}_$arch.deb" "$work/"
  "$here/check_package.sh" "$source" "$dir/first" --built ||
    problem "WRONG    $release: the package check failed"
}

# Each part counts its own problems and reports them in its exit status.
part() {  # log function arguments...
  local log=$1
  shift
  ( failures=0; set +e; "$@"; exit "$failures" ) >"$log" 2>&1
}
logs=() pids=() debs=()
for row in "$first|$src" "$later|$later_src"; do
  IFS='|' read -r release source <<<"$row"
  logs+=("$work/release-$release.log")
  part "$work/release-$release.log" check_release "$release" "$source" &
  pids+=($!)
  debs+=("$work/korandi-tools_${release}_$arch.deb")
done
for i in "${!pids[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  cat "${logs[$i]}"
  failures=$((failures + status))
done
for i in "${!debs[@]}"; do
  [ -f "${debs[$i]}" ] || unset "debs[$i]"
done
debs=("${debs[@]}")

# 2. The upgrade from the first release to the second.
if [ "${#debs[@]}" -eq 2 ]; then
  echo "== upgrade"
  "$here/check_upgrade.sh" "${debs[0]}" "${debs[1]}" || problem "WRONG    the upgrade check failed"
fi

if [ "$failures" -ne 0 ]; then
  echo "check_releases.sh: $failures problem(s)" >&2
  exit 1
fi
echo "check_releases.sh: both releases pass the package gate, and the upgrade keeps handover 4755 root:root"
