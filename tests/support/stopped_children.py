"""Runs the command line as a child process that stops at a chosen point until a signal arrives, so a test can
signal it at that point: the child reports the point over a channel, and the test blocks on reading it, never
waits for a time. Also finds every process a child started, to check that none outlives it."""
import os
import signal
import subprocess
import sys
import textwrap
import time

from support.reports import Channel, child_env, wait_for_exit, wait_for_report

# The child's script. `HOLD` is the test's code: it patches what the child runs so that, at the chosen point,
# `hold(name)` reports `name` and waits for a signal. Spawned worker processes import this script too (as
# __mp_main__), so a patch at the top level reaches them; the application runs only in the child itself.
SCRIPT = """\
import os, signal

from support.reports import report


def hold(name):
    report(name)
    while True:
        signal.pause()


{hold}

if __name__ == "__main__":
    # A child started in the background inherits SIGINT ignored: Ctrl-C must reach this one.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from zolvane.cli.main import app
    app()
"""

# Generous: a dbt run on a machine whose every core is busy.
DEADLINE_SECONDS = 240


class HeldChild:
    """The child and the channel that it, and any process below it (a fake dbt, say), reports its holds to."""

    def __init__(self, tmp_path, hold_code, args, env=None):
        self.holds = Channel.named(tmp_path / "holds")
        script = tmp_path / "held_child.py"
        script.write_text(SCRIPT.format(hold=textwrap.dedent(hold_code)))
        self.process = subprocess.Popen([sys.executable, str(script), *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True,
                                        env={**os.environ, **child_env(self.holds), **(env or {})})

    def wait_for_holds(self, count=1):
        """Returns once `count` holds are reported; fails when the child ends first."""
        wait_for_report(self.holds, lambda holds: len(holds) >= count, DEADLINE_SECONDS, self.process)

    def signal_and_wait(self, signum):
        """Sends the signal; returns (exit status, stdout, stderr) once the child has ended."""
        self.process.send_signal(signum)
        out, err = self.process.communicate(timeout=DEADLINE_SECONDS)
        self.holds.close()
        return self.process.returncode, out, err


def process_tree(pid):
    """The process `pid` and every living process below it, each as (pid, start time), so that a reused pid is
    not mistaken for it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = _stat(int(entry))
            if stat:
                children.setdefault(stat[1], []).append((int(entry), stat[2]))
    own = _stat(pid)
    found, todo = ([(pid, own[2])] if own else []), [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child[0])
    return found


def survivors(processes, deadline_seconds=60):
    """The processes of `process_tree` still running once the deadline passes, or none as soon as all have
    ended: an orphan needs a moment to notice that its parent is gone."""
    deadline = time.monotonic() + deadline_seconds
    for process in processes:
        if _running(process):
            wait_for_exit(process[0], max(0.0, deadline - time.monotonic()))
    return [p for p in processes if _running(p)]


def kill(processes):
    for pid, _ in [p for p in processes if _running(p)]:
        os.kill(pid, signal.SIGKILL)


def _stat(pid):
    """(state, parent pid, start time) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return fields[0], int(fields[1]), int(fields[19])


def _running(process):
    stat = _stat(process[0])
    return stat is not None and stat[0] != "Z" and stat[2] == process[1]
