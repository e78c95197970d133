"""What the owner change does besides the owner: to the set-user-ID and
set-group-ID bits, file capabilities and ACLs it does exactly what chown(1)
run by root with all its capabilities does, although the program keeps only
CAP_CHOWN, CAP_FOWNER and CAP_FSETID and passes the group it read rather
than -1.  The kernel clears the set-ID bits of a file whose owner changes
only for the file's owner or with CAP_FOWNER, so without it such a file of
another user could not be handed over at all."""

from __future__ import annotations

import os
import struct

from handover_rig import ACCOUNTS, CALLER, NEW_OWNER, RECEIVER, Entry, make_tree

OTHER = ACCOUNTS.uid("krd6")
MINE = ACCOUNTS.uid(CALLER)

# security.capability (revision 2, effective) granting CAP_NET_RAW, and a
# POSIX access ACL with an entry for krd9: user::rwx user:2009:r-- group::r-x
# mask::r-x other::r-x.
FILE_CAPABILITY = struct.pack("<IIIII", 0x02000000 | 1, 1 << 13, 0, 0, 0)
ACCESS_ACL = struct.pack("<I", 2) + b"".join(
    struct.pack("<HHI", tag, perm, ident) for tag, perm, ident in
    ((0x01, 7, 0xffffffff), (0x02, 4, 2009), (0x04, 5, 0xffffffff), (0x10, 5, 0xffffffff),
     (0x20, 5, 0xffffffff)))
XATTRS = {"cap": ("security.capability", FILE_CAPABILITY),
          "acl": ("system.posix_acl_access", ACCESS_ACL)}
MODES = (0o755, 0o4755, 0o2755, 0o2745, 0o6755, 0o6745, 0o4711)


def cases():
    """Files of every set-ID mode, in both product groups (the caller is in
    krdgroup only), of the caller and of another user, plain, with a file
    capability and with an ACL; and set-group-ID directories."""
    found = []
    for mode in MODES:
        for group in ("krdgroup", "dudaviz"):
            for owner in (MINE, OTHER):
                for extra in ("", "cap", "acl"):
                    found.append(("file", mode, group, owner, extra))
    for group in ("krdgroup", "dudaviz"):
        for owner in (MINE, OTHER):
            found.append(("dir", 0o2775, group, owner, ""))
    return found


def make(base: str) -> list[str]:
    entries = [Entry("t", "dir")]
    for i, (kind, _, group, owner, _) in enumerate(cases()):
        entries.append(Entry(f"t/{i}", kind, group, owner=owner))
    make_tree(base, entries)
    names = []
    for i, (_, mode, _, _, extra) in enumerate(cases()):
        path = os.path.join(base, "t", str(i))
        os.chmod(path, mode)
        if extra:
            os.setxattr(path, *XATTRS[extra])
        names.append(path)
    return names


def state(path: str):
    st = os.lstat(path)
    found = []
    for name, _ in XATTRS.values():
        try:
            found.append(os.getxattr(path, name, follow_symlinks=False))
        except OSError:
            found.append(None)
    return st.st_uid, st.st_gid, oct(st.st_mode), *found


def test_set_id_bits_capabilities_and_acls_end_as_root_s_chown_leaves_them(handover, workdir):
    handed = make(os.path.join(workdir, "handover"))
    twin = make(os.path.join(workdir, "chown"))

    result = handover.run(RECEIVER, os.path.join(workdir, "handover", "t"))
    for path in twin:
        os.chown(path, NEW_OWNER, -1, follow_symlinks=False)

    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
    expected = [state(path) for path in twin]
    assert [state(path) for path in handed] == expected
    assert {uid for uid, *_ in expected} == {NEW_OWNER}
    # The cases do exercise the bits: some set-ID bits were cleared, some kept.
    modes = [int(mode, 8) for _, _, mode, *_ in expected]
    assert any(m & 0o2000 for m in modes) and any(not m & 0o6000 for m in modes)
