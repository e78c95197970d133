#!/usr/bin/env bash
# Builds the Debian package the Debian way, `dpkg-buildpackage -us -uc -b`,
# in a fresh checkout of the source, and checks that the build leaves that
# checkout as clean as it found it:
#   - the checkout is WORK_DIR/korandi-tools, a git repository of its own
#     holding the source's files (tracked ones, and untracked ones that git
#     does not ignore, so that work not yet committed is built too);
#   - before the build `git status --porcelain --ignored` shows nothing;
#   - after it, `git status --porcelain` still shows nothing: no file of the
#     source changed, and whatever the build made is ignored, so `git clean`
#     removes it;
#   - after `debian/rules clean`, `git status --porcelain --ignored` shows
#     nothing again.
# dpkg-buildpackage writes the packages, .buildinfo and .changes into the
# checkout's parent directory: here WORK_DIR, which is why the checkout is a
# directory of its own.
#   packaging/build_deb.sh SOURCE_DIR WORK_DIR
# The environment passes through: SOURCE_DATE_EPOCH (default: the changelog
# entry's date), HANDOVER_BUILD_HOST, DEB_BUILD_OPTIONS (default parallel=6).
set -euo pipefail
usage="usage: build_deb.sh SOURCE_DIR WORK_DIR"
src=$(cd "${1:?$usage}" && pwd)
work=${2:?$usage}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
tree=$work/korandi-tools

# The files of the source as git sees them; a file deleted but not yet
# committed is left out.
git -C "$src" ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do
    if [ -e "$src/$f" ] || [ -L "$src/$f" ]; then printf '%s\0' "$f"; fi
  done >"$work/files"
mkdir "$tree"
tar -C "$src" --null -T "$work/files" -cf - | tar -C "$tree" -xf -
rm -f "$work/files"
git_tree() {
  git -C "$tree" -c user.name=build -c user.email=build@korandi.example "$@"
}
git_tree init -q
git_tree add -A
git_tree commit -q -m "the source to package"

failures=0
status_is_empty() {  # when, git status arguments...
  local when=$1 got
  shift
  got=$(git -C "$tree" status --porcelain "$@")
  if [ -n "$got" ]; then
    echo "WRONG    $when: git status $* shows" >&2
    printf '%s\n' "$got" | sed 's/^/  /' >&2
    failures=$((failures + 1))
  else
    echo "ok       $when: git status $* shows nothing"
  fi
}
status_is_empty "before the build" --ignored

export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=6}
if ! (cd "$tree" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log" >&2
  echo "build_deb.sh: dpkg-buildpackage failed (log: $work/build.log)" >&2
  exit 1
fi
status_is_empty "after the build"
echo "left by the build, all ignored (git clean -X removes them):"
git -C "$tree" status --porcelain --ignored | sed 's/^/  /'
if ! (cd "$tree" && debian/rules clean) >"$work/clean.log" 2>&1; then
  cat "$work/clean.log" >&2
  echo "build_deb.sh: debian/rules clean failed" >&2
  exit 1
fi
status_is_empty "after debian/rules clean" --ignored

echo "built in $work:"
(cd "$work" && ls -1 ./*.deb ./*.buildinfo ./*.changes) | sed 's|^\./|  |'
if [ "$failures" -ne 0 ]; then
  echo "build_deb.sh: the build did not leave the checkout clean" >&2
  exit 1
fi
