#!/usr/bin/env bash
# The slot tools and handover against a real systemd, in five named steps.
#
# It boots the Debian systemd as PID 1 of throwaway namespaces (see
# tests/rig/sandbox.py), binds a slot, hands a file in it over to another
# product user, releases the slot, powers the sandbox off and shows that the
# host was not touched.  Run it as root: it first installs what is missing
# and builds (scripts/setup.sh, scripts/build.sh); the story itself takes a
# few seconds and leaves nothing behind.  KRD_SANDBOX_MANAGER=257 boots the
# systemd 257 of the Debian 13 tree that scripts/setup.sh keeps instead of the
# host's 252.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY=/usr/bin/python3
BUILD=${KRD_BUILD_DIR:-$ROOT/build}
SLOT=7

heading() { printf '\n== Step %s\n' "$*"; }
note() { printf '   %s\n' "$*"; }

# ---------------------------------------------------------------- outside
if [ "${1:-}" != "--inside" ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "demo: run me as root: I boot a systemd in throwaway namespaces" >&2
        exit 1
    fi
    work=$(mktemp -d /tmp/krd-demo.XXXXXX)
    cleanup() {
        trap '' INT TERM HUP
        "$PY" tests/rig/hostcheck.py discard "$work/host.json" 2>/dev/null || true
        rm -rf "$work"
    }
    trap cleanup EXIT
    trap 'echo "demo: interrupted" >&2; exit 130' INT TERM HUP

    echo "Installing what is missing and building (scripts/setup.sh, scripts/build.sh)..."
    if ! { scripts/setup.sh && scripts/build.sh; } >"$work/build.log" 2>&1; then
        cat "$work/build.log" >&2
        echo "demo: set-up or build failed" >&2
        exit 1
    fi
    for program in slotbind/slotbind slotbind/slotunbind handover/handover; do
        if [ ! -x "$BUILD/$program" ]; then
            echo "demo: $BUILD/$program is not built; run scripts/build.sh" >&2
            exit 1
        fi
    done
    if ! reason=$("$PY" tests/rig/sandbox.py check); then
        echo "demo: cannot boot a sandboxed systemd here: $reason" >&2
        exit 1
    fi

    # The snapshot plants an aged canary in /tmp; cleanup takes it away
    # even from a run that stops early.
    "$PY" tests/rig/hostcheck.py snapshot "$work/host.json"

    status=0
    KRD_BUILD_DIR=$BUILD "$PY" tests/rig/sandbox.py run -- "$0" --inside || status=$?

    if "$PY" tests/rig/hostcheck.py compare "$work/host.json"; then
        note "The host was not touched: its mount table, /etc/systemd/system,"
        note "/run/dbus, account files, sysctls, cgroups and processes are as they"
        note "were, and an aged canary file in its /tmp is still there."
    else
        note "THE HOST CHANGED (see above)."
        status=1
    fi
    if [ "$status" = 0 ]; then
        printf '\nDemo complete.\n'
    fi
    exit "$status"
fi

# ---------------------------------------------------------- inside the run
# sandbox.py run has booted the sandbox and told us where it is.
read -r -a ENTER <<<"$KRD_SANDBOX_ENTER"
S=$KRD_SANDBOX_SCRATCH
DATADIR=$S/data
TARGET=$S/target
SOURCE=$DATADIR/filestore/$SLOT
UNIT=$(systemd-escape --path --suffix=mount "$SOURCE")

# Runs a command inside the sandbox, as root, with the slot tools on PATH.
run_inside() {
    "${ENTER[@]}" env -i PATH="$BUILD/slotbind:/usr/sbin:/usr/bin:/sbin:/bin" \
        KRD_DATADIR="$DATADIR" "$@" 2>&1 | sed 's/^/     /'
}
# The same, shown first as typed at a root prompt in the sandbox.
inside() {
    printf '   [sandbox]# %s\n' "$*"
    run_inside "$@"
}

heading "1: a scratch data directory, and a target holding a file"
note "systemd $("${ENTER[@]}" systemctl --version | sed -n '1s/^systemd //p') runs as PID 1 of fresh namespaces (host PID $KRD_SANDBOX_PID)."
note "Only $S is writable there; the rest of the host is read-only."
mkdir -p "$DATADIR" "$TARGET"
printf 'Quarterly figures, for krd7.\n' >"$TARGET/report.txt"
# Owned by the caller of step 3, in the product's group (the fixture's IDs).
accounts_ids=$("$PY" - <<'EOF'
import sys
sys.path.insert(0, "tests/rig")
import accounts
a = accounts.product_accounts()
print(a.uid("krd8"), a.gid("krdgroup"))
EOF
)
read -r caller_uid krd_gid <<<"$accounts_ids"
chown "$caller_uid:$krd_gid" "$TARGET/report.txt"
chmod 0640 "$TARGET/report.txt"
note "KRD_DATADIR=$DATADIR"
note "The file belongs to krd8 and krdgroup of the fixture accounts of step 3 (2008:2001):"
inside ls -ln "$TARGET"

heading "2: slotbind $SLOT binds the target to slot $SLOT"
inside slotbind -v "$SLOT" "$TARGET"
note "The unit file it wrote:"
inside cat "/etc/systemd/system/$UNIT"
note "What the manager says about the unit:"
inside systemctl show -p Id -p LoadState -p ActiveState -p SubState -p UnitFileState "$UNIT"
note "The mount, in the sandbox's mount table:"
inside findmnt --mountpoint "$SOURCE"
if findmnt --mountpoint "$SOURCE" >/dev/null; then
    note "THE HOST SEES THE MOUNT TOO"
    exit 1
fi
note "The host's own mount table has no mount there."
note "The file, read through the slot:"
inside cat "$SOURCE/report.txt"

heading "3: handover gives the file in the slot to krd7"
note "handover is installed set-user-ID root and run by krd8 (real group krdgroup),"
note "with fixture accounts bound over /etc/passwd and /etc/group in a namespace of its own."
note "The sandbox runs the real systemd-journald, with its sockets and a volatile journal"
note "in the sandbox's own /run; handover finds its socket there, and /dev/log leads to it."
mkdir -p "$S/accounts" "$S/bin"
mapfile -d '' AS_KRD8 < <("$PY" - "$S/accounts" "$BUILD/handover/handover" "$S/bin" \
    /run/systemd/journal/dev-log <<'EOF'
import sys
sys.path.insert(0, "tests/rig")
sys.path.insert(0, "handover/tests")
import accounts
from handover_rig import private_dev
fixture = accounts.product_accounts()
files = accounts.write_accounts(fixture, sys.argv[1])
accounts.install_set_user_id_root(sys.argv[2], sys.argv[3])
as_root = accounts.namespace_command([], files)
as_krd8 = accounts.namespace_command([], files, as_caller=accounts.caller(fixture, "krd8"),
                                     setup=private_dev(sys.argv[4], keep_run=True))
sys.stdout.write("\0".join(as_krd8) + "\0")
open(sys.argv[1] + "/as-root", "w").write("\0".join(as_root) + "\0")
EOF
)
mapfile -d '' AS_ROOT <"$S/accounts/as-root"
owner() { "${ENTER[@]}" "${AS_ROOT[@]}" stat -c '%U:%G %A %n' "$1"; }
note "Before: $(owner "$SOURCE/report.txt")"
printf '   [sandbox]$ KRD_HOME=/opt/korandi %s krd7 %s     (as krd8)\n' "$S/bin/handover" "$SOURCE/report.txt"
run_inside "${AS_KRD8[@]}" env KRD_HOME=/opt/korandi "$S/bin/handover" krd7 "$SOURCE/report.txt"
note "After:  $(owner "$SOURCE/report.txt")"
note "The target holds the same file: owner $(stat -c '%u' "$TARGET/report.txt") is krd7's fixture ID."
note "The journal's view of the run, by the match of handover(1): root's _UID, which no member"
note "can send, the native protocol and the program's name:"
M="_UID=0 _TRANSPORT=journal SYSLOG_IDENTIFIER=handover"
# journald writes what it receives a moment later.
for _ in $(seq 200); do
    "${ENTER[@]}" journalctl -q $M HANDOVER_KIND=done | grep -q . && break
    sleep 0.05
done
inside journalctl --no-pager $M
note "The same records with the fields of their own: kind, caller, receiving user, paths as"
note "given and resolved, device and inode, counts and status, and the MESSAGE_ID of each kind:"
inside journalctl --no-pager $M -o verbose --output-fields=MESSAGE_ID,HANDOVER_KIND,HANDOVER_CALLER,HANDOVER_CALLER_UID,HANDOVER_USER,HANDOVER_USER_UID,HANDOVER_CWD,HANDOVER_PATH,HANDOVER_RESOLVED,HANDOVER_DEVICE,HANDOVER_INODE,HANDOVER_ENTRIES,HANDOVER_STATUS,_UID,_COMM

heading "4: slotunbind $SLOT releases the slot"
inside slotunbind -v "$SLOT"
inside systemctl show -p LoadState -p ActiveState "$UNIT"
if "${ENTER[@]}" findmnt --mountpoint "$SOURCE" >/dev/null; then
    note "THE MOUNT IS STILL THERE"
    exit 1
fi
left=$(ls -A "$S/.sandbox/etc-systemd-system")
note "No mount at $SOURCE any more; /etc/systemd/system holds: ${left:-nothing}."

heading "5: power the sandbox off, and check the host"
note "SIGRTMIN+4 to the sandbox's own PID 1 (checked to be ours first)."
