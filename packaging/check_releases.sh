#!/usr/bin/env bash
# The package gate for two releases in one run: the first release as the
# tree's defaults make it, and a later one with a new upstream version,
# revision and maintainer, set the way the README's release steps set them.
#   1. The changelog entry's date: SOURCE_DATE_EPOCH when set, else the last
#      commit's time, else (no checkout) the time of CMakeLists.txt.
#   2. For each release: two builds of the same commit give the same bytes
#      (check_reproducible.sh), the file name names the release, the
#      changelog is dated as the build asked, and the package passes
#      check_package.sh (listing, control file, the release's names in
#      changelog, copyright and manual pages, lintian).
#   3. The first release installed in a scratch root and upgraded to the
#      second there (check_upgrade.sh).
# 1 and the two releases of 2 run side by side, each into a log of its own
# that is printed whole when all have ended, in that order.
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
changelog_epoch() {  # changelog file
  dpkg-parsechangelog -l "$1" -S Timestamp 2>&1
}

commit_epoch=$(git -C "$src" log -1 --format=%ct 2>/dev/null || true)
[ -n "$commit_epoch" ] || {
  echo "check_releases.sh: $src is not a git checkout; the gate needs its last commit" >&2
  exit 1
}

# 1. Where the date comes from. A configure writes the changelog.
check_dates() {
echo "== the changelog entry's date"
# The copy holds the checkout's files (untracked ones too, build trees not),
# listed before the copy is made. It lies inside the checkout when WORK_DIR
# does, as in the gate: the checkout around it must not lend it its commit.
copy=$work/not-a-checkout
git -C "$src" ls-files -z --cached --others --exclude-standard >"$work/files"
mkdir -p "$copy"
tar -C "$src" --null -T "$work/files" -cf - | tar -C "$copy" -xf -
touch -d @1650000000 "$copy/CMakeLists.txt"
#      case                      source  SOURCE_DATE_EPOCH  expected
date_cases=(
  "checkout                      $src    -                  $commit_epoch"
  "checkout,SOURCE_DATE_EPOCH    $src    1700000000         1700000000"
  "not-a-checkout                $copy   -                  1650000000"
  "not-a-checkout,SOURCE_DATE_EPOCH $copy 1700000000        1700000000"
)
for row in "${date_cases[@]}"; do
  read -r name tree epoch want <<<"$row"
  dir=$work/date-$name
  env_args=(-u SOURCE_DATE_EPOCH)
  [ "$epoch" = "-" ] || env_args=(SOURCE_DATE_EPOCH="$epoch")
  if ! env "${env_args[@]}" cmake -S "$tree" -B "$dir" >"$dir.log" 2>&1; then
    cat "$dir.log" >&2
    problem "WRONG    $name: the configure failed"
    continue
  fi
  got=$(changelog_epoch "$dir/packaging/changelog.Debian")
  if [ "$got" = "$want" ]; then
    echo "ok       $name: dated $got"
  else
    problem "WRONG    $name: dated \"$got\", expected $want"
  fi
done
rm -rf "$copy" "$work/files" "$work"/date-*
}

# 2. The two releases. The second is dated a day after the commit, as a
# release build may ask through SOURCE_DATE_EPOCH.
project_version=$(sed -n 's/^project([^ ]* VERSION \([^ )]*\).*/\1/p' "$src/CMakeLists.txt")
later_version=1.0.1 later_revision=2
#          release                   SOURCE_DATE_EPOCH          CMake arguments
releases=(
  "${project_version}-1|$commit_epoch|"
  "$later_version-$later_revision|$((commit_epoch + 86400))|-DKRD_VERSION=$later_version;-DKRD_DEB_RELEASE=$later_revision;-DKRD_DEB_MAINTAINER=korandi release team <release@korandi.example>"
)
dpkg --compare-versions "$later_version-$later_revision" gt "${project_version}-1" ||
  problem "WRONG    the second release must be later than the first (${project_version}-1)"
arch=$(dpkg --print-architecture)
check_release() {  # release epoch cmake-arguments
  local release=$1 epoch=$2 args=$3 cmake_args dir deb got
  IFS=';' read -r -a cmake_args <<<"$args"
  echo "== release $release"
  dir=$work/$release
  if ! SOURCE_DATE_EPOCH=$epoch "$here/check_reproducible.sh" "$src" "$dir" "${cmake_args[@]}"; then
    problem "WRONG    $release: not reproducible"
    return
  fi
  deb=$dir/first/package/korandi-tools_${release}_$arch.deb
  if [ ! -f "$deb" ]; then
    problem "WRONG    $release: no $(basename "$deb"), but: $(cd "$dir/first/package" && echo *.deb)"
    return
  fi
  got=$(changelog_epoch "$dir/first/packaging/changelog.Debian")
  [ "$got" = "$epoch" ] || problem "WRONG    $release: changelog dated \"$got\", expected $epoch"
  # check_package.sh packs the tree again; the copy kept here is the one
  # whose bytes were compared.
  cp "$deb" "$work/"
  "$here/check_package.sh" "$dir/first" || problem "WRONG    $release: the package check failed"
}

# Each part counts its own problems and reports them in its exit status.
part() {  # log function arguments...
  local log=$1
  shift
  ( failures=0; set +e; "$@"; exit "$failures" ) >"$log" 2>&1
}
logs=("$work/dates.log")
part "$work/dates.log" check_dates &
pids=($!)
debs=()
for row in "${releases[@]}"; do
  IFS='|' read -r release epoch args <<<"$row"
  logs+=("$work/release-$release.log")
  part "$work/release-$release.log" check_release "$release" "$epoch" "$args" &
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

# 3. The upgrade from the first release to the second.
if [ "${#debs[@]}" -eq 2 ]; then
  echo "== upgrade"
  "$here/check_upgrade.sh" "${debs[0]}" "${debs[1]}" || problem "WRONG    the upgrade check failed"
fi

if [ "$failures" -ne 0 ]; then
  echo "check_releases.sh: $failures problem(s)" >&2
  exit 1
fi
echo "check_releases.sh: both releases pass the package gate, and the upgrade keeps handover 4755 root:root"
