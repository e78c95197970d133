#!/usr/bin/python3
"""Runs one command line many times inside one private account namespace, so
that a race test can afford hundreds of runs.  The race tests start it in a
child interpreter, which keeps the test runner itself out of the namespace.

It reads a JSON object from its standard input (a command line as long as a
race test may give would not fit in one argument):
    accounts: the fixture files (passwd, group, nsswitch.conf) to bind;
    argv, env: the command line (a caller's setpriv included) and its environment;
    runs: how many times to run it;
    owners: [[fd, uid, gid], ...]: descriptors inherited from the test; before
            each run the file of each gets that owner and group again (a gid
            of -1 leaves the group), after it its owner and group are read.
It prints the distinct outcomes as JSON, each with how often it came:
    [[status, stdout, stderr, [[owner, group] after the run, ...], count], ...]
"""

from __future__ import annotations

import collections
import json
import os
import subprocess
import sys

import accounts as acc


def main() -> int:
    config = json.load(sys.stdin)
    acc.enter_private_accounts(acc.AccountFiles(*config["accounts"]))
    outcomes: collections.Counter = collections.Counter()
    for _ in range(config["runs"]):
        for fd, uid, gid in config["owners"]:
            os.fchown(fd, uid, gid)
        result = subprocess.run(config["argv"], env=config["env"], stdin=subprocess.DEVNULL,
                                capture_output=True, check=False)
        after = tuple((os.fstat(fd).st_uid, os.fstat(fd).st_gid)
                      for fd, _, _ in config["owners"])
        outcomes[(result.returncode, result.stdout.decode(errors="replace"),
                  result.stderr.decode(errors="replace"), after)] += 1
    json.dump([[*outcome, count] for outcome, count in outcomes.items()], sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
