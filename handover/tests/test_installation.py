"""How handover is built and installed, and that the rig keeps the host's
accounts out of reach."""

from __future__ import annotations

import os
import re
import shutil
import stat
import subprocess
import sys

import pytest

import accounts as acc
from handover_rig import (ACCOUNTS, NEW_OWNER, RECEIVER, SANITIZE, Entry, handed_over,
                          make_tree, owners)


def _install_prefix(build_dir: str) -> str:
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        return re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", f.read(), re.M).group(1)


def test_a_root_install_makes_handover_root_owned_and_set_user_id(build_dir, workdir):
    destdir = os.path.join(workdir, "dest")

    result = subprocess.run(["cmake", "--install", build_dir, "--component", "handover"],
                            env={**os.environ, "DESTDIR": destdir},
                            capture_output=True, text=True, check=False)

    assert result.returncode == 0, result.stderr
    st = os.lstat(f"{destdir}{_install_prefix(build_dir)}/bin/handover")
    assert (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode)) == (stat.S_IFREG, 0o4755)
    assert (st.st_uid, st.st_gid) == (0, 0)
    assert "could not be set" not in result.stderr


def _install_rules_for_anyone(build_dir: str, directory: str) -> str:
    """handover's install rules and the files they install, copied where
    any user may read them: the build tree may lie where nobody cannot reach
    it (a clone in root's 0700 home).  The rules name the copy instead of the
    built file and the catalog; nothing else in them changes."""
    built = os.path.join(build_dir, "handover")
    with open(os.path.join(built, "cmake_install.cmake"), encoding="utf-8") as f:
        rules = f.read()
    named = f'"{built}/handover"'
    assert rules.count(named) == 1, f"the install rules do not name {named} once"
    shutil.copy2(os.path.join(built, "handover"), os.path.join(directory, "handover"))
    rules = rules.replace(named, f'"{directory}/handover"')
    # The journal's catalog, which the rules take from the source tree.
    catalog = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                           "handover.catalog")
    assert rules.count(f'"{catalog}"') == 1, f"the install rules do not name {catalog} once"
    shutil.copy2(catalog, os.path.join(directory, "handover.catalog"))
    rules = rules.replace(f'"{catalog}"', f'"{directory}/handover.catalog"')
    script = os.path.join(directory, "cmake_install.cmake")
    with open(script, "w", encoding="utf-8") as f:
        f.write(rules)
    return script


def test_an_install_that_is_not_root_warns_and_leaves_the_bit_unset(build_dir, workdir):
    """Run as nobody.  The install rules of handover are run directly because
    `cmake --install` also writes a manifest into the build tree, which nobody
    may not write here."""
    destdir = os.path.join(workdir, "dest")
    os.mkdir(destdir)
    os.chown(destdir, 65534, 65534)
    rules = os.path.join(workdir, "rules")
    os.mkdir(rules, 0o755)
    script = _install_rules_for_anyone(build_dir, rules)

    result = subprocess.run(
        acc.Caller(65534, 65534).command(
            ["cmake", "-DCMAKE_INSTALL_COMPONENT=handover", "-P", script]),
        env={"PATH": os.environ["PATH"], "DESTDIR": destdir}, cwd=rules,
        capture_output=True, text=True, check=False)

    assert result.returncode == 0, result.stderr
    st = os.lstat(f"{destdir}{_install_prefix(build_dir)}/bin/handover")
    assert stat.S_IMODE(st.st_mode) == 0o755
    assert st.st_uid == 65534
    assert "the set-user-ID bit could not be set" in " ".join(result.stderr.split())


def _dynamic(binary: str, option: str) -> str:
    return subprocess.run(["readelf", "--wide", option, binary], capture_output=True, text=True,
                          check=True).stdout


def test_handover_links_against_the_c_library_and_libseccomp_only(built_binary):
    """libseccomp builds the walker's allow-list of system calls."""
    if SANITIZE:
        pytest.skip("the sanitizer build links the sanitizer runtimes too")
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", _dynamic(built_binary, "--dynamic"))
    assert sorted(needed) == ["libc.so.6", "libseccomp.so.2"]


def test_handover_never_sets_a_locale(built_binary):
    """It runs set-user-ID: the caller's locale settings must not reach it."""
    imported = re.findall(r"\bUND\s+(\w+)", _dynamic(built_binary, "--dyn-syms"))
    assert imported, "no imported symbols found: readelf output changed?"
    assert not [name for name in imported if "locale" in name]


def _read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def test_the_rig_binds_fixture_accounts_only_inside_the_run(account_files):
    """A program run by the rig reads the fixture files where the account
    files are; the host's files are what they were (the autouse fixture checks
    that after every test, and this test's run too)."""
    fixture = account_files["product"]
    host = [_read(path) for path in acc.ACCOUNT_PATHS]
    seen = []
    for path in acc.ACCOUNT_PATHS:
        result = acc.run_with_accounts(["cat", path], fixture,
                                       as_caller=acc.caller(ACCOUNTS, "krd8"))
        assert result.returncode == 0, result.stderr
        seen.append(result.stdout)

    assert seen == [_read(path) for path in fixture.sources()]
    assert seen != host
    assert [_read(path) for path in acc.ACCOUNT_PATHS] == host


def test_a_script_can_enter_the_fixture_accounts_for_good(account_files):
    """enter_private_accounts, for demos and the benchmark: the script's own
    process moves into a namespace where every program it starts sees the
    fixture.  Run in a child interpreter so that this runner stays outside."""
    fixture = account_files["product"]
    script = ("import subprocess, sys, accounts as acc\n"
              "acc.enter_private_accounts(acc.AccountFiles(*sys.argv[1:4]))\n"
              "sys.stdout.buffer.write(subprocess.run(['getent', 'passwd', 'krd9'],"
              " capture_output=True, check=True).stdout)\n")
    result = subprocess.run([sys.executable, "-c", script, *fixture.sources()],
                            capture_output=True, check=False)

    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == b"krd9:x:2009:2003::/nonexistent:/usr/sbin/nologin\n"


@pytest.mark.skipif(not SANITIZE, reason="leak checking needs the sanitizer build")
def test_sanitizer_leaks_without_set_user_id(handover, workdir):
    """A whole hand-over by the sanitizer build in a process that is dumpable
    (root with krdgroup as its real group, no set-user-ID transition), where
    LeakSanitizer can always stop the world, whatever the capability bounding
    set: leak checking for the one case the set-user-ID runs may not cover."""
    make_tree(workdir, [Entry("d", "dir"), Entry("d/f", "file")])
    before = owners(workdir)
    env = {"ASAN_OPTIONS": "detect_leaks=1:exitcode=86"}

    result = handover.run("-debug", RECEIVER, os.path.join(workdir, "d"),
                          caller=acc.Caller(0, acc.KRDGROUP_GID), env=env)

    assert (result.status, result.stderr) == (0, b"")
    assert owners(workdir) == handed_over(before, {"d", "d/f"}, NEW_OWNER)
