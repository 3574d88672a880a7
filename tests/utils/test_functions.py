import io
import sys

import pytest

from zolvane.cli.utils.functions import capture_output, suppress_stdout


@pytest.fixture
def swap_stdout(monkeypatch):
    # pytest installs its own capture when the test body starts, so the swap happens from inside the test.
    def swap():
        stream = io.StringIO()
        monkeypatch.setattr(sys, "stdout", stream)
        return stream

    return swap


def test_suppress_stdout_silences_and_restores(swap_stdout):
    stdout = swap_stdout()
    with suppress_stdout() as given:
        assert given is None
        handle = sys.stdout
        print("hidden")
        with suppress_stdout():
            print("hidden too")
        assert sys.stdout is handle  # the outer guard still silences
        print("still hidden")
    assert handle.closed
    assert sys.stdout is stdout
    print("shown")
    assert stdout.getvalue() == "shown\n"


def test_suppress_stdout_lets_errors_through(swap_stdout):
    stdout = swap_stdout()
    error = LookupError("x")
    with pytest.raises(LookupError) as caught:
        with suppress_stdout():
            raise error
    assert caught.value is error
    assert sys.stdout is stdout and not stdout.closed


def test_suppress_stdout_closes_stream_installed_inside(swap_stdout):
    stdout = swap_stdout()
    inner = io.StringIO()
    with suppress_stdout():
        sys.stdout = inner
    assert inner.closed and sys.stdout is stdout


class Indexed:
    """Iterable through __getitem__ alone, as sequences were before __iter__."""

    def __getitem__(self, index):
        if index < 2:
            return index * 10
        raise IndexError(index)


class Unindexed(Indexed):
    __iter__ = None  # iteration refused, although __getitem__ is there


UNINDEXED = Unindexed()


@pytest.mark.parametrize(
    "returned, expected",
    [
        ((1, 2), ("word\n", 1, 2)),
        (Indexed(), ("word\n", 0, 10)),
        (UNINDEXED, ("word\n", UNINDEXED)),
        (5, ("word\n", 5)),
        (None, ("word\n", None)),
        ("ab", ("word\n", "a", "b")),
        ([], ("word\n",)),
        ({"k": 1}, ("word\n", "k")),
    ],
)
def test_capture_output(swap_stdout, returned, expected):
    stdout = swap_stdout()
    def func(text, *, end):
        print(text, end=end)
        return returned

    assert capture_output(func)("word", end="\n") == expected
    assert sys.stdout is stdout and stdout.getvalue() == ""


def test_capture_output_failure_restores_stream(swap_stdout):
    stdout = swap_stdout()
    def fail():
        print("lost")
        raise ValueError("bad")

    with pytest.raises(ValueError, match="bad"):
        capture_output(fail)()
    assert sys.stdout is stdout and stdout.getvalue() == ""


def test_capture_inside_suppress_keeps_suppressing(swap_stdout):
    stdout = swap_stdout()
    # Restoring anything but the stream that was current would end the suppression early and let the guard
    # close the wrong stream.
    with suppress_stdout():
        handle = sys.stdout
        assert capture_output(lambda: print("x"))() == ("x\n", None)
        assert sys.stdout is handle
    assert sys.stdout is stdout and not sys.__stdout__.closed
