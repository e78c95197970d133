#!/usr/bin/env bash
# Builds the Debian package of a source tree with dpkg-buildpackage, in a
# fresh checkout that the build must leave clean (build_deb.sh), and checks
# it:
#   - the listing (dpkg-deb -c): every entry owned by root/root, the four
#     programs, the manual pages, the bash completions, the journal catalog
#     and the package's changelog, copyright and
#     lintian overrides with their modes (handover -rwsr-xr-x),
#     nothing outside /usr;
#   - the control fields: shlibdeps found libc6 and libsystemd0; Version,
#     Maintainer and Recommends as the source says;
#   - the release named alike everywhere: the version and revision of the
#     top entry of debian/changelog in the file name, the control file and
#     the packaged changelog, the upstream version in the manual pages'
#     footers, and the Maintainer of debian/control in the control file and
#     the copyright file's Upstream-Contact;
#   - lintian, at every level including pedantic and experimental, reports
#     nothing but the overrides, on the package and on its -dbgsym, and every
#     override carries its reason.
#   packaging/check_package.sh SOURCE_DIR WORK_DIR [--built]
# WORK_DIR keeps the checkout, the packages and lintian's report; --built
# checks the packages that an earlier build_deb.sh SOURCE_DIR WORK_DIR left
# there instead of building them again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: check_package.sh SOURCE_DIR WORK_DIR [--built]"
src=$(cd "${1:?$usage}" && pwd)
out=${2:?$usage}
if [ "${3:-}" != "--built" ]; then
  "$here/build_deb.sh" "$src" "$out"
fi
out=$(cd "$out" && pwd)
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
maintainer=$(sed -n 's/^Maintainer: //p' "$src/debian/control")
arch=$(dpkg --print-architecture)
deb=$out/korandi-tools_${version}_$arch.deb
dbgsym=$out/korandi-tools-dbgsym_${version}_$arch.deb
for f in "$deb" "$dbgsym"; do
  [ -f "$f" ] || {
    echo "check_package.sh: no $(basename "$f") in $out, but: $(cd "$out" && echo *.deb)" >&2
    exit 1
  }
done
echo "package: $deb"
echo "release: $version, maintainer $maintainer"

failures=0
problem() {
  echo "$*" >&2
  failures=$((failures + 1))
}

same() {  # what, got, expected
  if [ "$2" = "$3" ]; then
    echo "ok       $1: $2"
  else
    problem "WRONG    $1: \"$2\", expected \"$3\""
  fi
}
same "control Version" "$(dpkg-deb -f "$deb" Version)" "$version"
same "control Maintainer" "$(dpkg-deb -f "$deb" Maintainer)" "$maintainer"
same "control Recommends" "$(dpkg-deb -f "$deb" Recommends)" "systemd, dbus"

# What the package installs, as files to read.
files=$out/files
rm -rf "$files"
dpkg-deb -x "$deb" "$files"
doc=$files/usr/share/doc/korandi-tools
if gzip -dc "$doc/changelog.Debian.gz" >"$out/changelog.Debian" 2>/dev/null; then
  for field in Version:"$version" Distribution:korandi; do
    same "changelog ${field%%:*}" \
      "$(dpkg-parsechangelog -l "$out/changelog.Debian" -S "${field%%:*}")" "${field#*:}"
  done
else
  problem "MISSING  the changelog"
fi
same "copyright Upstream-Contact" \
  "$(sed -n 's/^Upstream-Contact: //p' "$doc/copyright" 2>/dev/null)" "$maintainer"
for page in man8/slotbind.8 man8/slotunbind.8 man8/slotlist.8 man1/handover.1; do
  same "footer of $page" \
    "$(gzip -dc "$files/usr/share/man/$page.gz" 2>/dev/null | sed -n '1s/^\.TH [^"]*"[^"]*" "\([^"]*\)".*/\1/p')" \
    "korandi-tools ${version%-*}"
done

# dpkg-deb -c prints tar's long listing: mode, owner/group, size, date,
# time, path.
dpkg-deb -c "$deb" >"$out/listing.txt"
while read -r mode owner _ _ _ path _; do
  [ "$owner" = "root/root" ] || problem "not owned by root/root: $path ($owner)"
  case $path in
    ./usr/*) ;;
    ./) ;;
    *) problem "outside /usr: $path" ;;
  esac
  [ "${mode:0:1}" != "d" ] || [ "$mode" = "drwxr-xr-x" ] || problem "directory mode $mode: $path"
done <"$out/listing.txt"

expect_entry() {  # mode, path
  if awk -v m="$1" -v p="./$2" '$1 == m && $2 == "root/root" && $6 == p { found = 1 }
                                END { exit !found }' "$out/listing.txt"; then
    echo "ok       $1 root/root /$2"
  else
    problem "WRONG    /$2: $(awk -v p="./$2" '$6 == p { print $1, $2 }' "$out/listing.txt" |
      sed 's/^$/missing/'), expected $1 root/root"
  fi
}
expect_entry -rwxr-xr-x usr/sbin/slotbind
expect_entry -rwxr-xr-x usr/sbin/slotunbind
expect_entry -rwxr-xr-x usr/bin/slotlist
expect_entry -rwsr-xr-x usr/bin/handover
expect_entry -rw-r--r-- usr/share/man/man8/slotbind.8.gz
expect_entry -rw-r--r-- usr/share/man/man8/slotunbind.8.gz
expect_entry -rw-r--r-- usr/share/man/man8/slotlist.8.gz
for program in slotbind slotunbind slotlist handover; do
  expect_entry -rw-r--r-- usr/share/bash-completion/completions/$program
done
expect_entry -rw-r--r-- usr/share/man/man1/handover.1.gz
expect_entry -rw-r--r-- usr/lib/systemd/catalog/handover.catalog
expect_entry -rw-r--r-- usr/share/doc/korandi-tools/copyright
expect_entry -rw-r--r-- usr/share/doc/korandi-tools/changelog.Debian.gz
expect_entry -rw-r--r-- usr/share/lintian/overrides/korandi-tools

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libsystemd0 libseccomp2; do
  [[ ", $depends," == *", $lib "* ]] || problem "Depends lacks $lib (shlibdeps)"
done

# Every override that the package carries is preceded by a comment line
# giving its reason.
awk '/^#/ { reason = 1; next } /^[[:space:]]*$/ { reason = 0; next }
     { if (!reason) { print "override without a reason: " $0; bad = 1 } reason = 0 }
     END { exit bad }' "$files/usr/share/lintian/overrides/korandi-tools" >&2 ||
  failures=$((failures + 1))

# lintian warns on stderr when run as root; that line is not about the package.
lintian --pedantic --display-info --display-experimental --show-overrides \
  --tag-display-limit 0 "$deb" "$dbgsym" 2>&1 | grep -v '^running with root privileges' \
  >"$out/lintian.txt" || true
echo "lintian:"
sed 's/^/  /' "$out/lintian.txt"
# O: lines are overridden tags and N: lines their reasons; anything else,
# an unused override included, is a finding.
if grep -v -E '^(O|N): ' "$out/lintian.txt" | grep -q .; then
  problem "lintian reports findings (see above)"
fi

if [ "$failures" -ne 0 ]; then
  echo "check_package.sh: $failures problem(s) with $deb" >&2
  exit 1
fi
echo "check_package.sh: $(basename "$deb") is as expected, lintian clean but for its overrides"
