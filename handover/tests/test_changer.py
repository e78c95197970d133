"""The changer against a hostile walker.  Whatever runs in the walker runs
with the caller's rights alone; what it can make the changer do must be no
more than the caller can do with handover anyway: have entries of the
product's groups that they can reach given to the named user.  A stand-in
(hostile_walker.py) on the other end of the socket pair sends descriptors of
every kind and messages of every wrong form; only the qualifying entries
change, and each run ends with one end record whose counts are the
changer's own.

The changer runs in changer_harness, as root with no capability but the
owner change's three, the stand-in as its child, with the same rights: no
right to read or search a directory that its mode does not give it."""

from __future__ import annotations

import os
import stat
import sys

import pytest

import accounts as acc
from handover_rig import ACCOUNTS, LOG_ERR, Entry, make_tree, owners

KRD6 = ACCOUNTS.uid("krd6")
KRD7 = ACCOUNTS.uid("krd7")
KRDGROUP = ACCOUNTS.gid("krdgroup")
STAND_IN = os.path.join(os.path.dirname(__file__), "hostile_walker.py")
MALFORMED = b'walker="sent a malformed message"'

TREE = [Entry("mine", "file", owner=KRD6),
        Entry("mydir", "dir", owner=KRD6),
        Entry("rootfile", "file", "root", owner=0),
        Entry("otherfile", "file", "outsiders", owner=KRD6),
        Entry("link", "symlink", owner=KRD6, target="mine"),
        Entry("pathdir", "dir", owner=KRD6),
        Entry("unlistable", "dir", owner=KRD6),
        Entry("filedir", "dir", owner=KRD6),
        Entry("dirfile", "file", owner=KRD6)]

# Scenario: what changes (besides nothing), the status, and what the end
# record says after its path.
SCENARIOS = {
    "every kind": ({"mine", "mydir"}, 0, b"done ; entries=2 ; status=0"),
    **{name: ({"mine"}, 255, None) for name in (
        "unknown kind", "more descriptors than counted", "too many descriptors", "cut short",
        "path without its end", "kind neither file nor directory",
        "start without its descriptor")},
    "dies": ({"mine"}, 255, b'walker="exited with status 3" ; entries=1 ; status=255'),
    "killed": ({"mine"}, 255, b'walker="killed by SIGKILL" ; entries=1 ; status=255'),
    "says it failed": ({"mine"}, 255, b'error="Input/output error" ; entries=1 ; status=255'),
}


@pytest.fixture(scope="session")
def harness(build_dir) -> str:
    return os.path.join(build_dir, "handover", "handover_changer_harness")


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_only_qualifying_entries_change_whatever_the_walker_sends(
        handover, harness, workdir, system_log, scenario):
    changed, status, end = SCENARIOS[scenario]
    base = os.path.join(workdir, "tree")
    make_tree(base, TREE)
    os.chmod(os.path.join(base, "unlistable"), 0o700)
    before = owners(base)

    result = acc.run_with_accounts(
        ["setpriv", "--inh-caps=-all", "--bounding-set=-all,+chown,+fowner,+fsetid", harness,
         str(KRDGROUP), str(ACCOUNTS.gid("dudaviz")), str(KRD7), sys.executable, STAND_IN,
         scenario, base],
        handover.account_files["product"], env=handover.env(None), setup=system_log.setup)

    handover.check_sanitizer_report(result.returncode, result.stderr)
    assert result.returncode == status, result.stderr
    after = owners(base)
    assert {path for path in after if after[path][0] != before[path][0]} == changed
    # Groups and kinds are never touched; the link's target is "mine".
    assert {p: (g, k) for p, (_, g, k) in after.items()} == \
        {p: (g, k) for p, (_, g, k) in before.items()}
    records = system_log.records()
    ends = [r for r in records if r.text.split(b" ; ")[0] in (b"done", b"failed", b"interrupted")]
    assert len(ends) == 1, [r.text for r in records]
    if end is None:
        assert ends[0].text.endswith(MALFORMED + b" ; entries=1 ; status=255"), ends[0].text
    else:
        assert ends[0].text.endswith(end), ends[0].text
    if status == 255:
        assert ends[0].severity == LOG_ERR
    assert stat.S_ISLNK(os.lstat(os.path.join(base, "link")).st_mode)
