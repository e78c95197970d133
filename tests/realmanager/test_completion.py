'''The bash completions of the four programs, in a real interactive bash.

bash runs under tmux inside the sandbox, with bash-completion loaded as a
login shell loads it, and finds our completions where the package installs
them (share/bash-completion/completions/NAME, here below a directory named
in XDG_DATA_DIRS).  The keys are typed, then Tab, and the test reads what
bash lists on the screen (readline's show-all-if-ambiguous, so that one Tab
lists what two list by default, also after inserting a common prefix).  The slot numbers come from slotlist against the
sandbox's manager; the product users from fixture account files
(tests/rig/accounts.py) bound over /etc/passwd, /etc/group and
/etc/nsswitch.conf in a mount namespace of the test's own inside the
sandbox, never the host's.
'''

import os
import shlex
import shutil
import time

import pytest

import accounts
from conftest import SOURCE_DIR, program

COMPLETIONS = SOURCE_DIR / "completions"
# What the package installs under each name (completions/CMakeLists.txt).
INSTALLED = {"slotbind": "slot-tools.bash", "slotunbind": "slot-tools.bash",
             "slotlist": "slot-tools.bash", "handover": "handover"}
WIDTH = 230

RC = r'''
PS1='$ '
bind 'set completion-query-items 1000'
bind 'set page-completions off'
bind 'set print-completions-horizontally on'
bind 'set show-all-if-ambiguous on'
bind 'set bell-style none'
. /usr/share/bash-completion/bash_completion
'''


class Shell:
    '''An interactive bash under tmux, inside the sandbox.'''

    def __init__(self, sb, env):
        self.sb = sb
        self.socket = "/tmp/krd-completion-tmux"
        rc = os.path.join(sb.scratch, "bashrc")
        with open(rc, "w") as f:
            f.write(RC)
        self.files = accounts.write_accounts(accounts.product_accounts(),
                                             os.path.join(sb.scratch, "accounts"))
        shell = ["env", "-i"] + ["%s=%s" % kv for kv in env.items()] + [
            "bash", "--noprofile", "--rcfile", rc, "-i"]
        # The tmux server keeps the namespace that unshare made for it, with
        # the fixture accounts bound, and so does every shell it starts.
        server = ["tmux", "-S", self.socket, "new-session", "-d", "-x", str(WIDTH),
                  "-y", "60", shlex.join(shell)]
        sb.run(accounts.namespace_command(server, self.files), check=True)
        self.wait_for(lambda screen: screen.strip() == "$")

    def tmux(self, *args):
        return self.sb.run(["tmux", "-S", self.socket, *args], check=True).stdout.decode()

    def screen(self):
        return self.tmux("capture-pane", "-p")

    def wait_for(self, done, what="the shell"):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            screen = self.screen()
            if done(screen):
                return screen
            time.sleep(0.05)
        pytest.fail("%s did not answer; the screen:\n%s" % (what, self.screen()),
                    pytrace=False)

    def complete(self, line):
        '''What bash lists for the line after Tab (show-all-if-ambiguous: the
        list that Tab Tab shows otherwise), in the order shown;
        [the line as completed] when it had one candidate and inserted it;
        [] when it had none.'''
        self.tmux("send-keys", "C-u", "C-l")
        self.wait_for(lambda s: s.strip() == "$", "a cleared screen")
        self.tmux("send-keys", "-l", line)
        self.wait_for(lambda s: s.strip() == ("$ " + line).strip(), "the typed line")
        self.tmux("send-keys", "Tab")
        typed = ("$ " + line).rstrip()
        # Nothing to offer leaves the screen as it was; give the completion,
        # which runs slotlist, time to have offered something.
        quiet_until = time.monotonic() + 3
        while True:
            lines = self.screen().rstrip("\n").split("\n")
            if len(lines) >= 3 and lines[0].startswith(typed) and lines[-1].startswith(typed):
                return [w for row in lines[1:-1] for w in row.split()]
            shown = [x for x in lines if x.strip()]
            if len(shown) == 1 and shown[0].rstrip() != typed:
                # Inserted at once; a list may still follow.
                time.sleep(0.3)
                again = [x for x in self.screen().split("\n") if x.strip()]
                if again == shown:
                    return [shown[0][len("$ "):].rstrip()]
                continue
            if time.monotonic() > quiet_until:
                return []
            time.sleep(0.05)

    def close(self):
        self.sb.run(["tmux", "-S", self.socket, "kill-server"])


@pytest.fixture
def shell(sb, slots):
    share = os.path.join(sb.scratch, "share")
    completions = os.path.join(share, "bash-completion", "completions")
    os.makedirs(completions)
    for name, source in INSTALLED.items():
        shutil.copy(COMPLETIONS / source, os.path.join(completions, name))
    # slotlist where any caller's PATH finds it; the build may lie in
    # root's 0700 home.
    bindir = os.path.join(sb.scratch, "bin")
    os.makedirs(bindir)
    shutil.copy(program("slotlist"), bindir)
    env = {"PATH": bindir + ":/usr/sbin:/usr/bin:/sbin:/bin", "HOME": sb.scratch,
           "TERM": "screen", "XDG_DATA_DIRS": share, "KRD_DATADIR": slots.datadir,
           "BASH_COMPLETION_USER_DIR": os.path.join(sb.scratch, "no-user-completions")}
    sh = Shell(sb, env)
    try:
        yield sh
    finally:
        sh.close()


@pytest.fixture
def three_slots(sb, slots):
    '''Slot 3 bound, slot 12 whose start failed, slot 40 with a mount and no
    unit file; every other slot free.'''
    target = os.path.join(sb.scratch, "t3")
    os.mkdir(target)
    assert slots.bind("3", target).returncode == 0
    regular = os.path.join(sb.scratch, "a-file")
    with open(regular, "w") as f:
        f.write("not a directory\n")
    assert slots.bind("12", regular + "/below").returncode == 1
    os.makedirs(slots.source(40))
    sb.run(["mount", "--bind", target, slots.source(40)], check=True)
    return [3, 12, 40]


def numbers(words):
    return [int(w) for w in words]


def test_slotbind_offers_the_free_slots_first_then_a_directory(sb, three_slots, shell):
    taken = three_slots
    free = [s for s in range(100) if s not in taken]
    assert numbers(shell.complete("slotbind ")) == free + taken
    assert numbers(shell.complete("slotbind -v ")) == free + taken
    assert numbers(shell.complete("slotbind 4")) == [4, 41, 42, 43, 44, 45, 46, 47, 48, 49, 40]

    os.mkdir(os.path.join(sb.scratch, "dir-a"))
    os.mkdir(os.path.join(sb.scratch, "dir-b"))
    with open(os.path.join(sb.scratch, "dir-file"), "w"):
        pass
    assert shell.complete("slotbind 5 %s/dir" % sb.scratch) == ["dir-a/", "dir-b/"]


def test_slotunbind_offers_only_the_slots_there_are_to_release(three_slots, shell):
    assert numbers(shell.complete("slotunbind ")) == three_slots
    assert numbers(shell.complete("slotunbind -q ")) == three_slots
    assert shell.complete("slotunbind 1") == ["slotunbind 12"]
    # One operand only.
    assert shell.complete("slotunbind 3 ") == []


def test_slotlist_offers_the_listed_slots_first(three_slots, shell):
    taken = three_slots
    free = [s for s in range(100) if s not in taken]
    assert numbers(shell.complete("slotlist ")) == taken + free
    # Any number of operands.
    assert numbers(shell.complete("slotlist 3 ")) == taken + free


@pytest.mark.parametrize("line, expected", [
    ("slotbind -", ["--quiet", "--verbose", "-q", "-v"]),
    ("slotbind 7 /srv -", ["--quiet", "--verbose", "-q", "-v"]),
    ("slotunbind --", ["--quiet", "--verbose"]),
    ("slotlist --", ["--json", "--quiet", "--verbose"]),
    ("handover -", ["--version", "-?", "-debug", "-h", "-help", "-v", "-version"]),
    ("handover -debug -", ["--version", "-?", "-h", "-help", "-v", "-version"]),
], ids=["slotbind", "slotbind-after-operands", "slotunbind", "slotlist", "handover",
        "handover-after-debug"])
def test_the_options(shell, line, expected):
    assert sorted(shell.complete(line)) == sorted(expected)


def test_handover_offers_only_the_product_users_then_paths(sb, shell):
    # The fixture: krd6, krd7 and krd8 in krdgroup; krd9 (another primary
    # group, listed as a member of krdgroup), visitor, root and nobody not.
    assert shell.complete("handover ") == ["krd6", "krd7", "krd8"]
    assert shell.complete("handover -debug ") == ["krd6", "krd7", "krd8"]
    assert shell.complete("handover krd") == ["krd6", "krd7", "krd8"]
    os.mkdir(os.path.join(sb.scratch, "tree"))
    with open(os.path.join(sb.scratch, "tree-notes"), "w"):
        pass
    assert shell.complete("handover krd7 %s/tree" % sb.scratch) == ["tree/", "tree-notes"]
    assert shell.complete("handover krd7 %s/tree-notes %s/tree" % (sb.scratch, sb.scratch)) \
        == ["tree/", "tree-notes"]
    # Past the first path every word is a path, options included.
    assert shell.complete("handover krd7 %s/tree-notes -" % sb.scratch) == []


def test_the_host_accounts_were_never_the_shells(sb, shell):
    before = accounts.host_account_digests()
    assert shell.complete("handover ") == ["krd6", "krd7", "krd8"]
    assert accounts.host_account_digests() == before
    assert accounts.mounts_over_account_paths() == []
