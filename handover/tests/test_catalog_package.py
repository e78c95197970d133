"""The catalog as the package installs it: the .deb built from this source
installed with dpkg in a mount namespace whose /usr, /var and /etc are
overlays over the host's (every write lands in the test's scratch
directory), so that systemd's trigger on /usr/lib/systemd/catalog runs as on
a Debian host; then journalctl -x explains each kind of record in the
journal of a journald of the test's own."""

from __future__ import annotations

import glob
import os
import shlex
import subprocess

import pytest

from handover_rig import ACCOUNTS, CALLER, RECEIVER, SANITIZE, Entry, make_tree
from test_audit_journal import KINDS, OURS, journal  # noqa: F401 (the fixture)

pytestmark = pytest.mark.skipif(SANITIZE, reason="the package is built from the plain tree")

# Each kind's catalog subject, as journalctl -x shows it for the records below.
SUBJECTS = {
    "refused": "handover refused krd9 (UID 2009): wrong caller.",
    "start": f"handover: {CALLER} gives files to {RECEIVER}",
    "walk": "handover walks ",
    "kept": "handover kept the owner of ",
    "done": f"handover done: 1 entries given to {RECEIVER}",
    "failed": "handover failed at ",
}


SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(scope="module")
def deb(tmp_path_factory) -> str:
    """The package built the Debian way from this source tree."""
    out = str(tmp_path_factory.mktemp("package"))
    subprocess.run([os.path.join(SOURCE_DIR, "packaging", "build_deb.sh"), SOURCE_DIR, out],
                   check=True, capture_output=True, timeout=600)
    (found,) = glob.glob(os.path.join(out, "korandi-tools_*.deb"))
    return found


def installed_namespace(scratch: str, deb: str, commands: list[str]) -> subprocess.CompletedProcess:
    """commands run as root after dpkg -i of the package, in a mount
    namespace whose /usr, /var and /etc are overlays with their upper
    layers in scratch."""
    lines = ["set -e"]
    for top in ("usr", "var", "etc"):
        upper, work = os.path.join(scratch, top, "upper"), os.path.join(scratch, top, "work")
        os.makedirs(upper)
        os.makedirs(work)
        lines.append(f"mount -t overlay krd-{top} -o lowerdir=/{top},upperdir={upper},"
                     f"workdir={work} /{top}")
    lines += [f"dpkg -i {shlex.quote(deb)}", *commands]
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "/bin/sh",
                           "-c", "\n".join(lines)],
                          env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
                               "DEBIAN_FRONTEND": "noninteractive"},
                          stdin=subprocess.DEVNULL, capture_output=True, check=False,
                          timeout=300)


def test_the_package_installs_the_catalog_and_its_trigger_indexes_it(handover, workdir,
                                                                     journal, deb):
    make_tree(workdir, [Entry("x", "dir"), Entry("x/k", "dir", owner=ACCOUNTS.uid("krd6")),
                        Entry("f", "file")])
    os.chmod(os.path.join(workdir, "x", "k"), 0o700)
    x, f = os.path.join(workdir, "x"), os.path.join(workdir, "f")
    assert handover.run(RECEIVER, f, caller="krd9", setup=journal.setup).status == 1
    assert handover.run(RECEIVER, f, setup=journal.setup).status == 0
    assert handover.run(RECEIVER, x, setup=journal.setup).status == 255
    journal.entries(OURS, count=1 + 3 + 4)

    show = [f"echo '== {kind}'; journalctl --no-pager -D {journal.directory} -x "
            f"{OURS} HANDOVER_KIND={kind}" for kind in SUBJECTS]
    result = installed_namespace(
        os.path.join(workdir, "root"), deb,
        ["test -f /usr/lib/systemd/catalog/handover.catalog",
         "echo '== list'; journalctl --list-catalog", *show])

    out = result.stdout.decode()
    assert result.returncode == 0, (out, result.stderr.decode())
    assert "Processing triggers for systemd" in out
    listed = out.split("== list\n", 1)[1].split("\n== ", 1)[0]
    for kind, message_id in KINDS.items():
        assert f"{message_id} handover" in listed, kind
    for kind, subject in SUBJECTS.items():
        view = out.split(f"== {kind}\n", 1)[1].split("\n== ", 1)[0]
        assert f"\u2591\u2591 Subject: {subject}" in view, (kind, view)
        assert "\u2591\u2591 Documentation: man:handover(1)" in view, view
    # Nothing of it reached the host.
    assert not os.path.exists("/usr/lib/systemd/catalog/handover.catalog")
