#!/usr/bin/env bash
# Builds the package with dpkg-buildpackage (build_deb.sh) and runs its
# as-installed tests, debian/tests, with autopkgtest on this machine, without
# touching the machine:
#   - autopkgtest's null testbed is the machine it runs on, so it runs in a
#     private mount namespace whose root is the machine's root under an
#     overlay whose writes go to a tmpfs: the package's installation, apt's
#     and dpkg's records of it and everything the tests write vanish with the
#     namespace. /run is a fresh tmpfs there, so the machine's system bus and
#     service manager cannot be reached; the tests boot a systemd of their
#     own (tests/rig/sandbox.py).
#   - Only WORK_DIR is the machine's own inside, writable, for the packages
#     and autopkgtest's report.
#   - Afterwards the dpkg database, the file lists of /usr and /etc and the
#     mount table must be as they were before.
#   packaging/check_autopkgtest.sh SOURCE_DIR WORK_DIR [--built]
# --built tests the packages that an earlier build_deb.sh SOURCE_DIR WORK_DIR
# left there instead of building them again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: check_autopkgtest.sh SOURCE_DIR WORK_DIR [--built]"
src=$(cd "${1:?$usage}" && pwd)
work=${2:?$usage}

if [ "$(id -u)" -ne 0 ]; then
  echo "check_autopkgtest.sh: must run as root: the tests need root and namespaces" >&2
  exit 1
fi

# The test boots a systemd in namespaces of its own. Where the machine
# cannot, the gate is skipped (77) as the real-manager tests are, unless
# KRD_REQUIRE_SANDBOX=1 says that this machine must run them.
if ! reason=$(/usr/bin/python3 "$src/tests/rig/sandbox.py" check); then
  echo "check_autopkgtest.sh: cannot boot a sandboxed systemd here: $reason" >&2
  [ "${KRD_REQUIRE_SANDBOX:-}" = 1 ] && exit 1
  exit 77
fi

if [ "${3:-}" != "--built" ]; then
  "$here/build_deb.sh" "$src" "$work"
fi
work=$(cd "$work" && pwd)
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
deb=$work/korandi-tools_${version}_$(dpkg --print-architecture).deb

# What the package's installation would change, were it to reach the
# machine: dpkg's and apt's state, and the files of /usr and /etc.
host_state() {
  sha256sum /var/lib/dpkg/status /var/lib/dpkg/statoverride 2>&1 || true
  find /var/lib/dpkg/info -printf "%f %s %T@\n" | sort | sha256sum
  find /usr /etc -xdev -printf '%p %m %u %g %s %T@\n' 2>/dev/null | sort | sha256sum
  dpkg-query -W korandi-tools 2>&1 || true
  findmnt -rn -o TARGET,SOURCE,FSTYPE | sort | sha256sum
}
host_before=$(host_state)

# Runs inside the new mount namespace: the overlay root, then autopkgtest.
inner='
set -e
work=$1 ns=$2
shift 2
mount -t tmpfs -o mode=0700 krd-autopkgtest "$ns"
mkdir "$ns/upper" "$ns/work" "$ns/root"
mount -t overlay krd-autopkgtest-root \
    -o lowerdir=/,upperdir="$ns/upper",workdir="$ns/work" "$ns/root"
new=$ns/root
for d in /proc /sys /dev; do mount --rbind "$d" "$new$d"; done
mount -t tmpfs -o mode=0755 krd-autopkgtest-run "$new/run"
mount --bind "$work" "$new$work"
mkdir "$new/.krd-old"
cd "$new"
pivot_root . .krd-old
umount -l /.krd-old
rmdir /.krd-old
cd /
# The testbed fetches nothing: the tests need only what is installed, and
# autopkgtest ends by resetting apt, which would fetch the archive lists.
rm -f /etc/apt/sources.list.d/*
: >/etc/apt/sources.list
exec "$@"
'
ns=$work/ns
mkdir -p "$ns"
rm -rf "$work/autopkgtest"
status=0
unshare --mount --propagation private -- /bin/sh -c "$inner" autopkgtest-namespace \
  "$work" "$ns" \
  autopkgtest --output-dir "$work/autopkgtest" "$deb" "$work/korandi-tools/" -- null \
  >"$work/autopkgtest.log" 2>&1 || status=$?
rmdir "$ns"
cat "$work/autopkgtest.log"

failures=0
if [ "$status" -ne 0 ]; then
  echo "WRONG    autopkgtest ended $status" >&2
  failures=$((failures + 1))
fi
# Each test's verdict, one line each: "NAME PASS" or another result.
if ! grep -q '^installed-tools[[:space:]]\+PASS' "$work/autopkgtest/summary" 2>/dev/null; then
  echo "WRONG    installed-tools did not pass: $(cat "$work/autopkgtest/summary" 2>&1)" >&2
  failures=$((failures + 1))
else
  echo "ok       autopkgtest: $(tr -s ' \n' ' ' <"$work/autopkgtest/summary")"
fi
if [ "$(host_state)" != "$host_before" ]; then
  echo "WRONG    the machine's dpkg database, /usr, /etc or mounts changed" >&2
  diff <(echo "$host_before") <(host_state) >&2 || true
  failures=$((failures + 1))
else
  echo "ok       the machine's dpkg database, /usr, /etc and mounts are as before"
fi
if [ "$failures" -ne 0 ]; then
  echo "check_autopkgtest.sh: $failures problem(s)" >&2
  exit 1
fi
echo "check_autopkgtest.sh: debian/tests pass on the installed package; the machine is unchanged"
