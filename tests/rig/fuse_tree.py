"""A FUSE file system that the tests serve themselves: a tree held in memory,
with the owners, groups and modes a test chooses, mounted by a member as a
member's own file system would be.

Run inside a test's private mount namespace, never on the host, as root:

    fuse_tree.py run UID:GID LAYOUT MOUNTPOINT STATE -- COMMAND...

serves the tree at MOUNTPOINT as the member UID:GID (through fusermount3,
with allow_other, which /etc/fuse.conf must allow: see setup_commands), runs
COMMAND once the tree is mounted, unmounts it and exits with COMMAND's
status.  The server's own messages go to STATE.log.

LAYOUT is a JSON file:
    {"entries": [{"path": "a/b", "kind": "dir" | "file", "uid": N, "gid": N,
                  "mode": N}, ...],               parents before children
     "chain": {"under": "a", "depth": N, "name": "xxx", "uid": N, "gid": N},
                                                  optional: depth directories,
                                                  each the only entry of the one
                                                  above, all named name
     "stall": {"path": "a/f", "seconds": S, "notice": FILE}}
                                                  optional: the first status
                                                  query of that entry after
                                                  its directory was listed to
                                                  its end is answered S
                                                  seconds late; FILE is made
                                                  when the stall starts
The root takes the fields of the entry with the path "" when there is one.

The server answers every look-up and status query afresh (timeouts of 0), so
that each one the kernel passes on shows here, and changes of owner, group
and mode are kept.  When the file system is unmounted it writes STATE: a
JSON list of [path, uid, gid, mode] for every entry, the chain included, and
exits.  Names may be as long as FUSE allows (1024 bytes)."""

from __future__ import annotations

import errno
import json
import os
import stat
import subprocess
import sys
import time

import llfuse


class Node:
    def __init__(self, inode: int, kind: str, uid: int, gid: int, mode: int):
        self.inode = inode
        self.kind = kind
        self.uid = uid
        self.gid = gid
        self.mode = mode
        self.children: dict[bytes, Node] = {}
        self.path = b""
        self.parent = 0
        self.born_ns = time.time_ns()


class Tree(llfuse.Operations):
    def __init__(self, layout: dict):
        super().__init__()
        root_fields = next((e for e in layout.get("entries", []) if e["path"] == ""), {})
        self.nodes = {llfuse.ROOT_INODE: Node(llfuse.ROOT_INODE, "dir",
                                              root_fields.get("uid", os.getuid()),
                                              root_fields.get("gid", os.getgid()),
                                              root_fields.get("mode", 0o755))}
        for entry in layout.get("entries", []):
            if entry["path"] != "":
                self._add(os.fsencode(entry["path"]), entry["kind"], entry["uid"],
                          entry["gid"], entry["mode"])
        chain = layout.get("chain")
        if chain:
            parent = self._node_at(os.fsencode(chain["under"]))
            name = os.fsencode(chain["name"])
            for _ in range(chain["depth"]):
                parent = self._add_below(parent, name, "dir", chain["uid"], chain["gid"],
                                         chain.get("mode", 0o755))
        self.stall = layout.get("stall")
        self.stalled = False
        self.listed_to_end: set[int] = set()

    def _node_at(self, path: bytes) -> Node:
        node = self.nodes[llfuse.ROOT_INODE]
        for name in filter(None, path.split(b"/")):
            node = node.children[name]
        return node

    def _add(self, path: bytes, kind: str, uid: int, gid: int, mode: int) -> Node:
        parent_path, _, name = path.rpartition(b"/")
        return self._add_below(self._node_at(parent_path), name, kind, uid, gid, mode)

    def _add_below(self, parent: Node, name: bytes, kind: str, uid: int, gid: int,
                   mode: int) -> Node:
        node = Node(len(self.nodes) + 1, kind, uid, gid, mode)
        node.path = parent.path + b"/" + name if parent.path else name
        node.parent = parent.inode
        parent.children[name] = node
        self.nodes[node.inode] = node
        return node

    def _attributes(self, node: Node) -> llfuse.EntryAttributes:
        attributes = llfuse.EntryAttributes()
        attributes.st_ino = node.inode
        attributes.generation = 1
        attributes.entry_timeout = 0
        attributes.attr_timeout = 0
        kind = stat.S_IFDIR if node.kind == "dir" else stat.S_IFREG
        attributes.st_mode = kind | node.mode
        attributes.st_nlink = 2 if node.kind == "dir" else 1
        attributes.st_uid = node.uid
        attributes.st_gid = node.gid
        attributes.st_size = 0
        attributes.st_blksize = 4096
        attributes.st_blocks = 0
        attributes.st_atime_ns = attributes.st_mtime_ns = attributes.st_ctime_ns = node.born_ns
        return attributes

    def _maybe_stall(self, node: Node) -> None:
        """The stalled query is the first status query of the entry after its
        directory was listed to its end: once a walk has looked at the entry,
        opened it and read on, the next one comes from its queued change."""
        if self.stall is None or self.stalled or node.path != os.fsencode(self.stall["path"]):
            return
        if node.parent not in self.listed_to_end:
            return
        self.stalled = True
        with open(self.stall["notice"], "w", encoding="ascii") as notice:
            notice.write("stalled\n")
        time.sleep(self.stall["seconds"])

    def lookup(self, parent_inode, name, ctx):
        node = self.nodes[parent_inode].children.get(name)
        if node is None:
            raise llfuse.FUSEError(errno.ENOENT)
        return self._attributes(node)

    def getattr(self, inode, ctx):
        node = self.nodes[inode]
        self._maybe_stall(node)
        return self._attributes(node)

    def setattr(self, inode, attr, fields, fh, ctx):
        node = self.nodes[inode]
        if fields.update_uid:
            node.uid = attr.st_uid
        if fields.update_gid:
            node.gid = attr.st_gid
        if fields.update_mode:
            node.mode = stat.S_IMODE(attr.st_mode)
        return self._attributes(node)

    def opendir(self, inode, ctx):
        if self.nodes[inode].kind != "dir":
            raise llfuse.FUSEError(errno.ENOTDIR)
        return inode

    def readdir(self, fh, off):
        children = list(self.nodes[fh].children.items())
        if off >= len(children):
            self.listed_to_end.add(fh)
        for index, (name, node) in enumerate(children[off:], off + 1):
            yield name, self._attributes(node), index

    def releasedir(self, fh):
        pass

    def open(self, inode, flags, ctx):
        return inode

    def read(self, fh, off, size):
        return b""

    def release(self, fh):
        pass

    def forget(self, inode_list):
        pass

    def statfs(self, ctx):
        data = llfuse.StatvfsData()
        data.f_bsize = data.f_frsize = 4096
        data.f_namemax = 1024
        return data

    def state(self) -> list:
        return [[os.fsdecode(node.path), node.uid, node.gid, node.mode]
                for node in self.nodes.values()]


def setup_commands(fuse_conf: str) -> list[list[str]]:
    """Commands for a test's namespace that let a member's FUSE mount allow
    other users, as user_allow_other in the system's fuse.conf does: the
    test's own fuse.conf (written here) bound over /etc/fuse.conf there."""
    with open(fuse_conf, "w", encoding="ascii") as f:
        f.write("user_allow_other\n")
    os.chmod(fuse_conf, 0o644)
    return [["mount", "--bind", fuse_conf, "/etc/fuse.conf"]]


def _mounted(mountpoint: str) -> bool:
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        return any(line.split()[4] == mountpoint and " - fuse." in line for line in f)


def run(owner: str, layout_path: str, mountpoint: str, state_path: str, command) -> int:
    uid, gid = owner.split(":")
    mountpoint = os.path.realpath(mountpoint)
    with open(state_path + ".log", "wb") as log:
        server = subprocess.Popen(
            ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--",
             sys.executable, os.path.abspath(__file__), "serve", layout_path, mountpoint,
             state_path], stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd="/")
    try:
        deadline = time.monotonic() + 30
        while not _mounted(mountpoint):
            if server.poll() is not None or time.monotonic() > deadline:
                sys.stderr.write(f"fuse_tree: the tree was not mounted at {mountpoint}\n")
                return 99
            time.sleep(0.02)
        status = subprocess.run(command, check=False).returncode
    finally:
        if _mounted(mountpoint):
            subprocess.run(["umount", mountpoint], check=False)
        server.wait(timeout=30)
    return status if status >= 0 else 128 - status


def serve(layout_path: str, mountpoint: str, state_path: str) -> int:
    with open(layout_path, encoding="utf-8") as f:
        layout = json.load(f)
    tree = Tree(layout)
    options = {"fsname=krd-test-tree", "subtype=krdtree", "allow_other"}
    llfuse.init(tree, mountpoint, options)
    try:
        llfuse.main(workers=1)
    finally:
        llfuse.close(unmount=False)
    with open(state_path, "w", encoding="utf-8") as f:
        json.dump(tree.state(), f)
    return 0


def main() -> int:
    if sys.argv[1] == "serve":
        return serve(*sys.argv[2:5])
    separator = sys.argv.index("--")
    return run(*sys.argv[2:separator], sys.argv[separator + 1:])


if __name__ == "__main__":
    sys.exit(main())
