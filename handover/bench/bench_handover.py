#!/usr/bin/python3
"""Benchmark of handover against `chown -hR --from=:krdgroup USER` (not a test).

Builds identical trees of N entries (about 10% directories, half of the
files and half of the directories in krdgroup, the rest in another group),
one per program, then times handover, run as a real caller of the root-owned
set-user-ID copy, against chown on its twin tree, and with --other against a
second handover binary (another build, for instance the walk of an earlier
commit) on a third.  The programs take turns, each round starting with the
next one.  Each round hands the trees to a different user than the last, so
every run really changes owners.  It prints the median of the per-round
ratios of user+system CPU time, and of wall time beside it (wall time swings
by about 20% here).  Then it prints handover's peak RSS for trees of several
sizes, and a very deep tree, to show that memory stays flat (for the
second binary too, when there is one).

With --tree product the trees (those timed and those of the RSS sizes) are
instead a generated "product tree" drawn from a fixed seed, the same for
every twin: directories of uneven fan-out up to 8 levels deep, files spread
unevenly over them, owners mostly the caller krd8 and some krd6 and krd7,
groups mostly krdgroup and some dudaviz and outsiders, directory modes 0755,
0750, 0700 and 2775, file modes 0644, 0640 and 0600, a few symbolic links and
a few fifos.  Every directory stays listable and searchable by krd8 (real
group krdgroup, no other groups) in every round, whoever it has been handed
to: a 0700 directory, or a 0750 one outside krdgroup, belongs to krd8 and to
outsiders, a group neither program changes; a dudaviz directory is 0755 or
2775.  Otherwise handover would end with 255 where chown goes on, and the
comparison would be skewed.  The links are of dudaviz or outsiders, so that
neither program changes them (handover never changes a link, chown -h would
change one of krdgroup).  handover also hands over the dudaviz entries, which
chown --from=:krdgroup leaves alone: in this tree handover does that much
more work, and the trees are compared after the runs leaving those out.

Run as root, from anywhere, with Debian's python3 (needs /usr/bin/time, and
strace for the count of open directories):

    /usr/bin/python3 handover/bench/bench_handover.py [-n 200000] [--runs 9]
        [--rss-sizes 10000,100000,1000000] [--chain-depth 1000] [--build-dir build]
        [--other PATH/TO/OTHER/handover] [--tree regular|product] [--debug]

With --debug both handover binaries run with -debug, their trace going to
/dev/null.

The process moves into a private mount namespace of its own with fixture
account files (tests/rig/accounts.py); the host's accounts are not touched.
Everything it creates lies in one scratch directory, removed at the end.
"""

from __future__ import annotations

import argparse
import collections
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "rig"))

import accounts as acc  # noqa: E402

ACCOUNTS = acc.product_accounts()
CALLER = acc.caller(ACCOUNTS, "krd8")
PREVIOUS_OWNER = ACCOUNTS.uid("krd8")
KRDGROUP = ACCOUNTS.gid("krdgroup")
OUTSIDERS = ACCOUNTS.gid("outsiders")
DUDAVIZ = ACCOUNTS.gid("dudaviz")
RECEIVERS = ("krd7", "krd6")
ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "KRD_HOME": "/opt/korandi"}
FANOUT = 8  # subdirectories per directory
SEED = 20261218  # of the product tree


def build_tree(root: str, entries: int) -> None:
    """entries entries below and including root: every tenth a directory."""
    directories = max(1, entries // 10)
    files = entries - directories
    paths = [root]
    os.mkdir(root, 0o755)
    os.chown(root, PREVIOUS_OWNER, KRDGROUP)
    for i in range(1, directories):
        path = f"{paths[(i - 1) // FANOUT]}/d{i}"
        os.mkdir(path, 0o755)
        os.chown(path, PREVIOUS_OWNER, KRDGROUP if i % 2 == 0 else OUTSIDERS)
        paths.append(path)
    mode = 0o100644
    for j in range(files):
        path = f"{paths[j % directories]}/f{j}"
        os.mknod(path, mode)
        os.chown(path, PREVIOUS_OWNER, KRDGROUP if j % 2 == 0 else OUTSIDERS)


def _pick(rng: random.Random, weighted: tuple[tuple[object, int], ...]):
    return rng.choices([v for v, _ in weighted], [w for _, w in weighted])[0]


def build_product_tree(root: str, entries: int) -> dict[str, int]:
    """A generated tree of entries entries below and including root, the same
    for the same number of entries (random.Random(SEED)).  Returns counts by
    kind, to print."""
    rng = random.Random(SEED)
    caller, krd7, krd6 = PREVIOUS_OWNER, ACCOUNTS.uid("krd7"), ACCOUNTS.uid("krd6")
    owners = ((caller, 85), (krd7, 8), (krd6, 7))
    max_depth = 8
    links = entries // 100
    fifos = entries // 500
    directories = max(1, entries // 10)
    files = entries - directories - links - fifos

    def directory_attributes(uid: int) -> tuple[int, int, int]:
        gid = _pick(rng, ((KRDGROUP, 80), (DUDAVIZ, 10), (OUTSIDERS, 10)))
        if gid == KRDGROUP:
            mode = _pick(rng, ((0o755, 50), (0o750, 30), (0o2775, 20)))
        elif gid == DUDAVIZ:
            mode = _pick(rng, ((0o755, 70), (0o2775, 30)))
        elif uid == caller:
            mode = _pick(rng, ((0o755, 30), (0o750, 20), (0o700, 40), (0o2775, 10)))
        else:
            mode = _pick(rng, ((0o755, 70), (0o2775, 30)))
        if rng.random() < 0.03:  # a private directory of the caller's
            uid, gid, mode = caller, OUTSIDERS, 0o700
        return uid, gid, mode

    # Directories: each hangs below the one made just before it (a chain going
    # deeper), below one of a few "hubs" (wide directories) or below one drawn
    # at random, of those less than max_depth deep.
    paths, depths, subdirectories, hubs = [root], [0], [0], [0]
    os.mkdir(root, 0o755)
    os.chown(root, caller, KRDGROUP)
    stems = ("data", "conf", "log", "cache", "run", "img", "report", "tmp", "lib", "x")
    for i in range(1, directories):
        draw = rng.random()
        parent = i - 1 if draw < 0.4 else rng.choice(hubs) if draw < 0.6 else rng.randrange(i)
        while depths[parent] >= max_depth:
            parent = rng.randrange(i)
        path = f"{paths[parent]}/{rng.choice(stems)}.d{i}"
        uid, gid, mode = directory_attributes(_pick(rng, owners))
        os.mkdir(path)
        os.chown(path, uid, gid)
        os.chmod(path, mode)  # not by mkdir, whose mode the umask would cut
        paths.append(path)
        depths.append(depths[parent] + 1)
        subdirectories.append(0)
        subdirectories[parent] += 1
        if rng.random() < 0.01 and depths[-1] < max_depth:
            hubs.append(i)

    # Files, fifos and links: spread over the directories with very uneven
    # weights, so that a few directories hold thousands and most a handful.
    weights = [rng.paretovariate(1.1) for _ in paths]
    where = rng.choices(range(len(paths)), weights, k=files + fifos + links)
    kinds = ["f"] * files + ["p"] * fifos + ["l"] * links
    rng.shuffle(kinds)
    for j, (d, kind) in enumerate(zip(where, kinds)):
        path = f"{paths[d]}/{rng.choice(stems)}-{j}{rng.choice(('.txt', '.bin', '.dat', ''))}"
        uid = _pick(rng, owners)
        if kind == "l":
            gid = _pick(rng, ((DUDAVIZ, 50), (OUTSIDERS, 50)))
            os.symlink(f"../{rng.choice(stems)}-{rng.randrange(j + 1)}", path)
            os.lchown(path, uid, gid)
            continue
        gid = _pick(rng, ((KRDGROUP, 75), (DUDAVIZ, 12), (OUTSIDERS, 13)))
        mode = _pick(rng, ((0o644, 60), (0o640, 25), (0o600, 15)))
        os.mknod(path, (0o010000 if kind == "p" else 0o100000) | 0o600)
        os.chown(path, uid, gid)
        os.chmod(path, mode)
    per_directory = collections.Counter(where)
    return {"directories": len(paths), "files": files, "fifos": fifos, "links": links,
            "deepest level": max(depths), "most subdirectories": max(subdirectories),
            "most other entries in one directory": max(per_directory.values(), default=0),
            "directories without other entries": len(paths) - len(per_directory)}


TREES = {"regular": build_tree, "product": build_product_tree}


def build_chain(root: str, depth: int) -> None:
    """A chain of directories depth levels deep, each holding one krdgroup file."""
    path = root
    os.mkdir(path, 0o755)
    for level in range(depth):
        os.mknod(f"{path}/f", 0o100644)
        os.chown(f"{path}/f", PREVIOUS_OWNER, KRDGROUP)
        os.chown(path, PREVIOUS_OWNER, KRDGROUP)
        path = f"{path}/d"
        os.mkdir(path, 0o755)


def run(argv: list[str], report: str) -> tuple[float, float, int]:
    """Wall seconds, user+system seconds and peak RSS in KiB of one run.
    GNU time starts the program and reports its usage: a child of this
    Python process would inherit the interpreter's peak RSS, since the kernel
    carries the high-water mark of the image it replaces across exec."""
    start = time.perf_counter()
    # Standard output to /dev/null: a -debug trace would flood the terminal.
    pid = os.posix_spawn("/usr/bin/time", ["time", "-f", "%U %S %M", "-o", report, *argv], ENV,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)])
    _, status, _ = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} failed with {os.waitstatus_to_exitcode(status)}")
    with open(report, encoding="ascii") as f:
        user, system, rss = f.read().split()
    return wall, float(user) + float(system), int(rss)


OPTIONS: list[str] = []  # -debug, with --debug


def handover_argv(binary: str, user: str, *paths: str) -> list[str]:
    return [str(a) for a in CALLER.command([binary, *OPTIONS, user, *paths])]


def remove(path: str) -> None:
    # rm, not shutil.rmtree: the chain is deeper than Python's recursion limit.
    subprocess.run(["rm", "-rf", "--one-file-system", path], check=True)


def owner_census(root: str, skip_gid: int | None = None, by_kind: bool = False) -> str:
    """uid:gid counts of a tree, to see that both tools did the same (leaving
    out entries of group skip_gid; with by_kind, also by kind and mode)."""
    out = subprocess.run(["find", root, "-printf", "%y %m %U:%G\n" if by_kind else "%U:%G\n"],
                         check=True, capture_output=True, text=True).stdout.splitlines()
    counts: dict[str, int] = {}
    for line in out:
        if skip_gid is not None and line.endswith(f":{skip_gid}"):
            continue
        counts[line] = counts.get(line, 0) + 1
    return " ".join(f"{k}={v}" for k, v in sorted(counts.items()))


def most_open_at_once(binary: str, tree: str) -> dict[str, int]:
    """Most descriptors handover holds at once, from an strace of a run, by
    kind: directories open for reading (nftw's) and O_PATH handles (the
    walk's own, of directories and of the entry at hand)."""
    trace = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat,close,close_range,fcntl",
                            *handover_argv(binary, RECEIVERS[0], tree)],
                           env=ENV, capture_output=True, text=True, check=True).stderr
    kinds = {"O_DIRECTORY": "directories read", "O_PATH": "handles"}
    open_now, most, fds = dict.fromkeys(kinds, 0), dict.fromkeys(kinds, 0), {}

    def opened(fd: str, kind: str) -> None:
        fds[fd] = kind
        open_now[kind] += 1
        most[kind] = max(most[kind], open_now[kind])

    def closed(fd: str) -> None:
        if fd in fds:
            open_now[fds.pop(fd)] -= 1

    for line in trace.splitlines():
        opening = re.search(r'openat\(.*(O_DIRECTORY|O_PATH).*\) = (\d+)$', line)
        duplicate = re.search(r'fcntl\((\d+), F_DUPFD_CLOEXEC, 0\)\s+= (\d+)$', line)
        closing = re.search(r'close\((\d+)\)\s+= 0$', line)
        closing_range = re.search(r'close_range\((\d+), (\d+), 0\)\s+= 0$', line)
        if opening:
            opened(opening.group(2), opening.group(1))
        elif duplicate and duplicate.group(1) in fds:
            opened(duplicate.group(2), fds[duplicate.group(1)])
        elif closing:
            closed(closing.group(1))
        elif closing_range:
            for fd in range(int(closing_range.group(1)), int(closing_range.group(2)) + 1):
                closed(str(fd))
    return {kinds[kind]: n for kind, n in most.items()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-n", "--entries", type=int, default=200_000)
    parser.add_argument("--runs", type=int, default=9, help="timed runs of each tool")
    parser.add_argument("--rss-sizes", default="10000,100000,1000000")
    parser.add_argument("--chain-depth", type=int, default=1000)
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build"))
    parser.add_argument("--other", help="a second handover binary to time against the first")
    parser.add_argument("--tree", choices=sorted(TREES), default="regular",
                        help="the regular tree (the default) or a generated product tree")
    parser.add_argument("--debug", action="store_true", help="run handover with -debug")
    args = parser.parse_args()
    if args.debug:
        OPTIONS.append("-debug")
    if os.geteuid() != 0:
        sys.exit("run as root: the benchmark makes a set-user-ID copy and binds account fixtures")

    scratch = acc.scratch_directory("handover-bench-")
    try:
        os.mkdir(f"{scratch}/bin", 0o755)
        binary = acc.install_set_user_id_root(
            os.path.join(args.build_dir, "handover", "handover"), f"{scratch}/bin")
        other = args.other and acc.install_set_user_id_root(args.other, f"{scratch}/bin", "other")
        acc.enter_private_accounts(acc.write_accounts(ACCOUNTS, f"{scratch}/accounts"))
        build = TREES[args.tree]
        ratio(binary, other, scratch, args.entries, args.runs, build)
        for name, program in (("handover", binary), ("other", other)):
            if program:
                print(f"-- {name}:")
                memory(program, scratch, [int(n) for n in args.rss_sizes.split(",") if n],
                       args.chain_depth, build)
    finally:
        remove(scratch)
    return 0


def ratio(binary: str, other: str | None, scratch: str, entries: int, runs: int,
          build=build_tree) -> None:
    programs = {"handover": lambda user, tree: handover_argv(binary, user, tree),
                "chown": lambda user, tree: ["chown", "-hR", "--from=:krdgroup", user, tree]}
    if other:
        programs["other"] = lambda user, tree: handover_argv(other, user, tree)
    trees = {name: f"{scratch}/{name}-tree" for name in programs}
    start = time.perf_counter()
    for tree in trees.values():
        shape = build(tree, entries)
    print(f"{len(trees)} twin trees of {entries} entries built in "
          f"{time.perf_counter() - start:.1f} s")
    if shape:
        print("each tree: " + ", ".join(f"{k} {v}" for k, v in shape.items()))
    before = {name: owner_census(tree, by_kind=True) for name, tree in trees.items()}
    if len(set(before.values())) != 1:
        sys.exit("the twin trees differ before the runs")

    names = list(programs)
    times: dict[str, list[tuple[float, float]]] = {name: [] for name in names}
    for round_ in range(runs):
        user = RECEIVERS[round_ % 2]
        for name in names[round_ % len(names):] + names[:round_ % len(names)]:
            wall, cpu, _ = run(programs[name](user, trees[name]), f"{scratch}/usage")
            times[name].append((wall, cpu))
    census = {name: owner_census(tree) for name, tree in trees.items()}
    # chown --from=:krdgroup leaves dudaviz entries alone, handover does not.
    if (len({c for name, c in census.items() if name != "chown"}) != 1
            or len({owner_census(tree, skip_gid=DUDAVIZ) for tree in trees.values()}) != 1):
        sys.exit("the trees differ after the runs:\n"
                 + "".join(f"  {name}: {c}\n" for name, c in census.items()))

    for name, t in times.items():
        print(f"{name:8} wall s: " + " ".join(f"{w:.3f}" for w, _ in t)
              + f"   median {statistics.median(w for w, _ in t):.3f}")
        print(f"{name:8} cpu s:  " + " ".join(f"{c:.3f}" for _, c in t)
              + f"   median {statistics.median(c for _, c in t):.3f}")
    if len(set(census.values())) == 1:
        print(f"owners afterwards (every tree): {census['chown']}")
    else:
        print(f"owners afterwards, chown's tree: {census['chown']}")
        print(f"owners afterwards, handover's tree(s): {census['handover']}")
        print(f"(gid {DUDAVIZ} is dudaviz, handed over by handover only)")
    pairs = [("handover", "chown"), ("handover", "other"), ("other", "chown")]
    for a, b in pairs:
        if a in times and b in times:
            rounds = [(x, y) for x, y in zip(times[a], times[b]) if y[1] > 0]
            if not rounds:
                print(f"{a}/{b}: too quick to compare (no CPU time measured)")
                continue
            cpu = statistics.median(x[1] / y[1] for x, y in rounds)
            wall = statistics.median(x[0] / y[0] for x, y in rounds)
            print(f"median per-round ratio {a}/{b}: {cpu:.3f} user+sys, {wall:.3f} wall "
                  f"(N={entries}, {len(rounds)} rounds, taking turns)")
    for tree in trees.values():
        remove(tree)


def memory(binary: str, scratch: str, sizes: list[int], chain_depth: int,
           build=build_tree) -> None:
    _, _, floor = run(handover_argv(binary, RECEIVERS[0]), f"{scratch}/usage")
    print(f"peak RSS, no path: {floor} KiB (the most of the setpriv and handover images)")
    for n in sizes:
        tree = f"{scratch}/rss-{n}"
        build(tree, n)
        wall, _, rss = run(handover_argv(binary, RECEIVERS[0], tree), f"{scratch}/usage")
        print(f"peak RSS, N={n:>8}: {rss} KiB  ({wall:.2f} s)")
        remove(tree)
    if chain_depth:
        chain = f"{scratch}/chain"
        build_chain(chain, chain_depth)
        wall, _, rss = run(handover_argv(binary, RECEIVERS[1], chain), f"{scratch}/usage")
        line = f"peak RSS, chain {chain_depth} levels deep: {rss} KiB  ({wall:.2f} s)"
        if shutil.which("strace"):
            line += ", most open at once: " + ", ".join(
                f"{n} {kind}" for kind, n in most_open_at_once(binary, chain).items())
        print(line)
        remove(chain)


if __name__ == "__main__":
    sys.exit(main())
