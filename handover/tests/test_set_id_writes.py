"""What the program writes through a descriptor the caller hands it.

The kernel clears a file's set-user-ID bit (and its set-group-ID bit, with
group execute) when a process without CAP_FSETID writes to it.  A caller
who may write to another user's set-user-ID program can open it for
writing and start handover with that descriptor as standard output or
standard error: whatever handover writes there lands inside the program,
and had it kept CAP_FSETID in its effective set, the bit would survive and
the caller would have written code that runs as that program's owner.  So
each write the program makes must clear the bits as the caller's own write
does.

The target is krd7's program, writable by its group; the callers are krd8
(of krdgroup) and visitor, who is not in krdgroup, writing through a file
of visitor's group."""

from __future__ import annotations

import dataclasses
import os
import stat

import pytest

from handover_rig import ACCOUNTS, CALLER, RECEIVER, Entry, make_tree

TARGET_OWNER = ACCOUNTS.uid("krd7")
ORIGINAL = b"\x7fELF program of krd7's\n"


@dataclasses.dataclass(frozen=True)
class Write:
    stream: str  # "1" or "2": the descriptor the caller's shell opens on the target
    args: tuple[str, ...]  # the program's arguments
    caller: str = CALLER
    group: str = "krdgroup"
    mode: int = 0o4775
    direct: bool = False  # the caller's own write, without the program


WRITES = {
    "caller's own write (control)": Write("2", (), direct=True),
    "caller's own write, set-group-ID (control)": Write("2", (), mode=0o2775, direct=True),
    "refusal of check 1 on standard error": Write("2", ("xkrd7", "/nonexistent")),
    "refusal on standard error, set-group-ID": Write("2", ("xkrd7", "/nonexistent"),
                                                     mode=0o2775),
    "refusal on standard error, by a caller outside krdgroup": Write(
        "2", ("xkrd7", "/nonexistent"), caller="visitor", group="outsiders"),
    "argument trace on standard output": Write("1", ("-debug", "xkrd7", "/nonexistent")),
    "usage on standard output": Write("1", ("-h",)),
    "version on standard output": Write("1", ("-version",)),
    "walk trace of a hand-over on standard output": Write("1", ("-debug", RECEIVER, "{mine}")),
}


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
def test_a_write_through_the_callers_descriptor_clears_the_set_id_bits(handover, workdir, write):
    target = os.path.join(workdir, "program")
    with open(target, "wb") as f:
        f.write(ORIGINAL)
    os.chown(target, TARGET_OWNER, ACCOUNTS.gid(write.group))
    os.chmod(target, write.mode)
    make_tree(workdir, [Entry("mine", "file")])
    args = [a.format(mine=os.path.join(workdir, "mine")) for a in write.args]

    # The caller's shell opens the target for appending, as the caller.
    if write.direct:
        script = f'printf "written by the caller\\n" {write.stream}>>"$0" >&{write.stream}'
        result = handover.run("-c", script, target, program="/bin/sh", caller=write.caller)
    else:
        script = f'exec "$@" {write.stream}>>"$0"'
        result = handover.run("-c", script, target, handover.installed, *args,
                              program="/bin/sh", caller=write.caller)

    with open(target, "rb") as f:
        content = f.read()
    # The write landed in the program (a run that wrote nothing proves nothing).
    assert content.startswith(ORIGINAL) and len(content) > len(ORIGINAL), (result, content)
    mode = stat.S_IMODE(os.stat(target).st_mode)
    assert f"{mode:04o}" == f"{write.mode & 0o777:04o}", content[len(ORIGINAL):]
