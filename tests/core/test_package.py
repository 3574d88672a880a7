"""The package entry and loader: how Python sees the modules served by the extension."""
import importlib
import json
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


# The shop's lineage, then an import in a legacy subinterpreter (one CPython lets load any module), then the
# lineage again: the subinterpreter must neither load the package nor change what the main interpreter computes.
LINEAGE_AROUND_A_SUBINTERPRETER = """
import json, sys, _testcapi
from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.lineage.lineage import get_lineage
from zolvane.cli.project import DBTProject

def links():
    root = sys.argv[1]
    proj = DBTProject(dbt_root_path=root, dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8,
                      dbt_profiles_dir=root, manifest_req=True, catalog_req=True)
    return len(get_lineage(proj, ["model.shop.customers"], 1, 0, [])[0]["links"])

before = links()
_testcapi.run_in_subinterp('''
try:
    import zolvane.cli.lineage.lineage
    refusal = None
except ImportError as error:
    refusal = str(error)
with open({path!r}, "w") as out:
    out.write(repr(refusal))
'''.format(path=sys.argv[2]))
print(json.dumps([before, links()]))
"""


def test_a_subinterpreter_cannot_load_the_package(shop_built, tmp_path):
    refusal = tmp_path / "refusal"
    out = subprocess.run([sys.executable, "-c", LINEAGE_AROUND_A_SUBINTERPRETER, str(shop_built), str(refusal)],
                         capture_output=True, text=True, timeout=300)
    before, after = json.loads(out.stdout)
    assert before > 0 and after == before, out.stderr
    assert refusal.read_text() == repr("module zolvane does not support loading in subinterpreters")
