#!/usr/bin/python3
'''What slotlist costs: its calls to the manager and its time, for 100 bound
slots, against `systemctl list-units --all` for the same 100 units.

    slotbind/bench/list_cost.py [ROUNDS]      (default 50)

Boots the sandbox as a machine (multi-user.target started), binds slots 0 to
99, each to a directory of its own, then:
- watches the bus (busctl monitor) while each command runs once, and counts
  the method calls each sends, by member (systemctl run as root uses the
  manager's private socket unless SYSTEMCTL_FORCE_BUS=1, which the count
  sets; the timed runs do not);
- runs both commands ROUNDS times inside the sandbox, alternating which goes
  first, and prints the medians of their wall and user+sys CPU times and of
  the per-round ratios (slotlist / systemctl). After both, the same
  systemctl over the system bus (SYSTEMCTL_FORCE_BUS=1: root's systemctl
  otherwise talks to the manager's private socket, slotlist never does) and
  `systemctl list-unit-files` for the same units, for what the enablement
  that slotlist also asks for costs the manager, are timed as well.
'''

import json
import os
import statistics
import subprocess
import sys
import time

from sandboxed import ROOT, ms, sandbox

SLOTS = 100


def inside(argv):
    '''Runs inside the sandbox: times the two commands; prints JSON.'''
    slotlist, datadir, units_file, rounds = argv[0], argv[1], argv[2], int(argv[3])
    with open(units_file) as f:
        units = f.read().split("\n")[:-1]
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "KRD_DATADIR": datadir}
    commands = {
        "slotlist": [slotlist],
        "systemctl": ["systemctl", "list-units", "--all", "--no-pager", "--no-legend",
                      "--plain", "--", *units],
        # Not compared: the same over the system bus, as slotlist talks to
        # the manager, where root's systemctl uses the manager's private
        # socket; and what the enablement costs the manager, which slotlist
        # asks for too, in its second call.
        "systemctl-bus": ["env", "SYSTEMCTL_FORCE_BUS=1", "systemctl", "list-units", "--all",
                          "--no-pager", "--no-legend", "--plain", "--", *units],
        "unit-files": ["systemctl", "list-unit-files", "--no-pager", "--no-legend", "--",
                       *units],
    }
    times = {name: {"wall": [], "cpu": []} for name in commands}
    for i in range(rounds):
        order = ["slotlist", "systemctl"] if i % 2 == 0 else ["systemctl", "slotlist"]
        order += ["systemctl-bus", "unit-files"]
        for name in order:
            started = time.perf_counter()
            child = subprocess.Popen(commands[name], env=env, stdout=subprocess.DEVNULL)
            _, status, usage = os.wait4(child.pid, 0)
            wall = time.perf_counter() - started
            child.returncode = os.waitstatus_to_exitcode(status)
            # slotlist ends 1 when a slot drifts; none does here.
            if child.returncode != 0:
                sys.exit("%s ended %d" % (name, child.returncode))
            times[name]["wall"].append(wall)
            times[name]["cpu"].append(usage.ru_utime + usage.ru_stime)
    print(json.dumps(times))
    return 0


def count_calls(sb, argv, env):
    '''The method calls that one run of argv sends on the bus, by member.'''
    log = os.path.join(sb.scratch, "monitor.json")
    pid_file = os.path.join(sb.scratch, "monitor.pid")
    with open(log, "w") as out:
        monitor = subprocess.Popen(
            sb.enter + ["sh", "-c", 'echo $$ > "$0"; exec busctl monitor --json=short',
                        pid_file], stdout=out, stderr=subprocess.PIPE)
    try:
        monitor.stderr.readline()
        sb.run(argv, env=env, check=True)
        time.sleep(0.3)
    finally:
        with open(pid_file) as f:
            sb.run(["kill", "-TERM", f.read().strip()])
        monitor.communicate(timeout=30)
    with open(log) as f:
        messages = [json.loads(line) for line in f if line.strip()]
    # The run's connection is the one whose Hello came last before its calls.
    hellos = [m for m in messages if m.get("type") == "method_call"
              and m.get("member") == "Hello"]
    replies = {m.get("reply_cookie"): m.get("destination") for m in messages
               if m.get("type") == "method_return"}
    sender = replies[hellos[-1]["cookie"]]
    calls = [m for m in messages if m.get("type") == "method_call" and m.get("sender") == sender]
    return [c["member"] for c in calls]


def main(argv):
    rounds = int(argv[1]) if len(argv) > 1 else 50
    build = os.environ.get("KRD_BUILD_DIR", os.path.join(ROOT, "build"))
    tools = os.path.join(build, "slotbind")
    for name in ("slotbind", "slotlist"):
        if not os.access(os.path.join(tools, name), os.X_OK):
            sys.exit("%s/%s is not built; run scripts/build.sh" % (tools, name))
    reason = sandbox.unavailable_reason()
    if reason:
        sys.exit("cannot boot a sandboxed systemd here: " + reason)
    with sandbox.Sandbox(multi_user=True) as sb:
        datadir = os.path.join(sb.scratch, "data")
        os.makedirs(datadir)
        env = {"KRD_DATADIR": datadir}
        units = []
        for slot in range(SLOTS):
            target = os.path.join(sb.scratch, "target%d" % slot)
            os.makedirs(target)
            sb.run([os.path.join(tools, "slotbind"), str(slot), target], env=env, check=True)
            source = "%s/filestore/%d" % (datadir, slot)
            units.append(subprocess.run(
                ["systemd-escape", "--path", "--suffix=mount", "--", source],
                stdout=subprocess.PIPE, check=True, text=True).stdout.rstrip("\n"))
        units_file = os.path.join(sb.scratch, "units")
        with open(units_file, "w") as f:
            f.write("".join(u + "\n" for u in units))
        listed = sb.run([os.path.join(tools, "slotlist"), "--json"], env=env)
        objects = json.loads(listed.stdout)
        bound = sum(1 for o in objects if o["state"] == "bound")

        slotlist_calls = count_calls(sb, [os.path.join(tools, "slotlist")], env)
        # As root, systemctl talks to the manager over its private socket,
        # which no bus monitor sees; this makes it use the bus, for the count.
        systemctl_calls = count_calls(
            sb, ["systemctl", "list-units", "--all", "--no-pager", "--no-legend", "--plain",
                 "--", *units], dict(env, SYSTEMCTL_FORCE_BUS="1"))

        res = sb.run(["/usr/bin/python3", os.path.abspath(__file__), "inside",
                      os.path.join(tools, "slotlist"), datadir, units_file, str(rounds)],
                     timeout=None)
        if res.returncode != 0:
            sys.exit("timing inside failed: %s" % res.stderr.decode(errors="replace"))
        times = json.loads(res.stdout)

    print("slotlist against systemctl list-units --all, %d slots (%d listed as bound, "
          "exit %d)" % (SLOTS, bound, listed.returncode))
    print("  bus calls of one slotlist run:  %d: %s" % (len(slotlist_calls),
                                                        ", ".join(slotlist_calls)))
    print("  bus calls of one systemctl run (SYSTEMCTL_FORCE_BUS=1): %d: %s" % (
        len(systemctl_calls),
                                                        ", ".join(systemctl_calls)))
    print("  %d rounds, alternating which goes first:" % rounds)
    for name in ("slotlist", "systemctl", "systemctl-bus", "unit-files"):
        print("    %-13s wall median %s, CPU (user+sys) median %s" % (
            name, ms(statistics.median(times[name]["wall"])),
            ms(statistics.median(times[name]["cpu"]))))
    wall_ratio = statistics.median(
        a / b for a, b in zip(times["slotlist"]["wall"], times["systemctl"]["wall"]))
    cpu_ratio = statistics.median(
        a / b for a, b in zip(times["slotlist"]["cpu"], times["systemctl"]["cpu"]) if b > 0)
    print("  median of per-round ratios slotlist/systemctl: CPU %.2f, wall %.2f"
          % (cpu_ratio, wall_ratio))
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "inside":
        sys.exit(inside(sys.argv[2:]))
    sys.exit(main(sys.argv))
