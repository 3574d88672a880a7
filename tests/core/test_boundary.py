"""Where C++ meets the interpreter: threads ending at exit, garbage cycles through C++ bodies, the import finder."""
import gc
import importlib
import subprocess
import sys
import textwrap
import weakref

import pytest

import zolvane
from zolvane.cli.project import DBTProject
from zolvane.cli.utils.files_and_directories import preserve_directory_state, preserve_file_state
from zolvane.cli.utils.functions import capture_output
from zolvane.cli.utils.venvs import create_venv_and_run


def run_python(code, timeout=120):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


# A daemon thread is inside a C++ body, which is inside Python code, when the interpreter exits: the thread is
# ended where it stands, as a pure Python thread would be, and the process exits normally.
@pytest.mark.parametrize("call", [
    "capture_output(spin)()",                                       # a try/finally restore on the way out
    "preserve_file_state(path)(spin)()",                            # a decorator made by a decorator factory
    "DBTProject.patch_profile_temporarily({})(spin)(Project())",    # the project's decorator factories
])
def test_daemon_thread_in_a_body_at_exit(call, tmp_path):
    out = run_python(f"""
        import sys, threading
        from zolvane.cli.project import DBTProject
        from zolvane.cli.utils.files_and_directories import preserve_file_state
        from zolvane.cli.utils.functions import capture_output

        path = {str(tmp_path / "state.txt")!r}
        started = threading.Event()

        class Project:
            dialect = None

        def spin(*args, **kwargs):
            started.set()
            while True:
                sum(range(100))

        def work():
            {call}

        threading.Thread(target=work, daemon=True).start()
        started.wait()
        print("main done", file=sys.stderr)
    """)
    assert (out.returncode, out.stderr.strip()) == (0, "main done")


def cycle_through(decorate):
    """A function whose wrapper is reachable from the function itself (through its closure)."""
    def func():
        return wrapper

    wrapper = decorate(func)
    return weakref.ref(func), weakref.ref(wrapper)


class Text(str):
    """A text that can refer back to what was made from it."""


def decorator_keeping_its_argument(factory):
    argument = Text("ci_schema")
    decorator = factory(argument)
    argument.decorator = decorator
    return decorator


DECORATORS = {
    "capture_output": lambda: capture_output,
    "create_venv_and_run": lambda: create_venv_and_run,
    "preserve_directory_state": lambda: preserve_directory_state("some_dir"),
    "preserve_file_state": lambda: preserve_file_state("some_file"),
    "patch_profile_temporarily": lambda: DBTProject.patch_profile_temporarily({}),
    "patch_module_temporarily": lambda: DBTProject.patch_module_temporarily({}),
    "set_schema_temporarily": lambda: DBTProject.set_schema_temporarily("ci_schema"),
}


@pytest.mark.parametrize("make", DECORATORS.values(), ids=DECORATORS.keys())
def test_wrapper_cycles_are_collected(make):
    refs = [cycle_through(make()) for _ in range(20)]
    gc.collect()
    assert [r for pair in refs for r in pair if r() is not None] == []


@pytest.mark.parametrize("factory", [preserve_directory_state, preserve_file_state,
                                     DBTProject.patch_profile_temporarily, DBTProject.set_schema_temporarily],
                         ids=lambda f: f.__name__)
def test_decorators_referred_to_by_their_argument_are_collected(factory):
    refs = [weakref.ref(decorator_keeping_its_argument(factory)) for _ in range(20)]
    gc.collect()
    assert [r for r in refs if r() is not None] == []


def test_wrapper_keeps_its_function():
    def func():
        print("out")
        return 1

    wrapper = capture_output(func)
    del func
    gc.collect()
    assert wrapper() == ("out\n", 1)


@pytest.mark.parametrize("name", ["\udcff", "zolvane.\ud800", "zolvane.cli.\udcffx"])
def test_names_without_utf8_form_are_not_found(name):
    finder = next(f for f in sys.meta_path if type(f).__name__ == "ZolvaneFinder")
    assert finder.find_spec(name) is None
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module(name)
    # Imports after it still work.
    assert importlib.import_module("zolvane.cli.utils.functions").capture_output is capture_output


def test_finder_answers_none_for_what_it_does_not_serve():
    finder = next(f for f in sys.meta_path if type(f).__name__ == "ZolvaneFinder")
    for name in ["json", "zolvane.cli.no_such", 3, b"zolvane.cli", "zolvane\0.cli"]:
        assert finder.find_spec(name) is None, name
    assert zolvane.__name__ == "zolvane"
