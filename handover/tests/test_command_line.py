"""The command line: usage and version requests, the argument trace, where
options count, and the program's name as it was invoked."""

from __future__ import annotations

import os
import re

import pytest

import accounts as acc
from handover_rig import (NEW_OWNER, PREVIOUS_OWNER, RECEIVER, UNSET, Entry, make_tree,
                          prefix_match, show_args, usage_text)


def _cache_value(build_dir: str, name: str) -> str:
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    raise KeyError(name)


def test_version_line_names_the_build_date_time_and_host(version_line, build_dir):
    host = _cache_value(build_dir, "HANDOVER_BUILD_HOST")
    months = "Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec"
    form = (rf"handover built (?:{months}) (?: [1-9]|[12][0-9]|3[01]) [0-9]{{4}} "
            rf"(?:[01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] on {re.escape(host)}\n")
    assert re.fullmatch(form.encode(), version_line), version_line


@pytest.mark.parametrize("args", [[], ["-h"], ["-?"], ["-help"], ["-debug", "-h"],
                                  ["krd7", "-h", "/x"], ["-debug", "krd7", "-?", "/x"],
                                  ["-h", "-v"], ["-h", "krd7", "/x", "--version"]])
def test_usage_requests_print_the_usage_text_only(handover, version_line, args):
    result = handover.run(*args)

    assert result.stdout == usage_text(handover.installed, version_line)
    assert (result.status, result.stderr) == (0, b"")


@pytest.mark.parametrize("args", [["-v"], ["-version"], ["--version"], ["-v", "-h"],
                                  ["-debug", "-version"], ["krd7", "--version", "/x"]])
def test_version_requests_print_the_version_line_only(handover, version_line, args):
    result = handover.run(*args)

    assert (result.status, result.stdout, result.stderr) == (0, version_line, b"")


def test_requests_are_answered_for_any_caller(handover, version_line):
    """Usage and version come before every check."""
    result = handover.run("-v", caller="visitor", env={"KRD_HOME": UNSET})

    assert (result.status, result.stdout, result.stderr) == (0, version_line, b"")


def test_debug_alone_traces_the_arguments_then_misses_the_user(handover):
    result = handover.run("-debug")

    assert result.stdout == show_args([handover.installed, "-debug"], "(null)", [])
    assert (result.status, result.stderr) == (1, b"handover: missing user\n")


def test_a_second_debug_is_taken_as_the_user(handover):
    result = handover.run("-debug", "-debug", "krd7", "/x")

    assert result.stdout == (
        show_args([handover.installed, "-debug", "-debug", "krd7", "/x"], "-debug", ["krd7", "/x"])
        + b"--   user_matches_prefix: no match for user -debug and prefix krd\n")
    assert (result.status, result.stderr) == (1, b"handover: wrong user -debug.\n")


@pytest.mark.parametrize("user", ["--help", "--debug", "-x", "-H", "-vh", "-debugx", "-"])
def test_anything_that_is_not_an_option_is_the_user(handover, user):
    result = handover.run(user, "/x")

    assert (result.status, result.stdout) == (1, b"")
    assert result.stderr == f"handover: wrong user {user}.\n".encode()


def test_debug_between_the_user_and_the_first_path_is_an_option(handover, workdir):
    make_tree(workdir, [Entry("f", "file")])
    path = os.path.join(workdir, "f")

    result = handover.run(RECEIVER, "-debug", path)

    assert result.stdout == (
        show_args([handover.installed, RECEIVER, "-debug", path], RECEIVER, [path])
        + prefix_match(RECEIVER)
        + f"-- change_owner: file {path} (gid=2001)\n-- change_owner: rc=0\n".encode())
    assert (result.status, result.stderr) == (0, b"")
    assert os.lstat(path).st_uid == NEW_OWNER


@pytest.mark.parametrize("option", ["-h", "-v", "-debug"])
def test_from_the_first_path_on_every_argument_is_a_path(handover, workdir, option):
    """The option after the first path names a file (there is none of that
    name in the working directory), so the walk fails on it after handing over
    the first path."""
    make_tree(workdir, [Entry("f", "file")])
    path = os.path.join(workdir, "f")

    result = handover.run(RECEIVER, path, option, cwd=workdir)

    assert (result.status, result.stdout) == (255, b"")
    assert result.stderr == b"handover: No such file or directory\n"
    assert os.lstat(path).st_uid == NEW_OWNER


# Invocation by bare name through PATH.  The installation check looks at the
# name exactly as invoked: without a slash it is a file in the working directory.

@pytest.fixture
def path_env(installed):
    return {"PATH": os.path.dirname(installed) + ":/usr/sbin:/usr/bin:/sbin:/bin"}


def test_bare_name_from_elsewhere_fails_the_installation_check(handover, path_env, workdir):
    make_tree(workdir, [Entry("f", "file")])
    path = os.path.join(workdir, "f")

    result = handover.run(RECEIVER, path, program="handover", env=path_env, cwd=workdir)

    assert (result.status, result.stdout) == (1, b"")
    assert result.stderr == b"handover: bad setup for handover.\n"
    assert os.lstat(path).st_uid == PREVIOUS_OWNER


def test_bare_name_checks_the_file_in_the_working_directory(handover, path_env, workdir,
                                                           built_binary):
    """A file of that name in the working directory decides, not the one PATH found."""
    make_tree(workdir, [Entry("f", "file")])
    path = os.path.join(workdir, "f")
    acc.install_set_user_id_root(built_binary, workdir, "handover", mode=0o755)

    refused = handover.run(RECEIVER, path, program="handover", env=path_env, cwd=workdir)
    assert (refused.status, refused.stderr) == (1, b"handover: bad setup for handover.\n")
    assert os.lstat(path).st_uid == PREVIOUS_OWNER

    os.chmod(os.path.join(workdir, "handover"), 0o4755)
    accepted = handover.run(RECEIVER, path, program="handover", env=path_env, cwd=workdir)
    assert (accepted.status, accepted.stdout, accepted.stderr) == (0, b"", b"")
    assert os.lstat(path).st_uid == NEW_OWNER


def test_bare_name_from_the_installation_directory_works(handover, path_env, version_line,
                                                        workdir):
    make_tree(workdir, [Entry("f", "file")])
    path = os.path.join(workdir, "f")
    bindir = os.path.dirname(handover.installed)

    usage = handover.run(program="handover", env=path_env, cwd=bindir)
    assert (usage.status, usage.stdout) == (0, usage_text("handover", version_line))

    result = handover.run(RECEIVER, path, program="handover", env=path_env, cwd=bindir)
    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
    assert os.lstat(path).st_uid == NEW_OWNER


def test_messages_carry_the_invoked_name_and_usage_its_full_path(handover, version_line,
                                                                 workdir):
    """Through a link named otherwise: the installation check follows the link."""
    link = os.path.join(workdir, "give-away")
    os.symlink(handover.installed, link)

    usage = handover.run(program=link)
    assert usage.stdout == usage_text(link, version_line)

    refused = handover.run("nokrd", program=link)
    assert (refused.status, refused.stderr) == (1, b"give-away: wrong user nokrd.\n")
