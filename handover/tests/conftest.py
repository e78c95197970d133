"""Process tests of handover: the installed form of the program (a root-owned
set-user-ID copy) run by real unprivileged callers, against fixture account
databases in private mount namespaces (tests/rig/accounts.py)."""

from __future__ import annotations

import dataclasses
import os
import shutil
import subprocess
import tempfile
import warnings

import pytest

import accounts as acc
from handover_rig import ACCOUNTS, CALLER, SANITIZE, UNSET, Result, SystemLog

BASE_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "KRD_HOME": "/opt/korandi"}

# Sanitizer reports must never look like one of the program's own statuses.
SANITIZER_EXIT = 86
SANITIZER_MARKERS = (b"Sanitizer", b"runtime error:")


def pytest_configure(config):
    if os.geteuid() != 0:
        raise pytest.UsageError("handover's process tests run as root: they make set-user-ID "
                                "copies, bind-mount account fixtures and drop to real callers")


@pytest.fixture(scope="session")
def build_dir() -> str:
    path = os.environ.get("KRD_BUILD_DIR")
    if not path:
        raise pytest.UsageError("KRD_BUILD_DIR is not set: run the tests through ctest")
    return path


@pytest.fixture(scope="session")
def built_binary(build_dir) -> str:
    return os.path.join(build_dir, "handover", "handover")


@pytest.fixture(scope="session")
def scratch():
    path = acc.scratch_directory("handover-tests-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="session")
def installed(built_binary, scratch) -> str:
    """The program as installed: root:root, mode 4755."""
    directory = os.path.join(scratch, "bin")
    os.mkdir(directory, 0o755)
    return acc.install_set_user_id_root(built_binary, directory, "handover")


@pytest.fixture(scope="session")
def account_files(scratch):
    """Fixture account files by variant name."""
    variants = {
        "product": ACCOUNTS,
        "no-dudaviz": ACCOUNTS.without_group("dudaviz"),
        "no-krdgroup": ACCOUNTS.without_group("krdgroup"),
    }
    return {name: acc.write_accounts(accounts, os.path.join(scratch, "accounts", name))
            for name, accounts in variants.items()}


@pytest.fixture(scope="session")
def host_digests_at_start():
    before = acc.host_account_digests()
    yield before
    assert acc.host_account_digests() == before, "host account files changed during the session"


@pytest.fixture(autouse=True)
def host_accounts_untouched(host_digests_at_start):
    """After every test: the host's account files are byte for byte what they
    were, and nothing is mounted over them in the test runner's namespace."""
    yield
    assert acc.host_account_digests() == host_digests_at_start
    assert acc.mounts_over_account_paths() == []


def _probe_leak_checking(installed, account_files) -> bool:
    """LeakSanitizer stops the world with ptrace.  A set-user-ID process is
    not dumpable, so the attach succeeds only with CAP_SYS_PTRACE, which the
    root-owned program holds unless the capability bounding set lacks it (as
    in some containers).  There LSan dies with a fatal error of its own, so
    leak checking of set-user-ID runs is switched off; ASan and UBSan stay
    fatal, and test_sanitizer_leaks_without_set_user_id still checks a whole
    hand-over for leaks in a process that is dumpable."""
    env = {**BASE_ENV, "ASAN_OPTIONS": f"detect_leaks=1:exitcode={SANITIZER_EXIT}"}
    result = acc.run_with_accounts([installed, "-v"], account_files["product"],
                                   as_caller=acc.caller(ACCOUNTS, CALLER), env=env)
    if b"LeakSanitizer has encountered a fatal error" in result.stderr:
        warnings.warn("LeakSanitizer cannot attach to a set-user-ID process here "
                      "(no CAP_SYS_PTRACE in the bounding set): leak checking is off "
                      "for set-user-ID runs", stacklevel=1)
        return False
    assert result.returncode == 0 and result.stderr == b"", result
    return True


@pytest.fixture(scope="session")
def sanitizer_env(installed, account_files) -> dict[str, str]:
    if not SANITIZE:
        return {}
    leaks = _probe_leak_checking(installed, account_files)
    return {
        "ASAN_OPTIONS": f"detect_leaks={int(leaks)}:exitcode={SANITIZER_EXIT}:halt_on_error=1",
        "UBSAN_OPTIONS": f"halt_on_error=1:print_stacktrace=1:exitcode={SANITIZER_EXIT}",
    }


@dataclasses.dataclass
class Handover:
    installed: str
    account_files: dict
    sanitizer_env: dict
    # Joins another mount namespace before the run's own is made (nsenter).
    enter: tuple[str, ...] = ()

    def run(self, *args, program: str | None = None, caller: acc.Caller | str | None = CALLER,
            accounts: str = "product", env: dict | None = None, cwd: str | None = None,
            setup=(), merge_stderr: bool = False) -> Result:
        """Runs the program with args as the caller (a fixture user name or a
        Caller; None runs it as root).  env entries are added to BASE_ENV; a
        value of UNSET removes the variable."""
        if isinstance(caller, str):
            caller = acc.caller(ACCOUNTS, caller)
        result = acc.run_with_accounts([program or self.installed, *args],
                                       self.account_files[accounts], as_caller=caller,
                                       env=self.env(env), cwd=cwd, setup=setup,
                                       merge_stderr=merge_stderr, enter=self.enter)
        self.check_sanitizer_report(result.returncode,
                                    result.stdout if merge_stderr else result.stderr)
        return Result(result.returncode, result.stdout, result.stderr or b"")

    def start(self, *args, stdout, caller: str = CALLER) -> subprocess.Popen:
        """Starts the program with the product accounts and returns at once,
        for a test that acts while it runs.  Standard error is a pipe."""
        return subprocess.Popen(
            acc.namespace_command([self.installed, *args], self.account_files["product"],
                                  as_caller=acc.caller(ACCOUNTS, caller), enter=self.enter),
            env=self.env(None), stdin=subprocess.DEVNULL, stdout=stdout,
            stderr=subprocess.PIPE)

    def check_sanitizer_report(self, status: int, report: bytes) -> None:
        if SANITIZE:
            assert status != SANITIZER_EXIT, report.decode(errors="replace")
            for marker in SANITIZER_MARKERS:
                assert marker not in report, report.decode(errors="replace")

    def env(self, env: dict | None) -> dict:
        """BASE_ENV with the sanitizer settings and env's entries (UNSET removes one)."""
        full_env = {**BASE_ENV, **self.sanitizer_env}
        for key, value in (env or {}).items():
            if value is UNSET:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        return full_env


@pytest.fixture
def handover(installed, account_files, sanitizer_env) -> Handover:
    return Handover(installed, account_files, sanitizer_env)


@pytest.fixture(scope="session")
def version_line(installed, account_files, sanitizer_env) -> bytes:
    """The version line as this build prints it (its form is tested on its own)."""
    result = Handover(installed, account_files, sanitizer_env).run("-v")
    assert result.status == 0 and result.stderr == b""
    return result.stdout


@pytest.fixture
def workdir(scratch, request) -> str:
    """A world-searchable directory of the test's own under the scratch tree."""
    parent = os.path.join(scratch, "work")
    os.makedirs(parent, mode=0o755, exist_ok=True)
    # Short: a socket's path must fit in 108 bytes.
    path = tempfile.mkdtemp(prefix=request.node.originalname[5:25] + "-", dir=parent)
    os.chmod(path, 0o755)
    return path


@pytest.fixture
def system_log(workdir):
    """A stand-in for the system logger, to be bound onto /dev/log of a run
    with setup=system_log.setup."""
    log = SystemLog(os.path.join(workdir, "log"))
    yield log
    log.close()


def _helper(scratch: str, name: str) -> str:
    """The test helper name.c beside this file, built for this session in a
    directory of its own that the callers may search."""
    directory = os.path.join(scratch, name)
    os.mkdir(directory, 0o755)
    binary = os.path.join(directory, name)
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", "-o", binary,
                    os.path.join(os.path.dirname(__file__), f"{name}.c")], check=True)
    return binary


@pytest.fixture(scope="session")
def no_faccessat2(scratch) -> str:
    """A starter that runs its command as on a kernel without faccessat2."""
    return _helper(scratch, "no_faccessat2")


@pytest.fixture(scope="session")
def racer(scratch) -> str:
    """The attacker's renaming helper."""
    return _helper(scratch, "racer")
