'''A short round of the stress benchmark: consecutive bind and unbind cycles
against the real manager, alternating slots, with no pause between them.

Back to back, systemd 252 runs into its limit of five mount-table reads a
second, so some jobs end only in the next second.  A tool whose job wait
misses such a late end, or a job that ends at once, shows up here as a
time-out.
'''

import json
import os

from conftest import BUILD_DIR, SOURCE_DIR, program

CYCLES = 50


def test_consecutive_cycles_have_no_time_outs_or_failures(sb, slots, target):
    program("slotbind"), program("slotunbind")
    res = sb.run(["/usr/bin/python3", str(SOURCE_DIR / "slotbind" / "bench" / "driver.py"), "stress",
                  "--tools", str(BUILD_DIR / "slotbind"), "--datadir", slots.datadir,
                  "--target", target, "--slots", "7,8", "--cycles", str(CYCLES)],
                 timeout=None)
    assert res.returncode == 0, res.stderr.decode()
    result = json.loads(res.stdout)

    assert result["cycles"] == CYCLES
    assert (result["timeouts"], result["failures"]) == (0, [])
    assert os.listdir(sb.unit_dir) == []
