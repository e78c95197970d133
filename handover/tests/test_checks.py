"""The five checks: each failing on its own, their order, and their trace lines."""

from __future__ import annotations

import dataclasses
import os
import sys

import pytest

import accounts as acc
from handover_rig import (ACCOUNTS, LOG_WARNING, NEW_OWNER, RECEIVER, SANITIZE, UNSET, Entry,
                          handed_over, make_tree, owners, prefix_match, show_args)

OUTSIDERS = ACCOUNTS.gid("outsiders")
KRDGROUP = ACCOUNTS.gid("krdgroup")
NO_SUCH_USER = b"-- new_owner_is_valid: getpwnam failed: No such file or directory\n"

TREE = [Entry("d", "dir"), Entry("d/krd", "file"), Entry("d/dud", "file", "dudaviz")]


@pytest.fixture(scope="module")
def flawed_installs(built_binary, scratch):
    """Copies that check 2 must refuse: root-owned without the set-user-ID bit,
    and set-user-ID but owned by an ordinary user."""
    made = {}
    for variant, owner, mode in (("not-set-user-id", (0, 0), 0o755),
                                 ("not-root-owned", (ACCOUNTS.uid("krd8"), KRDGROUP), 0o4755)):
        directory = os.path.join(scratch, variant)
        os.mkdir(directory, 0o755)
        made[variant] = acc.install_set_user_id_root(built_binary, directory, "handover",
                                                     owner=owner, mode=mode)
    return made


@dataclasses.dataclass
class Flaw:
    user: str = RECEIVER
    install: str | None = None  # a flawed_installs variant
    env: dict = dataclasses.field(default_factory=dict)
    caller: acc.Caller | str = "krd8"
    accounts: str = "product"


# Everything else right; the one flaw makes its check fail.
SINGLE_FLAWS = {
    "name without the prefix": (Flaw(user="xkrd1"), "wrong user xkrd1."),
    "name with a non-digit": (Flaw(user="krd7a"), "wrong user krd7a."),
    "program not set-user-ID": (Flaw(install="not-set-user-id"), "bad setup for {program}."),
    "program not owned by root": (Flaw(install="not-root-owned"), "bad setup for {program}."),
    "KRD_HOME undefined": (Flaw(env={"KRD_HOME": UNSET}), "bad KORANDI setup."),
    "caller of another group": (Flaw(caller="visitor"), "wrong caller."),
    "caller in krdgroup only as a supplementary group":
        (Flaw(caller=acc.caller(ACCOUNTS, "krd9", groups=["krdgroup"])), "wrong caller."),
    "caller in krdgroup only as the effective group":
        (Flaw(caller=acc.Caller(ACCOUNTS.uid("visitor"), OUTSIDERS, egid=KRDGROUP)),
         "wrong caller."),
    "no krdgroup in the group database": (Flaw(accounts="no-krdgroup"), "wrong caller."),
    "unknown receiving user": (Flaw(user="krd77"), "wrong user."),
    "receiver only listed as a member of krdgroup": (Flaw(user="krd9"), "wrong user."),
}


@pytest.mark.parametrize("flaw,message", SINGLE_FLAWS.values(), ids=SINGLE_FLAWS.keys())
def test_a_failing_check_ends_the_run_with_status_1_and_changes_nothing(
        handover, flawed_installs, workdir, flaw, message):
    make_tree(workdir, TREE)
    before = owners(workdir)
    program = flawed_installs[flaw.install] if flaw.install else handover.installed

    result = handover.run(flaw.user, os.path.join(workdir, "d"), program=program,
                          caller=flaw.caller, env=flaw.env, accounts=flaw.accounts)

    assert result.stderr == f"handover: {message.format(program=program)}\n".encode()
    assert (result.status, result.stdout) == (1, b"")
    assert owners(workdir) == before


@pytest.mark.parametrize("flaw,message", SINGLE_FLAWS.values(), ids=SINGLE_FLAWS.keys())
def test_a_failing_check_leaves_one_warning_record_with_its_message(
        handover, flawed_installs, workdir, system_log, flaw, message):
    program = flawed_installs[flaw.install] if flaw.install else handover.installed
    caller = acc.caller(ACCOUNTS, flaw.caller) if isinstance(flaw.caller, str) else flaw.caller
    name = next(user.name for user in ACCOUNTS.users if user.uid == caller.uid)

    result = handover.run(flaw.user, os.path.join(workdir, "d"), program=program,
                          caller=caller, env=flaw.env, accounts=flaw.accounts,
                          setup=system_log.setup)

    assert result.status == 1
    record = (f'refused ; caller="{name}" ; caller_uid={caller.uid} ; user="{flaw.user}" ; '
              f'reason="{message.format(program=program)}"')
    assert [(r.severity, r.text) for r in system_log.records()] == [
        (LOG_WARNING, record.encode())]


def test_a_caller_whose_real_group_is_krdgroup_passes_whatever_its_effective_group(
        handover, workdir):
    """The other half of the effective-group case: only the real group counts."""
    make_tree(workdir, TREE)
    before = owners(workdir)
    caller = acc.Caller(ACCOUNTS.uid("krd8"), KRDGROUP, egid=OUTSIDERS)

    result = handover.run(RECEIVER, os.path.join(workdir, "d"), caller=caller)

    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
    assert owners(workdir) == handed_over(before, {"d", "d/krd", "d/dud"}, NEW_OWNER)


def test_a_check_that_a_resource_limit_stops_says_so_rather_than_refuse_the_caller(
        handover, workdir, system_log):
    """With four descriptors (the standard three and the log's socket) the
    group file cannot be opened: krd8 is a valid caller, and the refusal
    names the system's error instead of calling them wrong."""
    make_tree(workdir, TREE)
    before = owners(workdir)
    starter = [sys.executable, "-c", "import os, resource, sys\n"
               "resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))\n"
               "os.execv(sys.argv[1], sys.argv[1:])"]

    # LeakSanitizer needs descriptors of its own to stop the world at the
    # exit, and dies of the limit: the leak check is off for this run.
    env = ({"ASAN_OPTIONS": handover.sanitizer_env["ASAN_OPTIONS"].replace(
        "detect_leaks=1", "detect_leaks=0")} if SANITIZE else {})

    result = handover.run(*starter[1:], handover.installed, RECEIVER, os.path.join(workdir, "d"),
                          program=starter[0], env=env, setup=system_log.setup)

    message = "cannot check the caller: Too many open files."
    assert (result.status, result.stdout, result.stderr) == (
        1, b"", f"handover: {message}\n".encode())
    caller = ACCOUNTS.user("krd8")
    assert [(r.severity, r.text) for r in system_log.records()] == [(LOG_WARNING, (
        f'refused ; caller="krd8" ; caller_uid={caller.uid} ; user="{RECEIVER}" ; '
        f'reason="{message}"').encode())]
    assert owners(workdir) == before


@pytest.mark.parametrize("first_flaw", [1, 2, 3, 4, 5])
def test_the_first_failing_check_is_the_one_reported(handover, flawed_installs, workdir,
                                                      first_flaw):
    """Checks first_flaw to 5 are all made to fail; only the first is reported."""
    make_tree(workdir, TREE)
    before = owners(workdir)
    program = flawed_installs["not-set-user-id"] if first_flaw <= 2 else handover.installed
    user = "nokrd" if first_flaw <= 1 else "krd77"
    env = {"KRD_HOME": UNSET} if first_flaw <= 3 else {}
    caller = "visitor" if first_flaw <= 4 else "krd8"
    expected = {1: "wrong user nokrd.", 2: f"bad setup for {program}.",
                3: "bad KORANDI setup.", 4: "wrong caller.", 5: "wrong user."}[first_flaw]

    result = handover.run(user, os.path.join(workdir, "d"), program=program, caller=caller,
                          env=env)

    assert (result.status, result.stderr) == (1, f"handover: {expected}\n".encode())
    assert owners(workdir) == before


# User names and check 1: which pass, and which trace line each prints.
NAMES_PASSING = ["krd", "krd0", "krd123", "krd0000000000000000000000"]
NAMES_WITH_A_NON_DIGIT = ["krd1a", "krdx", "krd+1", "krd-1", "krd 1", "krd1 ", "krd\t1",
                          b"krd\xd9\xa3",        # ARABIC-INDIC DIGIT THREE in UTF-8
                          b"krd\xef\xbc\x91",    # FULLWIDTH DIGIT ONE in UTF-8
                          b"krd\xb2"]            # superscript two in Latin-1
NAMES_WITHOUT_THE_PREFIX = ["KRD1", "Krd1", "xkrd1", "kr", "k", "", " krd1"]


def _text(name: str | bytes) -> bytes:
    return name if isinstance(name, bytes) else name.encode()


@pytest.mark.parametrize("name", NAMES_PASSING)
def test_names_of_krd_and_digits_pass_the_name_check(handover, name):
    # None of these users exists, so the run goes on to fail check 5.
    result = handover.run("-debug", name)

    assert result.stdout == (show_args([handover.installed, "-debug", name], name, [])
                             + prefix_match(name)
                             + NO_SUCH_USER)
    assert (result.status, result.stderr) == (1, b"handover: wrong user.\n")


@pytest.mark.parametrize("name", NAMES_WITH_A_NON_DIGIT)
def test_a_non_digit_after_the_prefix_fails_without_a_trace_line(handover, name):
    result = handover.run("-debug", name)

    argv = [handover.installed.encode(), b"-debug", _text(name)]
    trace = b"-- show_args: argc=3, argv=" + b"".join(w + b" " for w in argv) + b"\n"
    trace += b"-- show_args: globals.new_owner=" + _text(name) + b"\n-- show_args: paths:\n"
    assert result.stdout == trace
    assert (result.status, result.stderr) == (1, b"handover: wrong user " + _text(name) + b".\n")


@pytest.mark.parametrize("name", NAMES_WITHOUT_THE_PREFIX)
def test_a_name_without_the_prefix_fails_with_a_trace_line(handover, name):
    result = handover.run("-debug", name)

    assert result.stdout == (
        show_args([handover.installed, "-debug", name], name, [])
        + f"--   user_matches_prefix: no match for user {name} and prefix krd\n".encode())
    assert (result.status, result.stderr) == (1, f"handover: wrong user {name}.\n".encode())


# Trace lines of checks 4 and 5, byte for byte.  A group that is not found
# leaves errno at zero with the C library here, so its line ends in ": ".
TRACES = {
    "no krdgroup": ("no-krdgroup", RECEIVER,
                    b"-- caller_is_valid: getgrnam failed: \n", 1, b"handover: wrong caller.\n"),
    "no dudaviz, which is no failure": ("no-dudaviz", RECEIVER,
                                        b"-- caller_is_valid: getgrnam failed: \n", 0, b""),
    "unknown receiving user": ("product", "krd77", NO_SUCH_USER, 1, b"handover: wrong user.\n"),
    "receiver of another primary group": ("product", "krd9",
                                          b"-- new_owner_is_valid: user krd9 not in krd group\n",
                                          1, b"handover: wrong user.\n"),
    "all checks pass": ("product", RECEIVER, b"", 0, b""),
}


@pytest.mark.parametrize("accounts,user,lines,status,stderr", TRACES.values(), ids=TRACES.keys())
def test_trace_lines_of_the_group_and_user_checks(handover, accounts, user, lines, status, stderr):
    # A user and no paths: all checks run, and nothing is walked.
    result = handover.run("-debug", user, accounts=accounts)

    assert result.stdout == (show_args([handover.installed, "-debug", user], user, [])
                             + prefix_match(user) + lines)
    assert (result.status, result.stderr) == (status, stderr)


def test_an_empty_krd_home_counts_as_defined(handover, workdir):
    make_tree(workdir, TREE)
    before = owners(workdir)

    result = handover.run(RECEIVER, os.path.join(workdir, "d"), env={"KRD_HOME": ""})

    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
    assert owners(workdir) == handed_over(before, {"d", "d/krd", "d/dud"}, NEW_OWNER)
