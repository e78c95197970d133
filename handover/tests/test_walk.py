"""The walk: which entries get the new owner, links, kinds of entry, depth,
several paths, and failures, all checked with lstat afterwards."""

from __future__ import annotations

import os
import re
import shutil

import pytest

import accounts as acc
from handover_rig import (ACCOUNTS, CALLER, NEW_OWNER, PREVIOUS_OWNER, RECEIVER, Entry,
                          handed_over, make_tree, owners, prefix_match, show_args)
from test_capability_windows import traces

KRDGROUP = ACCOUNTS.gid("krdgroup")
DUDAVIZ = ACCOUNTS.gid("dudaviz")
OUTSIDERS = ACCOUNTS.gid("outsiders")

# A tree of every kind of entry in the product's groups and another group,
# with links that lead out of it to entries of krdgroup.
MIXED = [
    Entry("outside", "dir"),
    Entry("outside/target", "file"),
    Entry("outside/dir", "dir"),
    Entry("outside/dir/deep", "file"),
    Entry("top", "dir"),
    Entry("top/krd", "file"),
    Entry("top/dud", "file", "dudaviz"),
    Entry("top/other", "file", "outsiders"),
    Entry("top/numeric", "file", 4242),  # a group that no database names
    Entry("top/mine", "file", owner=NEW_OWNER),
    Entry("top/fifo", "fifo"),
    Entry("top/socket", "socket", "dudaviz"),
    Entry("top/chr", "chr"),
    Entry("top/blk", "blk", "dudaviz"),
    Entry("top/foreign", "dir", "outsiders"),
    Entry("top/foreign/krd", "file"),
    Entry("top/foreign/other", "file", "outsiders"),
    Entry("top/foreign/sub", "dir", "dudaviz"),
    Entry("top/foreign/sub/krd", "file"),
    Entry("top/link-file", "symlink", target="../outside/target"),
    Entry("top/link-dir", "symlink", target="../outside/dir"),
    Entry("top/link-abs", "symlink", target="/tmp"),
    Entry("top/link-dangling", "symlink", target="nowhere"),
]
MIXED_HANDED_OVER = {"top", "top/krd", "top/dud", "top/mine", "top/fifo", "top/socket",
                     "top/chr", "top/blk", "top/foreign/krd", "top/foreign/sub",
                     "top/foreign/sub/krd"}


def test_entries_of_the_product_groups_get_the_new_owner_and_keep_their_group(handover,
                                                                              workdir):
    make_tree(workdir, MIXED)
    before = owners(workdir)

    result = handover.run(RECEIVER, os.path.join(workdir, "top"))

    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
    assert owners(workdir) == handed_over(before, MIXED_HANDED_OVER, NEW_OWNER)


def test_without_dudaviz_only_krdgroup_entries_are_handed_over(handover, workdir):
    make_tree(workdir, MIXED)
    before = owners(workdir)

    result = handover.run(RECEIVER, os.path.join(workdir, "top"), accounts="no-dudaviz")

    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
    krdgroup_only = {path for path in MIXED_HANDED_OVER if before[path][1] == KRDGROUP}
    assert krdgroup_only == {"top", "top/krd", "top/mine", "top/fifo", "top/chr",
                             "top/foreign/krd", "top/foreign/sub/krd"}
    assert owners(workdir) == handed_over(before, krdgroup_only, NEW_OWNER)


def test_symbolic_links_given_as_paths_are_neither_changed_nor_followed(handover, workdir):
    make_tree(workdir, MIXED)
    before = owners(workdir)
    links = [os.path.join(workdir, "top", name)
             for name in ("link-file", "link-dir", "link-dangling")]

    result = handover.run("-debug", RECEIVER, *links)

    # The trace shows no entry at all: a link is passed over before any line.
    assert result.stdout == (show_args([handover.installed, "-debug", RECEIVER, *links],
                                       RECEIVER, links) + prefix_match(RECEIVER))
    assert (result.status, result.stderr) == (0, b"")
    assert owners(workdir) == before


def test_a_link_named_with_a_trailing_slash_is_resolved_and_its_directory_walked(handover,
                                                                                 workdir):
    """"link-dir/": the slash makes the kernel follow the link to the
    directory, and the walk walks that, under the name as given; the link
    itself keeps its owner."""
    make_tree(workdir, MIXED)
    before = owners(workdir)
    link = os.path.join(workdir, "top", "link-dir") + "/"

    result = handover.run("-debug", RECEIVER, link)

    assert (result.status, result.stderr) == (0, b"")
    assert result.stdout.endswith((f"-- change_owner: file {link}deep (gid={KRDGROUP})\n"
                                   "-- change_owner: rc=0\n"
                                   f"-- change_owner: file {link} (gid={KRDGROUP})\n"
                                   "-- change_owner: rc=0\n").encode())
    assert owners(workdir) == handed_over(before, {"outside/dir", "outside/dir/deep"}, NEW_OWNER)


def test_trace_of_a_walk(handover, workdir):
    """Byte for byte: two lines for an entry handed over, two for one passed
    over, none for a link, and a directory's after its contents.  Each
    directory holds one entry besides links, so the listing order cannot
    matter."""
    make_tree(workdir, [Entry("d", "dir"), Entry("d/other", "file", "outsiders"),
                        Entry("d/link", "symlink", target="other"),
                        Entry("f", "file", "outsiders"), Entry("mine", "file", owner=NEW_OWNER)])
    d, f, mine = (os.path.join(workdir, name) for name in ("d", "f", "mine"))

    result = handover.run("-debug", RECEIVER, d, f, mine)

    walk = (f"-- change_owner: file {d}/other (gid={OUTSIDERS})\n"
            f"-- change_owner: wrong group, skipping file {d}/other\n"
            f"-- change_owner: file {d} (gid={KRDGROUP})\n"
            "-- change_owner: rc=0\n"
            f"-- change_owner: file {f} (gid={OUTSIDERS})\n"
            f"-- change_owner: wrong group, skipping file {f}\n"
            f"-- change_owner: file {mine} (gid={KRDGROUP})\n"
            "-- change_owner: rc=0\n")
    assert result.stdout == (show_args([handover.installed, "-debug", RECEIVER, d, f, mine],
                                       RECEIVER, [d, f, mine])
                             + prefix_match(RECEIVER) + walk.encode())
    assert (result.status, result.stderr) == (0, b"")


def test_a_missing_dudaviz_shows_in_the_trace_and_its_entries_are_passed_over(handover,
                                                                             workdir):
    make_tree(workdir, [Entry("dud", "file", "dudaviz")])
    dud = os.path.join(workdir, "dud")

    result = handover.run("-debug", RECEIVER, dud, accounts="no-dudaviz")

    assert result.stdout == (show_args([handover.installed, "-debug", RECEIVER, dud],
                                       RECEIVER, [dud])
                             + prefix_match(RECEIVER)
                             + b"-- caller_is_valid: getgrnam failed: \n"
                             + f"-- change_owner: file {dud} (gid={DUDAVIZ})\n"
                               f"-- change_owner: wrong group, skipping file {dud}\n".encode())
    assert (result.status, result.stderr) == (0, b"")
    assert os.lstat(dud).st_uid != NEW_OWNER


def test_a_tree_deeper_than_64_levels_is_walked_completely(handover, workdir):
    depth = 150
    entries, path = [], "deep"
    entries.append(Entry(path, "dir"))
    for _ in range(depth):
        entries.append(Entry(f"{path}/f", "file"))
        entries.append(Entry(f"{path}/o", "file", "outsiders"))
        path += "/d"
        entries.append(Entry(path, "dir", "dudaviz"))
    make_tree(workdir, entries)
    before = owners(workdir)
    qualifying = {e.path for e in entries if e.group != "outsiders"}
    assert len(qualifying) == 2 * depth + 1

    result = handover.run(RECEIVER, os.path.join(workdir, "deep"))

    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
    assert owners(workdir) == handed_over(before, qualifying, NEW_OWNER)


def _chain(depth: int) -> list[Entry]:
    """A directory depth levels deep with a krdgroup file on every level."""
    entries, path = [Entry("deep", "dir")], "deep"
    for _ in range(depth):
        path += "/d"
        entries += [Entry(f"{path[:-2]}/f", "file"), Entry(path, "dir")]
    return entries


# The open files a walk may use, against the depth of the tree, with the
# system's logger listening on /dev/log or not.  The walker holds standard
# output and error and its end of the socket pair (no standard input, no
# log connection: those are the changer's, or no one's), the directory at
# hand and the entry it opens; when an open fails for want of descriptors it
# sends the changes that wait and lets held directories go, to open them
# again by name on the way back up.  The changer holds standard output and
# error, the log connection and its end of the pair, and takes as many
# descriptors at once as are left.  The walk over nftw's streams needed 9
# open files for the two-level tree and about 140 for the 120-level one;
# with its queue of changes, 16 and more; a single process holding the log
# connection, 7 with a logger.
@pytest.mark.parametrize("logger", [False, True], ids=["no logger", "logger"])
@pytest.mark.parametrize("depth", [2, 120])
@pytest.mark.parametrize("open_files", [6, 7, 8, 9, 12, 16, 24, 64, 140])
def test_a_walk_fits_in_few_open_files_at_any_depth(handover, workdir, system_log, open_files,
                                                    depth, logger):
    top = os.path.join(workdir, "top")  # beside the logger's socket
    make_tree(top, _chain(depth))
    before = owners(top)

    result = handover.run(RECEIVER, os.path.join(top, "deep"),
                          setup=[*(system_log.setup if logger else []),
                                 ["ulimit", "-n", str(open_files)]])

    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
    assert owners(top) == handed_over(before, set(before) - {"."}, NEW_OWNER)
    if logger:
        assert system_log.records()[-1].text == \
            f"done ; entries={len(before) - 1} ; status=0".encode()


@pytest.mark.parametrize("logger", [False, True], ids=["no logger", "logger"])
def test_a_walk_without_the_open_files_it_needs_ends_with_status_255(handover, workdir,
                                                                     system_log, logger):
    """Below the least it needs, the first entry that cannot be opened ends
    the run like a walk that failed by itself, and keeps its owner (with a
    logger, the socket pair of the two processes cannot be had)."""
    top = os.path.join(workdir, "top")
    make_tree(top, _chain(2))
    before = owners(top)

    result = handover.run(RECEIVER, os.path.join(top, "deep"),
                          setup=[*(system_log.setup if logger else []), ["ulimit", "-n", "5"]])

    assert (result.status, result.stdout, result.stderr) == (255, b"",
                                                             b"handover: Too many open files\n")
    assert owners(top)["deep"] == before["deep"]
    if logger:
        assert system_log.records()[-1].text.endswith(
            b' ; error="Too many open files" ; entries=0 ; status=255')


def test_a_path_operand_longer_than_path_max_ends_the_run_with_file_name_too_long(handover,
                                                                                  workdir):
    """The kernel looks the operand up whole, so it must fit in PATH_MAX:
    the one cause of "File name too long" besides a name longer than its
    file system allows."""
    make_tree(workdir, [Entry("d", "dir")])
    long_name = workdir + "/." * 2100 + "/d"
    assert len(long_name) >= os.pathconf("/", "PC_PATH_MAX")

    result = handover.run(RECEIVER, long_name)

    assert (result.status, result.stdout, result.stderr) == (
        255, b"", b"handover: File name too long\n")
    assert owners(workdir)["d"][0] == PREVIOUS_OWNER


def test_paths_longer_than_path_max_are_handed_over(handover, workdir):
    """Each entry is reached by its own name from its directory, so a path
    longer than PATH_MAX is no obstacle while nftw's own streams reach it:
    25 levels of 200-byte names, a krdgroup file on each level."""
    name, depth = "n" * 200, 25
    assert depth * (len(name) + 1) > os.pathconf("/", "PC_PATH_MAX")
    make_tree(workdir, [Entry("top", "dir")])
    directory = os.open(os.path.join(workdir, "top"), os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        os.close(os.open("f", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=directory))
        os.mkdir(name, 0o755, dir_fd=directory)
        for entry in ("f", name):
            os.chown(entry, PREVIOUS_OWNER, KRDGROUP, dir_fd=directory, follow_symlinks=False)
        below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=directory)
        os.close(directory)
        directory = below
    os.close(directory)

    result = handover.run(RECEIVER, os.path.join(workdir, "top"))

    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
    found = []
    for _, dirnames, filenames, fd in os.fwalk(os.path.join(workdir, "top")):
        found += [os.stat(entry, dir_fd=fd, follow_symlinks=False)
                  for entry in [*dirnames, *filenames]]
    assert len(found) == 2 * depth
    assert {(st.st_uid, st.st_gid) for st in found} == {(NEW_OWNER, KRDGROUP)}


def test_a_missing_path_ends_the_run_after_the_paths_before_it(handover, workdir):
    make_tree(workdir, [Entry("a", "dir"), Entry("a/f", "file"),
                        Entry("b", "dir"), Entry("b/f", "file")])
    before = owners(workdir)
    a, missing, b = (os.path.join(workdir, name) for name in ("a", "missing", "b"))

    result = handover.run(RECEIVER, a, missing, b)

    assert (result.status, result.stdout) == (255, b"")
    assert result.stderr == b"handover: No such file or directory\n"
    assert owners(workdir) == handed_over(before, {"a", "a/f"}, NEW_OWNER)


def test_the_same_path_twice_is_walked_twice(handover, workdir):
    make_tree(workdir, [Entry("f", "file")])
    f = os.path.join(workdir, "f")

    result = handover.run("-debug", RECEIVER, f, f)

    once = f"-- change_owner: file {f} (gid={KRDGROUP})\n-- change_owner: rc=0\n".encode()
    assert result.stdout == (show_args([handover.installed, "-debug", RECEIVER, f, f],
                                       RECEIVER, [f, f]) + prefix_match(RECEIVER) + 2 * once)
    assert (result.status, result.stderr) == (0, b"")
    assert os.lstat(f).st_uid == NEW_OWNER


def test_a_failed_owner_change_ends_the_run_with_status_255(handover, workdir):
    """ro/ is mounted read-only inside the run's namespace only, so the owner
    change of ro/f, the first entry in it, fails with EROFS.  The error line begins with the fixed word
    handover, the final message with the name the program was invoked under;
    entries before the failure keep their new owner, paths after it are not
    walked."""
    make_tree(workdir, [Entry("a", "file"), Entry("ro", "dir"), Entry("ro/f", "file"),
                        Entry("z", "file")])
    link = os.path.join(workdir, "give-away")
    os.symlink(handover.installed, link)
    before = owners(workdir)
    a, ro, z = (os.path.join(workdir, name) for name in ("a", "ro", "z"))
    read_only = [["mount", "--bind", ro, ro], ["mount", "-o", "remount,bind,ro", ro]]

    result = handover.run(RECEIVER, a, ro, z, program=link, setup=read_only)

    assert (result.status, result.stdout) == (255, b"")
    assert result.stderr == (f"handover: file {ro}/f: Read-only file system\n"
                             "give-away: Read-only file system\n").encode()
    assert owners(workdir) == handed_over(before, {"a"}, NEW_OWNER)

    # With the trace on and both streams in one pipe, the lines keep their order.
    traced = handover.run("-debug", RECEIVER, ro, program=link, setup=read_only,
                          merge_stderr=True)
    assert traced.status == 255
    assert traced.stdout.endswith((f"-- change_owner: file {ro}/f (gid={KRDGROUP})\n"
                                   "-- change_owner: rc=-1\n"
                                   f"handover: file {ro}/f: Read-only file system\n"
                                   "give-away: Read-only file system\n").encode())


def test_the_walk_crosses_into_file_systems_mounted_below_the_path(handover, workdir):
    """A tmpfs mounted inside the run's namespace exists only there, so the
    trace is the witness that its entry is reached and handed over."""
    make_tree(workdir, [Entry("top", "dir", "outsiders"), Entry("top/mnt", "dir", "outsiders")])
    top = os.path.join(workdir, "top")
    mnt = os.path.join(top, "mnt")
    setup = [["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", mnt],
             ["install", "-o", str(PREVIOUS_OWNER), "-g", str(KRDGROUP), "/dev/null", f"{mnt}/f"]]

    result = handover.run("-debug", RECEIVER, top, setup=setup)

    walk = (f"-- change_owner: file {mnt}/f (gid={KRDGROUP})\n"
            "-- change_owner: rc=0\n"
            f"-- change_owner: file {mnt} (gid=0)\n"
            f"-- change_owner: wrong group, skipping file {mnt}\n"
            f"-- change_owner: file {top} (gid={OUTSIDERS})\n"
            f"-- change_owner: wrong group, skipping file {top}\n")
    assert result.stdout == (show_args([handover.installed, "-debug", RECEIVER, top],
                                       RECEIVER, [top]) + prefix_match(RECEIVER) + walk.encode())
    assert (result.status, result.stderr) == (0, b"")


# Ways to meet the same directories twice in one run: the same path twice,
# a path inside an earlier one, and a bind mount that shows t/s again as
# t/b.  krd8's 0700 directory t/s/p is krd7's, and no longer listable by
# krd8, once the first visit has handed it over after its contents.
REVISITS = {"same path twice": (["t", "t"], False),
            "nested paths": (["t", "t/s"], False),
            "bind mount": (["t"], True)}


@pytest.mark.parametrize("paths,bind", REVISITS.values(), ids=REVISITS.keys())
def test_a_directory_this_run_handed_over_is_no_error_when_met_again(handover, workdir,
                                                                   paths, bind):
    """More entries in p than the program changes at once, so that the
    outcome cannot depend on when the changes are made."""
    make_tree(workdir, [Entry("t", "dir"), Entry("t/b", "dir"), Entry("t/s", "dir"),
                        Entry("t/s/p", "dir"),
                        *(Entry(f"t/s/p/f{i:02}", "file") for i in range(40))])
    os.chmod(os.path.join(workdir, "t/s/p"), 0o700)
    s, b = os.path.join(workdir, "t/s"), os.path.join(workdir, "t/b")
    before = owners(workdir)

    result = handover.run(RECEIVER, *(os.path.join(workdir, p) for p in paths),
                          setup=[["mount", "--bind", s, b]] if bind else [])

    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
    # Out here t/b is the empty directory that the mount covered in the run.
    covered = {"t/b"} if bind else set()
    assert owners(workdir) == handed_over(before, set(before) - {"."} - covered, NEW_OWNER)


RUN = 400  # entries of one kind in a row: more than a batch


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_runs_of_other_groups_entries_and_of_the_products_change_exactly_the_products(
        handover, workdir, system_log):
    """Where more than one in three of the entries it meets are of other
    groups, the walk looks at each before it opens it and sends only the
    product's; elsewhere it sends each unlooked-at, for the changer to
    judge.  A tree of long runs of each, in four directories, has it do
    both and go from one to the other, whatever the order of its listing:
    the product's entries change and no other, and the end record counts
    them."""
    entries = [Entry("top", "dir")]
    product = {"."}
    for d, groups in (("others1", ["outsiders"]), ("product1", ["krdgroup", "dudaviz"]),
                      ("others2", ["outsiders", 4242]), ("product2", ["krdgroup"])):
        entries.append(Entry(f"top/{d}", "dir"))
        product.add(d)
        for i in range(RUN):
            group = groups[i % len(groups)]
            kind = "fifo" if i % 50 == 0 else "file"
            entries.append(Entry(f"top/{d}/{d}-{i}", kind, group))
            if d.startswith("product"):
                product.add(f"{d}/{d}-{i}")
    make_tree(workdir, entries)
    top = os.path.join(workdir, "top")
    before = owners(top)
    prefix = os.path.join(workdir, "trace")
    argv = [handover.installed, RECEIVER, top]

    result = acc.run_with_accounts(
        ["strace", "-ff", "-qq", "-e", "trace=execve,getuid,setresuid,newfstatat,openat",
         "-o", prefix, *acc.caller(ACCOUNTS, CALLER).command(argv)],
        handover.account_files["product"], setup=system_log.setup,
        # The leak checker cannot run under strace.
        env=handover.env({"ASAN_OPTIONS": "detect_leaks=0:halt_on_error=1"}))

    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert owners(top) == handed_over(before, product, NEW_OWNER)
    assert system_log.records()[-1].text == f"done ; entries={len(product)} ; status=0".encode()
    _, walker = traces(prefix, handover.installed)
    looked = {m.group(1) for line in walker
              if (m := re.match(r'newfstatat\(\d+, "(\w+-\d+)"', line))}
    opened = {m.group(1) for line in walker
              if (m := re.match(r'openat\(\d+, "(\w+-\d+)", [A-Z_|]*O_PATH', line))}
    assert looked and opened - looked, "the walk did not do both"
