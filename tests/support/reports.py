"""Waiting for what another process reports, without polling: the process writes a line to a pipe or socket, and
the waiting side blocks on reading it, up to a deadline that only fails a test. A process's end is waited for on a
pidfd. Standard library only: children of the tests import it too (`child_env` puts it on their path)."""
import os
import pathlib
import selectors
import time

# Where `report` writes when it is given no path: the channel a test passed on to its children.
REPORTS_ENV = "TEST_REPORTS"

# Generous: a dbt run on a machine whose every core is busy.
DEADLINE_SECONDS = 120

TESTS_FOLDER = pathlib.Path(__file__).resolve().parents[1]


class Channel:
    """The lines that arrive on the readable descriptor `fd`, in order of arrival."""

    def __init__(self, fd, path=None, writer=None):
        os.set_blocking(fd, False)
        self.fd, self.path, self._writer = fd, path, writer
        self.lines = []
        self._partial = b""

    @classmethod
    def named(cls, path):
        """A channel on a new named pipe at `path`, which any process may `report` to by that path."""
        os.mkfifo(path)
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        # The pipe is held open for writing too, so that it never reads as ended between two writers.
        return cls(fd, str(path), os.open(path, os.O_WRONLY))

    def read(self):
        """Takes in what has arrived; False once the writing side is gone for good."""
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return True
        *complete, self._partial = (self._partial + data).split(b"\n")
        self.lines.extend(line.decode() for line in complete)
        return bool(data)

    def close(self):
        os.close(self.fd)
        if self._writer is not None:
            os.close(self._writer)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def send(fd, line):
    """Writes `line` whole: a line shorter than the pipe's atomic size never mixes with another writer's."""
    os.write(fd, (line + "\n").encode())


def report(line, path=None):
    """Reports `line` to the named channel at `path`, or to the one the test passed on in the environment."""
    fd = os.open(path or os.environ[REPORTS_ENV], os.O_WRONLY | os.O_NONBLOCK)
    try:
        send(fd, line)
    finally:
        os.close(fd)


def importable_env():
    """Environment settings under which a child process, and every process below it, imports this module."""
    return {"PYTHONPATH": os.pathsep.join(filter(None, [str(TESTS_FOLDER), os.environ.get("PYTHONPATH")]))}


def child_env(channel):
    """Environment settings for a child process that reports to the named `channel` with `report`, as may every
    process below it."""
    return {REPORTS_ENV: channel.path, **importable_env()}


def wait_for_report(channel, expected, timeout=DEADLINE_SECONDS, process=None):
    """Blocks until `expected` (a line, or a test of all lines so far) has arrived on `channel`; returns the lines.
    Raises TimeoutError once `timeout` seconds pass, EOFError when the writing side goes first, and
    AssertionError, with the child's error output, when the child `process` (a Popen) ends first."""
    met = expected if callable(expected) else (lambda lines: expected in lines)
    deadline = time.monotonic() + timeout
    ended = os.pidfd_open(process.pid) if process else None
    try:
        with selectors.DefaultSelector() as selector:
            selector.register(channel.fd, selectors.EVENT_READ, "channel")
            if process:
                selector.register(ended, selectors.EVENT_READ, "process")
            while not met(channel.lines):
                ready = {key.data for key, _ in selector.select(max(0.0, deadline - time.monotonic()))}
                if "channel" in ready:
                    if not channel.read():
                        raise EOFError(f"the channel closed before {expected!r} arrived: {channel.lines}")
                elif "process" in ready:
                    err = process.communicate(timeout=timeout)[1]
                    err = err.decode(errors="replace") if isinstance(err, bytes) else err
                    raise AssertionError(f"the child ended (status {process.returncode}) before it reported "
                                         f"{expected!r}:\n{err}")
                elif not ready:
                    raise TimeoutError(f"{expected!r} did not arrive in {timeout} seconds: {channel.lines}")
    finally:
        if process:
            os.close(ended)
    return channel.lines


def wait_for_exit(pid, timeout=DEADLINE_SECONDS):
    """Blocks until the process `pid`, a child of this one or not, has ended (a zombie has); False when it still
    runs once `timeout` seconds pass."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        with selectors.DefaultSelector() as selector:
            selector.register(fd, selectors.EVENT_READ)
            return bool(selector.select(timeout))
    finally:
        os.close(fd)
