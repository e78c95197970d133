import os, time, subprocess
from handover_rig import *
from test_audit_trail import _tree, start_held
import test_audit_trail as t

def test_scratch(handover, workdir, system_log):
    tree = _tree(workdir)
    orig = t._blocked_in_a_full_pipe
    n = [0]
    def dbg(pid):
        n[0] += 1
        if n[0] == 200:
            print(subprocess.run(["ps", "-o", "pid,ppid,stat,wchan:20,comm", "--ppid", str(pid), "-p", str(pid)], capture_output=True, text=True).stdout)
            w = walker_of(pid, 0)
            print(w, open(f"/proc/{w}/syscall").read())
        return orig(pid)
    t._blocked_in_a_full_pipe = dbg
    held = start_held(handover, system_log, RECEIVER, tree)
    assert 0
