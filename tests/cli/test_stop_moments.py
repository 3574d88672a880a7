"""A stop at the moments that used to go wrong: while an extension module is imported (waited for), while a Python
module is (cut there), while a callback that can only report an exception runs (a library's, the import system's),
while the lineage analysis runs in code that never looks for signals, after the command has printed its result.
Every one ends the command with the stop's status (1 with "Aborted!" for SIGINT, 143 for SIGTERM, 129 for SIGHUP)
and its notice alone, never with a crash, a success, a traceback or a process killed by the signal. (Stops while
dbt works: test_signals.py, test_stop_during_query.py.)"""
import signal

import pytest

from support.reports import wait_for_exit
from support.stopped_children import STOP_BOUND_SECONDS, HeldChild, process_tree, survivors
from .test_signals import STOPPED, options

# Holds the command inside an import that orjson makes while its own module initializes: an interrupt raised
# there makes orjson's initialization fail halfway, which crashes the process.
HOLD_IN_ORJSON_IMPORT = """
import sys


class HeldImport:
    def find_spec(self, name, path=None, target=None):
        if name == "zoneinfo" and "orjson" in sys.modules:
            hold("importing for orjson")
        return None


sys.meta_path.insert(0, HeldImport())
"""

# Holds the command inside a weak reference's callback, which takes any exception, an interrupt included, and
# only prints it ("Exception ignored in ...").
HOLD_IN_WEAKREF_CALLBACK = """
import weakref
from zolvane.cli.project import DBTProject

init = DBTProject.__init__


class Token:
    pass


def held(self, *args, **kwargs):
    token = Token()
    ref = weakref.ref(token, lambda _: hold("in a weakref callback"))
    del token
    return init(self, *args, **kwargs)


DBTProject.__init__ = held
"""

# Holds the command inside the import system's own weak reference callback, once the command imports networkx as it
# runs: the table of what each thread waits for (a module's lock) drops an entry there as it ends.
HOLD_IN_IMPORT_CALLBACK = """
import importlib._bootstrap as bootstrap
import sys

KeyedRef = bootstrap._blocking_on._KeyedRef
remove = KeyedRef.remove


def held(ref):
    KeyedRef.remove = staticmethod(remove)
    hold("in the import system's callback")
    remove(ref)


class HeldImport:
    def find_spec(self, name, path=None, target=None):
        if name == "networkx":
            sys.meta_path.remove(self)
            KeyedRef.remove = staticmethod(held)
        return None


sys.meta_path.insert(0, HeldImport())
"""

# Holds the lineage analysis, on its deep stack, in C code that never lets a Python handler run, as sqlglot's
# compiled code does for minutes on a huge expression.
HOLD_IN_ANALYSIS = """
import itertools
import zolvane.cli.lineage.parse as parse


def analysing(*args, **kwargs):
    report("analysing")
    sum(itertools.repeat(0))


parse.maybe_parse = analysing
"""

# Holds the command in its last moment, once it has printed its result and the interpreter ends.
HOLD_AS_THE_PROCESS_ENDS = """
import atexit

atexit.register(lambda: hold("ending"))
"""

GET = ["get", "dialect"]
STOP_AT = {
    "orjson import": (HOLD_IN_ORJSON_IMPORT, GET),
    "weakref callback": (HOLD_IN_WEAKREF_CALLBACK, GET),
    "import system callback": (HOLD_IN_IMPORT_CALLBACK, GET),
    "deep analysis": (HOLD_IN_ANALYSIS, ["lineage", "model.shop.customers", "--filter", "as_is"]),
    "process end": (HOLD_AS_THE_PROCESS_ENDS, GET),
}

@pytest.mark.parametrize("signum", STOPPED, ids=lambda s: s.name)
@pytest.mark.parametrize("moment", STOP_AT)
def test_a_stop_at_any_moment_ends_the_command_with_its_status(shop_built, tmp_path, started, moment, signum):
    hold_code, command = STOP_AT[moment]
    child = HeldChild(tmp_path, hold_code, [command[0], *options(shop_built), *command[1:]])
    child.wait_for_holds()
    started.extend(process_tree(child.process.pid))

    seconds, status, out, err = child.stop_and_time(signum)

    assert status == STOPPED[signum], err
    assert seconds < STOP_BOUND_SECONDS
    assert err == ("\nAborted!\n" if signum == signal.SIGINT else "")
    if moment != "process end":  # the result was out before the stop
        assert out == ""
    assert survivors(started) == []


# Holds the command in the import of a Python module that the command loads as it runs (networkx, for the project's
# graph), which on a busy machine lasts seconds; the import reports whether it went on after the stop.
HOLD_IN_PYTHON_IMPORT = """
import sys


class HeldImport:
    def find_spec(self, name, path=None, target=None):
        if name == "networkx":
            sys.meta_path.remove(self)
            hold("importing networkx")
            report("the import went on")
        return None


sys.meta_path.insert(0, HeldImport())
"""


# A stop in a Python module's import cuts it there, as it cuts any Python code: only a module of C code that
# initializes is waited for.
def test_a_stop_cuts_a_python_modules_import(shop_built, tmp_path, started):
    child = HeldChild(tmp_path, HOLD_IN_PYTHON_IMPORT, [*GET, *options(shop_built)])
    child.wait_for_holds()
    started.extend(process_tree(child.process.pid))

    child.signal(signal.SIGINT)
    assert wait_for_exit(child.process.pid)
    child.holds.read()
    reports = list(child.holds.lines)

    assert child.wait() == (1, "", "\nAborted!\n")
    assert reports == ["importing networkx"]
    assert survivors(started) == []
