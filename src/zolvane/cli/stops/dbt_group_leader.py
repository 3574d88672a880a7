"""Leads the process group of a dbt child: python -I -S dbt_group_leader.py COMMAND_PID DBT [ARGUMENT ...]

The command (its pid COMMAND_PID) starts this program as the leader of a process group of its own; it runs DBT with
its arguments as its child, in that group with whatever dbt starts (a shell script's dbt, say), and ends as dbt
ends: with dbt's exit status, or by the signal that ended dbt.

- The whole group is killed when the command ends, however it ends: killed outright, the command leaves no handler
  to run, so the death signal asked for is a hangup of this leader's own. The death signal comes when the thread
  that started this leader ends: the command's thread waits for it.
- The stops the command passes to the group are dbt's: SIGINT stays blocked here, and one that came before dbt was
  there is passed on to it.
- dbt starts with the signal dispositions a plain child gets (not Python's own: SIGPIPE and SIGXFSZ ignored), SIGINT
  at its default, since a background job inherits it ignored and dbt must stop on the SIGINT passed to it.
- What dbt leaves running in the group when it ends (a process it started in the background) is killed then: the
  command's output pipes are no longer held, and nothing of dbt's outlives it. A process that made a session or a
  process group of its own is out of reach.

The command runs this text with `python -c`; a test may run the file itself.
"""
import ctypes
import os
import signal
import sys

PR_SET_PDEATHSIG = 1
PR_SET_DUMPABLE = 4

command = int(sys.argv[1])
group = os.getpid()
libc = ctypes.CDLL(None, use_errno=True)

hangup = signal.signal(signal.SIGHUP, lambda *_: os.killpg(group, signal.SIGKILL))
libc.prctl(PR_SET_PDEATHSIG, signal.SIGHUP)
if os.getppid() != command:
    os._exit(1)  # the command ended before the death signal was asked for
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT])

dbt = os.fork()
if dbt == 0:
    for signum, disposition in ((signal.SIGHUP, hangup), (signal.SIGINT, signal.SIG_DFL),
                                (signal.SIGPIPE, signal.SIG_DFL), (signal.SIGXFSZ, signal.SIG_DFL)):
        signal.signal(signum, disposition)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])
    os.execv(sys.argv[2], sys.argv[2:])
if signal.SIGINT in signal.sigpending():
    os.kill(dbt, signal.SIGINT)
status = os.waitpid(dbt, 0)[1]

# This leader leaves the group for the command's own (the same session's), and kills what stays in it.
try:
    os.setpgid(0, os.getpgid(command))
    os.killpg(group, signal.SIGKILL)
except OSError:
    pass  # nothing left in the group, or the command is gone (its death signal kills the group)

if os.WIFSIGNALED(status):
    signum = os.WTERMSIG(status)
    libc.prctl(PR_SET_DUMPABLE, 0)  # ending as dbt ended writes no core file of this leader's own
    try:
        signal.signal(signum, signal.SIG_DFL)
    except (OSError, ValueError):
        pass  # SIGKILL, or a signal Python leaves alone, at its default anyway
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    os.kill(os.getpid(), signum)
os._exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))
