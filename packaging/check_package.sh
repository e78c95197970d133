#!/usr/bin/env bash
# Builds the Debian package of a built tree with CPack and checks it:
#   - the listing (dpkg-deb -c): every entry owned by root/root, the four
#     programs, the manual pages, the bash completions and the package's
#     changelog, copyright and
#     lintian overrides with their modes (handover -rwsr-xr-x),
#     nothing outside /usr;
#   - the control fields: shlibdeps found libc6 and libsystemd0; Version,
#     Maintainer and Recommends as the tree's settings say;
#   - the release named alike everywhere: the version KRD_VERSION and the
#     revision KRD_DEB_RELEASE in the file name, the control file and the
#     changelog entry, the version in the manual pages' footers, and
#     KRD_DEB_MAINTAINER in the control file, the changelog entry's trailer
#     and the copyright file's Upstream-Contact;
#   - lintian, at every level including pedantic and experimental, reports
#     nothing but the overrides, and every override carries its reason.
#   packaging/check_package.sh BUILD_DIR [OUT_DIR]
# OUT_DIR (default BUILD_DIR/package) keeps the .deb and lintian's report.
set -euo pipefail
build=$(cd "${1:?usage: check_package.sh BUILD_DIR [OUT_DIR]}" && pwd)
out=${2:-$build/package}

rm -rf "$out"
mkdir -p "$out"
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log" >&2
  echo "check_package.sh: cpack failed" >&2
  exit 1
fi
debs=("$out"/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || {
  echo "check_package.sh: expected one .deb in $out" >&2
  exit 1
}
deb=${debs[0]}
echo "package: $deb"

failures=0
problem() {
  echo "$*" >&2
  failures=$((failures + 1))
}

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
version=$(cache_value KRD_VERSION)-$(cache_value KRD_DEB_RELEASE)
maintainer=$(cache_value KRD_DEB_MAINTAINER)
echo "release: $version, maintainer $maintainer"
[ "$(basename "$deb")" = "korandi-tools_${version}_$(dpkg --print-architecture).deb" ] ||
  problem "WRONG    file name $(basename "$deb") for release $version"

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
dpkg-deb -x "$deb" "$files"
doc=$files/usr/share/doc/korandi-tools
if gzip -dc "$doc/changelog.Debian.gz" >"$out/changelog.Debian" 2>/dev/null; then
  for field in Version:"$version" Distribution:korandi Maintainer:"$maintainer"; do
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
expect_entry -rw-r--r-- usr/share/doc/korandi-tools/copyright
expect_entry -rw-r--r-- usr/share/doc/korandi-tools/changelog.Debian.gz
expect_entry -rw-r--r-- usr/share/lintian/overrides/korandi-tools

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libsystemd0; do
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
  --tag-display-limit 0 "$deb" 2>&1 | grep -v '^running with root privileges' \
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
