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
    # Waits until a signal arrives, whichever thread it reaches, and has its handler run right here: a handler
    # that raises ends the hold with its exception, one that only takes note lets the hold return.
    arrived, wakeup = os.pipe()
    os.set_blocking(wakeup, False)
    former = signal.set_wakeup_fd(wakeup)
    try:
        report(name)
        os.read(arrived, 1)
        signal.pthread_sigmask(signal.SIG_BLOCK, [])  # runs the pending handler now
    finally:
        signal.set_wakeup_fd(former)
        os.close(arrived)
        os.close(wakeup)


def pause(name):
    # Reports `name` and waits for the test's word (`HeldChild.resume`), whatever signal comes meanwhile: the
    # test signals the child at this point, then lets it go on.
    report(name)
    words = os.open(os.environ["TEST_WORDS"], os.O_RDONLY)
    try:
        os.read(words, 1)
    finally:
        os.close(words)


{hold}

if __name__ == "__main__":
    # A child started in the background inherits SIGINT ignored, and one started under `nohup` SIGHUP: every stop
    # must reach this one, Ctrl-C unless the test starts it as a background job.
    signal.signal(signal.SIGINT, {sigint})
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    from zolvane._program import run  # as the console script does
    run()
"""

# Generous: a dbt run on a machine whose every core is busy.
DEADLINE_SECONDS = 240

# A stop ends the command within 10 seconds, whatever it waits for (but a write of dbt's): the bound, and a margin
# for a machine whose every core is busy.
STOP_BOUND_SECONDS = 10 + 5


class HeldChild:
    """The child and the channel that it, and any process below it (a fake dbt, say), reports its holds to."""

    def __init__(self, tmp_path, hold_code, args, env=None, own_group=False, background=False):
        """`own_group` starts the child as the leader of a process group of its own, which a terminal's Ctrl-C
        reaches whole (`signal_and_wait` with `group`); `background` starts it with SIGINT ignored, as a shell
        starts a background job."""
        tmp_path.mkdir(parents=True, exist_ok=True)
        self.holds = Channel.named(tmp_path / "holds")
        # The test's words to a paused child; held open both ways, so that neither side waits to open it.
        self.words_path = tmp_path / "words"
        os.mkfifo(self.words_path)
        self.words = os.open(self.words_path, os.O_RDWR)
        script = tmp_path / "held_child.py"
        sigint = "signal.SIG_IGN" if background else "signal.default_int_handler"
        script.write_text(SCRIPT.format(hold=textwrap.dedent(hold_code), sigint=sigint))
        self.process = subprocess.Popen([sys.executable, str(script), *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True,
                                        env={**os.environ, **child_env(self.holds),
                                             "TEST_WORDS": str(self.words_path), **(env or {})},
                                        process_group=0 if own_group else None)

    def wait_for_holds(self, count=1):
        """Returns once `count` holds are reported; fails when the child ends first."""
        wait_for_report(self.holds, lambda holds: len(holds) >= count, DEADLINE_SECONDS, self.process)

    def resume(self):
        """Lets a child that paused go on."""
        os.write(self.words, b"\n")

    def signal(self, signum, group=False):
        """Sends the signal to the child, or with `group` to its whole process group, as a terminal does."""
        if group:
            os.killpg(self.process.pid, signum)
        else:
            self.process.send_signal(signum)

    def wait(self, timeout=DEADLINE_SECONDS):
        """(exit status, stdout, stderr) once the child has ended and every process holding its output has closed
        it; fails when that takes longer than `timeout` seconds."""
        out, err = self.process.communicate(timeout=timeout)
        self.holds.close()
        os.close(self.words)
        return self.process.returncode, out, err

    def stop_and_time(self, signum, group=False):
        """Sends the signal as `signal` does; returns the seconds until the child ended, then (exit status, stdout,
        stderr) as `wait` does."""
        self.signal(signum, group)
        sent = time.monotonic()
        assert wait_for_exit(self.process.pid), "the child runs on"
        return (time.monotonic() - sent, *self.wait())

    def signal_and_wait(self, signum, group=False):
        """Sends the signal to the child, or with `group` to its whole process group as a terminal does; returns
        (exit status, stdout, stderr) once the child has ended and every process holding its output has closed it."""
        self.signal(signum, group)
        return self.wait()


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


def wait_for_states(processes, stopped, deadline_seconds=60):
    """The processes of `process_tree` that are not yet stopped (`stopped`) or still stopped (not `stopped`) once
    the deadline passes, or none as soon as all are so. A stop or continue signal takes effect as its target next
    runs, which nothing reports: this looks again every few milliseconds."""
    deadline = time.monotonic() + deadline_seconds
    while True:
        waiting = [p for p in processes if _running(p) and (_stat(p[0])[0] == "T") != stopped]
        if not waiting or time.monotonic() > deadline:
            return waiting
        time.sleep(0.005)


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
