'''What the benchmarks share: a booted sandbox with a data directory and a
target in its scratch directory, and the driver run inside it.'''

import json
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "rig"))

import sandbox  # noqa: E402

DRIVER = os.path.join(HERE, "driver.py")


def tools_dir():
    build = os.environ.get("KRD_BUILD_DIR", os.path.join(ROOT, "build"))
    tools = os.path.join(build, "slotbind")
    for name in ("slotbind", "slotunbind"):
        if not os.access(os.path.join(tools, name), os.X_OK):
            sys.exit("%s/%s is not built; run scripts/build.sh" % (tools, name))
    return tools


def prepare(sb):
    datadir = os.path.join(sb.scratch, "data")
    target = os.path.join(sb.scratch, "target")
    os.makedirs(datadir, exist_ok=True)
    os.makedirs(target, exist_ok=True)
    with open(os.path.join(target, "greeting"), "w") as f:
        f.write("hello\n")
    return datadir, target


def drive(sb, mode, *options):
    '''Runs the driver inside; its JSON result, or exit with its complaint.'''
    datadir, target = prepare(sb)
    res = sb.run(["/usr/bin/python3", DRIVER, mode, "--tools", tools_dir(),
                  "--datadir", datadir, "--target", target, *options],
                 timeout=None)
    if res.returncode != 0 and not res.stdout.strip():
        sys.exit("driver failed: %s" % res.stderr.decode(errors="replace"))
    return json.loads(res.stdout)


def ms(seconds):
    return "%.1f ms" % (seconds * 1000)


def summary(values):
    values = sorted(values)
    return "median %s, min %s, max %s" % (ms(statistics.median(values)),
                                         ms(values[0]), ms(values[-1]))


def boot_or_exit(visible=()):
    """visible: other host directories the sandbox must see, such as another
    build under /tmp, which the sandbox's own /tmp would hide."""
    reason = sandbox.unavailable_reason()
    if reason:
        sys.exit("cannot boot a sandboxed systemd here: " + reason)
    return sandbox.Sandbox(visible=visible)
