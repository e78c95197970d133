#!/usr/bin/python3
"""A login session in small, for the tests of signals from a terminal.

    terminal_session.py REPORT_FD -- PROGRAM [ARG...]

Standard input must be the slave of a pty.  A stand-in for the login shell
makes a session with the pty as its controlling terminal and runs the
program as its foreground job, in a process group of its own: Ctrl-C,
Ctrl-\\ and Ctrl-Z typed on the pty reach the job as the kernel sends them,
and the job's group is not orphaned, so a suspend character would stop it.
Like a shell, the stand-in ignores those characters itself and dies of a
hang-up; the kernel then sends the hang-up on to the foreground job.

This process waits above the session as a subreaper, so that it collects
the job even after the shell is gone; it reports the job alone, not the
job's own children that come to it when the job ends before them.  On REPORT_FD the job's process ID
comes once the job is in place, and at the end how the job ended, "exit N"
or "signal N", from whichever of the two collected it."""

from __future__ import annotations

import ctypes
import fcntl
import os
import signal
import sys
import termios

PR_SET_CHILD_SUBREAPER = 36


def outcome(status: int) -> bytes:
    how = (f"signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status)
           else f"exit {os.WEXITSTATUS(status)}")
    return f"{how}\n".encode()


def run_job(report: int, argv: list[str]) -> None:
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)  # for tcsetpgrp from a new group
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpid())
    # The job starts with every disposition at its default, as from a shell;
    # the interpreter ignores SIGPIPE and a disposition of SIG_IGN survives exec.
    for signo in (signal.SIGTTOU, signal.SIGPIPE, signal.SIGINT):
        signal.signal(signo, signal.SIG_DFL)
    os.write(report, f"{os.getpid()}\n".encode())
    os.close(report)
    os.execvp(argv[0], argv)


def run_shell(report: int, job_pid: int, argv: list[str]) -> None:
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    job = os.fork()
    if job == 0:
        os.close(job_pid)
        run_job(report, argv)
    os.write(job_pid, f"{job}\n".encode())
    os.close(job_pid)
    for signo in (signal.SIGINT, signal.SIGQUIT, signal.SIGTSTP):
        signal.signal(signo, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    _, status = os.waitpid(job, 0)
    os.write(report, outcome(status))
    os._exit(0)


def main() -> int:
    report = int(sys.argv[1])
    argv = sys.argv[3:]
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
    job_read, job_write = os.pipe()
    shell = os.fork()
    if shell == 0:
        os.close(job_read)
        run_shell(report, job_write, argv)
    os.close(job_write)
    with os.fdopen(job_read, "rb") as f:
        job = int(f.readline() or -1)
    # The job is the shell's to collect, unless the shell died first.
    while True:
        try:
            pid, status = os.waitpid(-1, 0)
        except ChildProcessError:
            return 0
        if pid == job:
            os.write(report, outcome(status))


if __name__ == "__main__":
    sys.exit(main())
