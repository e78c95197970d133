#!/usr/bin/env bash
# Installs what building and testing need on a Debian 12 machine, as root.
set -euo pipefail

packages=(
  # build
  g++ cmake make pkg-config libsystemd-dev libgtest-dev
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
  # release gates: fuzzing (clang 14 with libFuzzer), static analysis,
  # man-page lint, Debian packaging and its lint
  clang-14 libclang-rt-14-dev clang-tidy-14 cppcheck mandoc groff-base dpkg-dev file lintian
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
