#!/usr/bin/env bash
# Installs one release of the package into a scratch root with dpkg --root,
# upgrades it to a later one there, and checks after each step that dpkg
# records the release and that handover has the owner and mode it needs:
#   - as packaged: root:root 4755;
#   - under an administrator's dpkg-statoverride (root, a group of the
#     host's choosing, 4750): exactly that, kept across the upgrade;
# then removes the package and checks that none of its files is left.
#   packaging/check_upgrade.sh OLD_DEB NEW_DEB
# dpkg never sees the machine's own root: the scratch root has a database of
# its own, and dpkg runs in a private mount namespace in which the host's
# dpkg database, /usr, /etc and /var/log are read-only.
set -euo pipefail
old=$(realpath "${1:?usage: check_upgrade.sh OLD_DEB NEW_DEB}")
new=$(realpath "${2:?usage: check_upgrade.sh OLD_DEB NEW_DEB}")

if [ "$(id -u)" -ne 0 ]; then
  echo "check_upgrade.sh: must run as root: dpkg gives the scratch root's files their owners" >&2
  exit 1
fi

work=$(mktemp -d /tmp/krd-upgrade.XXXXXX)
trap 'rm -rf "$work"' EXIT
host_state() {
  sha256sum /var/lib/dpkg/status /var/lib/dpkg/statoverride 2>/dev/null || true
  ls -l /usr/bin/handover /usr/bin/slotlist /usr/sbin/slotbind /usr/sbin/slotunbind 2>&1 || true
}
host_before=$(host_state)

failures=0
problem() {
  echo "$*" >&2
  failures=$((failures + 1))
}

# The packages that the two releases depend on, recorded as installed in the
# scratch database with the host's versions, so that dpkg checks the
# versioned dependencies as it would on this host.
arch=$(dpkg --print-architecture)
depends=$(for deb in "$old" "$new"; do dpkg-deb -f "$deb" Depends; done |
  tr ',' '\n' | sed 's/^ *//; s/[ (].*//; /^$/d' | sort -u)
seed_database() {  # root
  mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" "$1/var/log"
  : >"$1/var/lib/dpkg/status"
  local pkg
  for pkg in $depends; do
    dpkg-query -W -f='Package: ${Package}\nStatus: install ok installed\nMaintainer: ${Maintainer}\nVersion: ${Version}\nArchitecture: ${Architecture}\nDescription: ${Description}\n\n' \
      "$pkg:$arch" >>"$1/var/lib/dpkg/status"
    : >"$1/var/lib/dpkg/info/$pkg.list"
  done
}

isolated() {  # command...: runs it where the host's own files are read-only
  unshare --mount --propagation private -- bash -c '
    set -e
    for d in /var/lib/dpkg /usr /etc /var/log; do mount --bind -o ro "$d" "$d"; done
    exec "$@"' isolated "$@" >"$work/command.log" 2>&1 || {
    sed "s/^/  $1: /" "$work/command.log" >&2
    return 1
  }
}
dpkg_in() {  # root, dpkg arguments...
  local root=$1
  shift
  isolated dpkg --root="$root" --log="$root/var/log/dpkg.log" "$@"
}

expect_state() {  # root, step, version, owner uid:gid, mode
  local root=$1 step=$2 want="$3 install ok installed" owner=$4 mode=$5 got
  got=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version} ${Status}' korandi-tools 2>&1 || true)
  [ "$got" = "$want" ] || problem "WRONG    $step: dpkg records \"$got\", expected \"$want\""
  got=$(stat -c '%F %u:%g %a' "$root/usr/bin/handover" 2>&1 || true)
  if [ "$got" = "regular file $owner $mode" ]; then
    echo "ok       $step: $3, /usr/bin/handover $owner $mode"
  else
    problem "WRONG    $step: /usr/bin/handover \"$got\", expected \"regular file $owner $mode\""
  fi
}

# The group of an administrator's override: any number; the scratch root
# has no group database to name one from.
admin_gid=4242
#        case          statoverride                 owner         mode
cases=(
  "as-packaged         -                            0:0           4755"
  "admin-statoverride  root:#$admin_gid:4750        0:$admin_gid  4750"
)
for row in "${cases[@]}"; do
  read -r name override owner mode <<<"$row"
  root=$work/$name
  seed_database "$root"
  echo "-- $name: $(basename "$old"), then $(basename "$new") in $root"
  dpkg_in "$root" --install "$old" || { problem "WRONG    $name: install failed"; continue; }
  if [ "$override" != "-" ]; then
    IFS=: read -r o g m <<<"$override"
    isolated dpkg-statoverride --root="$root" --update --add "$o" "$g" "$m" /usr/bin/handover ||
      { problem "WRONG    $name: dpkg-statoverride failed"; continue; }
  fi
  expect_state "$root" "$name, installed" "$(dpkg-deb -f "$old" Version)" "$owner" "$mode"
  dpkg_in "$root" --install "$new" || { problem "WRONG    $name: upgrade failed"; continue; }
  expect_state "$root" "$name, upgraded" "$(dpkg-deb -f "$new" Version)" "$owner" "$mode"
  dpkg_in "$root" --purge korandi-tools || { problem "WRONG    $name: purge failed"; continue; }
  left=$(cd "$root" && find usr -type f 2>/dev/null || true)
  if [ -n "$left" ]; then
    problem "WRONG    $name: files left after the purge: $left"
  else
    echo "ok       $name: purge leaves no files under /usr"
  fi
done

if [ "$(host_state)" != "$host_before" ]; then
  problem "WRONG    the host's dpkg database or programs changed"
fi
if [ "$failures" -ne 0 ]; then
  echo "check_upgrade.sh: $failures problem(s)" >&2
  exit 1
fi
echo "check_upgrade.sh: $(basename "$old") installs and upgrades to $(basename "$new"); handover keeps its owner and mode"
