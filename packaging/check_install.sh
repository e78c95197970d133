#!/usr/bin/env bash
# Installs a built tree into a throw-away DESTDIR and checks the layout that
# admins and the package rely on:
#   sbin/slotbind, sbin/slotunbind   root-owned, mode 0755
#   bin/slotlist                     root-owned, mode 0755
#   bin/handover                     root-owned, mode 4755
#   the manual pages                 root-owned, mode 0644, gzip, in man8/man1
#   the bash completions             root-owned, mode 0644, one for each program,
#                                    in share/bash-completion/completions
# and that nothing else is installed: the package's changelog, copyright and
# lintian overrides are the .deb's alone. Must run as root: only a root
# install can give handover its owner and mode.
#   packaging/check_install.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: check_install.sh BUILD_DIR}" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "check_install.sh: must run as root to install a set-user-ID root program" >&2
  exit 1
fi

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
prefix=$(cache_value CMAKE_INSTALL_PREFIX)
bindir=$(cache_value CMAKE_INSTALL_BINDIR)
sbindir=$(cache_value CMAKE_INSTALL_SBINDIR)
# GNUInstallDirs leaves the directories below DATAROOTDIR empty in the cache
# and derives them.
datarootdir=$(cache_value CMAKE_INSTALL_DATAROOTDIR)
mandir=$(cache_value CMAKE_INSTALL_MANDIR)
mandir=${mandir:-${datarootdir:-share}/man}
completiondir=${datarootdir:-share}/bash-completion/completions

dest=$(mktemp -d /tmp/krd-install-check.XXXXXX)
trap 'rm -rf "$dest"' EXIT
# A restrictive umask must not leak into the installed modes.
(umask 077 && DESTDIR=$dest cmake --install "$build" >"$dest.log" 2>&1) || {
  cat "$dest.log" >&2
  rm -f "$dest.log"
  echo "check_install.sh: cmake --install failed" >&2
  exit 1
}
rm -f "$dest.log"
root=$dest$prefix

failures=0
expect() {  # path, file type, mode, owner uid:gid
  local path=$1 type=$2 mode=$3 owner=$4 got
  if [ ! -e "$root/$path" ] && [ ! -L "$root/$path" ]; then
    echo "MISSING  $prefix/$path" >&2
    failures=$((failures + 1))
    return
  fi
  got=$(stat -c '%F %a %u:%g' "$root/$path")
  if [ "$got" != "$type $mode $owner" ]; then
    echo "WRONG    $prefix/$path: $got, expected $type $mode $owner" >&2
    failures=$((failures + 1))
  else
    echo "ok       $prefix/$path: $got"
  fi
}

expect "$sbindir/slotbind" "regular file" 755 0:0
expect "$sbindir/slotunbind" "regular file" 755 0:0
expect "$bindir/slotlist" "regular file" 755 0:0
expect "$bindir/handover" "regular file" 4755 0:0
for page in man8/slotbind.8 man8/slotunbind.8 man8/slotlist.8 man1/handover.1; do
  expect "$mandir/$page.gz" "regular file" 644 0:0
  if [ -f "$root/$mandir/$page.gz" ]; then
    name=$(basename "$page" | cut -d. -f1 | tr '[:lower:]' '[:upper:]')
    section=${page##*.}
    # The first line only, read whole: gzip would die of SIGPIPE once head
    # had it, and pipefail would take that for a failed check.
    first=$(gzip -dc "$root/$mandir/$page.gz" | sed -n '1p')
    if ! printf '%s\n' "$first" | grep -q "^\.TH $name $section "; then
      echo "WRONG    $prefix/$mandir/$page.gz is not the $name($section) page" >&2
      failures=$((failures + 1))
    fi
  fi
done

# bash-completion finds a command's completion by the command's name.
for program in slotbind slotunbind slotlist handover; do
  expect "$completiondir/$program" "regular file" 644 0:0
  if [ -f "$root/$completiondir/$program" ] &&
     ! grep -q "^complete -F _$program $program\$" "$root/$completiondir/$program"; then
    echo "WRONG    $prefix/$completiondir/$program does not complete $program" >&2
    failures=$((failures + 1))
  fi
done

# Nothing but the four programs in the program directories.
unexpected=$(find "$root/$bindir" "$root/$sbindir" -mindepth 1 \
  ! -path "$root/$bindir/handover" ! -path "$root/$bindir/slotlist" \
  ! -path "$root/$sbindir/slotbind" \
  ! -path "$root/$sbindir/slotunbind" -print 2>/dev/null || true)
if [ -n "$unexpected" ]; then
  echo "UNEXPECTED in the program directories:" >&2
  printf '  %s\n' "${unexpected//$dest/}" >&2
  failures=$((failures + 1))
fi

# The package's own files (its changelog, copyright and lintian overrides)
# belong to the .deb alone: a plain install lays down the programs, their
# manual pages and their completions, and nothing else.
unexpected=$(find "$dest" -mindepth 1 ! -type d \
  ! -path "$root/$bindir/handover" ! -path "$root/$bindir/slotlist" \
  ! -path "$root/$sbindir/slotbind" ! -path "$root/$sbindir/slotunbind" \
  ! -path "$root/$mandir/man8/slotbind.8.gz" ! -path "$root/$mandir/man8/slotunbind.8.gz" \
  ! -path "$root/$mandir/man8/slotlist.8.gz" ! -path "$root/$mandir/man1/handover.1.gz" \
  ! -path "$root/$completiondir/slotbind" ! -path "$root/$completiondir/slotunbind" \
  ! -path "$root/$completiondir/slotlist" ! -path "$root/$completiondir/handover" \
  ! -path "$root/lib/systemd/catalog/handover.catalog" -print)
if [ -n "$unexpected" ]; then
  echo "UNEXPECTED files besides the programs, their manual pages, completions and the catalog:" >&2
  printf '%s\n' "${unexpected//$dest/}" | sed 's/^/  /' >&2
  failures=$((failures + 1))
else
  echo "ok       nothing installed besides the programs, their manual pages, completions and the catalog"
fi

# The installed files are the programs, not merely files of their names:
# each answers a harmless invocation as only it does. None of these touches
# the system: usage errors end before anything is read or written.
check_output() {  # description, expected text, command...
  local what=$1 want=$2 got
  shift 2
  got=$("$@" 2>&1 || true)
  if [[ "$got" != *"$want"* ]]; then
    echo "WRONG    $what: got \"${got%%$'\n'*}\"" >&2
    failures=$((failures + 1))
  else
    echo "ok       $what"
  fi
}
check_output "slotbind without operands prints its usage" \
  "[-v|--verbose] [-q|--quiet] <slot> <target>" "$root/$sbindir/slotbind"
check_output "slotunbind without operands prints its usage" \
  "[-v|--verbose] [-q|--quiet] <slot>" "$root/$sbindir/slotunbind"
check_output "slotlist with a bad option prints its usage" \
  "[-v|--verbose] [-q|--quiet] [--json] [<slot>...]" "$root/$bindir/slotlist" --no-such-option
check_output "handover -version prints its version line" \
  "handover built " "$root/$bindir/handover" -version

if [ "$failures" -ne 0 ]; then
  echo "check_install.sh: $failures problem(s) in the installed layout" >&2
  exit 1
fi
echo "check_install.sh: install layout as expected under DESTDIR$prefix"
