"""The package entry and loader: how Python sees the modules served by the extension."""
import importlib
import subprocess
import sys

import pytest


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


def test_importing_the_package_loads_no_other_module():
    out = run_python(
        "import sys, zolvane, zolvane.cli\n"
        "print(sorted(k for k in sys.modules if k.startswith('zolvane')))"
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['zolvane', 'zolvane.cli']"


@pytest.mark.parametrize("name", ["zolvane.cli.ci.checks", "zolvane.cli.dbt", "zolvane.cloud"])
def test_namespace_packages(name):
    module = importlib.import_module(name)
    assert module.__spec__.origin is None
    assert getattr(module, "__file__", None) is None
    assert list(module.__path__) == []


def test_regular_subpackage_and_submodule_specs():
    import zolvane.cli.utils.iterators as iterators

    assert sys.modules["zolvane.cli.utils.iterators"] is iterators
    assert iterators.__spec__.origin.endswith("/iterators")
    assert iterators.__package__ == "zolvane.cli.utils"
    assert importlib.import_module("zolvane.cli.utils").__path__ == []


def test_unknown_submodule_is_not_served():
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("zolvane.cli.no_such_module")


def test_failing_body_leaves_nothing_behind():
    out = run_python(
        "import sys\n"
        "sys.modules['itertools'] = None\n"
        "try:\n"
        "    import zolvane.cli.utils.iterators\n"
        "except ImportError:\n"
        "    print('failed', 'zolvane.cli.utils.iterators' in sys.modules)\n"
    )
    assert out.stdout.strip() == "failed False", out.stderr


def test_body_runs_once():
    import zolvane.cli.utils.iterators as first

    marker = object()
    first.__dict__["_marker"] = marker
    again = importlib.import_module("zolvane.cli.utils.iterators")
    assert again._marker is marker
    del first.__dict__["_marker"]
