#!/usr/bin/env bash
# Installs what building and testing need on a Debian 12 machine, as root.
set -euo pipefail

packages=(
  # build
  g++ cmake make pkg-config libsystemd-dev libgtest-dev
  # the walker's allow-list of system calls (handover)
  libseccomp-dev
  # process tests: private bus and substitute manager
  dbus-daemon python3 python3-pytest python3-dbus python3-dbusmock python3-gi
  # the process-test directories run their cases on several workers
  python3-pytest-xdist
  # the system bus of the throwaway systemd: its configuration and the messagebus user
  dbus
  # namespaces, setpriv, nsenter, findmnt
  util-linux mount
  # handover's tree tests share directories through ACLs (setfacl)
  acl
  # pgrep, for the slot lock tests' holder to see a waiting run
  procps
  # the real service manager, and systemd-escape as a naming oracle
  systemd
  # runs killed at a chosen system call, and the write path's calls, in the tests
  strace
  # the completions' tests: a real interactive bash with bash-completion, under tmux
  bash-completion tmux
  # the power-cut test: a small ext4 (mkfs.ext4) on a loop device (losetup, util-linux)
  e2fsprogs
  # handover's FUSE trees, served by the tests themselves (fusermount3, llfuse)
  fuse3 python3-llfuse
  # the Debian 13 tree whose systemd 257 the real-manager tests boot too
  mmdebstrap
  # release gates: fuzzing (clang 14 with libFuzzer), static analysis,
  # man-page lint, Debian packaging and its lint
  clang-14 libclang-rt-14-dev clang-tidy-14 cppcheck mandoc groff-base dpkg-dev file lintian
  # the package built the Debian way (dpkg-buildpackage, in a fresh checkout
  # made with git) and its as-installed tests
  debhelper git autopkgtest
  # the libraries of Debian's rsyslog, which handover's syslog test unpacks (see below)
  libestr0 libfastjson4 liblognorm5
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian's rsyslog for handover's test of /var/log/auth.log: downloaded, never
# installed, so that no log daemon starts on this machine; the test unpacks
# it with dpkg -x into its scratch directory and runs it in a namespace.
rsyslog_cache=/var/cache/korandi-tools-tests
if ! compgen -G "$rsyslog_cache/rsyslog_*.deb" >/dev/null; then
  mkdir -p "$rsyslog_cache"
  (cd "$rsyslog_cache" && apt-get download rsyslog 2>/dev/null) || {
    apt-get update -qq
    (cd "$rsyslog_cache" && apt-get download rsyslog)
  }
fi

# A Debian 13 tree whose systemd (257) the real-manager tests boot beside the
# host's own (about 180 MB). Kept between runs; made once, in a directory of
# its own beside the place it is kept and renamed there whole, so that an
# interrupted or concurrent set-up never leaves a half-made tree where the
# tests look. strace and python3 are there for the tests that trace a run or
# drive cycles inside, tmux and bash-completion for the completion tests.
# A machine that cannot make it (no mirror) goes on:
# those tests then skip with the reason written beside it.
trixie_tree=${KRD_TRIXIE_TREE:-/var/cache/korandi-tests/trixie}
trixie_complete() {
  [ -x "$trixie_tree/lib/systemd/systemd" ] && [ -x "$trixie_tree/usr/bin/strace" ] &&
    [ -x "$trixie_tree/usr/bin/python3" ] && [ -x "$trixie_tree/usr/bin/tmux" ] &&
    [ -f "$trixie_tree/usr/share/bash-completion/bash_completion" ]
}
if ! trixie_complete; then
  mkdir -p "$(dirname "$trixie_tree")"
  (
    flock 9
    trixie_complete && exit 0
    partial=$(mktemp -d "$trixie_tree.partial.XXXXXX")
    trap 'rm -rf "$partial"' EXIT
    # From the mirror this machine's apt already uses for Debian.
    mirror=$(apt-get indextargets --format '$(REPO_URI)' 2>/dev/null |
               grep -m1 -E '/debian/?$' || true)
    if [ -n "$mirror" ] && mmdebstrap --quiet --variant=minbase \
        --include=systemd,dbus,util-linux,mount,strace,python3,tmux,bash-completion \
        trixie "$partial" "$mirror" >"$partial.log" 2>&1; then
      rm -f "$trixie_tree.failed"
      # A tree of an older set-up, without what the tests now need.
      [ -e "$trixie_tree" ] && rm -rf "$trixie_tree"
      mv "$partial" "$trixie_tree"
    else
      { echo "mmdebstrap could not make the Debian 13 tree:"; tail -n 5 "$partial.log"; } \
        >"$trixie_tree.failed"
      echo "setup: no Debian 13 tree; see $trixie_tree.failed" >&2
    fi
    rm -f "$partial.log"
  ) 9>"$trixie_tree.lock"
fi
