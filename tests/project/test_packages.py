import inspect
import json
import os
import subprocess
import sys
import types

import pytest

from zolvane.cli.utils.packages import (
    PREVENT_SKIPPING_ON_ERROR,
    fix_imports,
    prevent_skipping_on_error_from,
    prevent_skpping_on_error_to,
    reverse_fix_imports,
)


@pytest.fixture
def modules(tmp_path, monkeypatch):
    """Writes importable modules into a temporary directory on sys.path; returns their files."""
    monkeypatch.syspath_prepend(str(tmp_path))
    created = []

    def make(name, text):
        path = tmp_path / f"{name}.py"
        path.write_text(text)
        created.append(name)
        return path

    yield make
    for name in created:
        sys.modules.pop(name, None)


def test_rewrite_and_restore(modules):
    first = modules("zv_patch_first", "A = 'alpha'\nB = 'beta'\n")
    second = modules("zv_patch_second", "C = 'gamma'\n")
    helper = fix_imports({
        # The second pair applies to what the first left.
        "zv_patch_first": [("alpha", "delta"), ("delta", "epsilon")],
        "zv_patch_second": [],
    })
    assert first.read_text() == "A = 'epsilon'\nB = 'beta'\n"
    assert second.read_text() == "C = 'gamma'\n"
    assert helper == {
        "zv_patch_first": (str(first), "A = 'alpha'\nB = 'beta'\n"),
        "zv_patch_second": (str(second), "C = 'gamma'\n"),
    }
    second.unlink()  # gone at restore time: passed over, not recreated
    reverse_fix_imports(helper)
    assert first.read_text() == "A = 'alpha'\nB = 'beta'\n"
    assert not second.exists()


@pytest.mark.parametrize("pairs", [[("not there", "x")], [("gamma", "delta"), ("gamma", "again")]])
def test_a_text_to_replace_that_is_missing_fails_before_any_file_is_touched(modules, pairs):
    first = modules("zv_patch_first_ok", "A = 'alpha'\n")
    second = modules("zv_patch_second_stale", "C = 'gamma'\n")
    with pytest.raises(ValueError, match=r"^Text to replace not found in zv_patch_second_stale: '(not there|gamma)'$"):
        fix_imports({"zv_patch_first_ok": [("alpha", "delta")], "zv_patch_second_stale": pairs})
    assert (first.read_text(), second.read_text()) == ("A = 'alpha'\n", "C = 'gamma'\n")


def test_module_without_origin_is_passed_over(modules):
    path = modules("zv_patch_no_origin", "X = 1\n")
    import zv_patch_no_origin

    zv_patch_no_origin.__spec__ = None
    assert fix_imports({"zv_patch_no_origin": [("1", "2")]}) == {}
    assert path.read_text() == "X = 1\n"


@pytest.mark.parametrize("second", ["sourceless", "unwritable"])
def test_failure_midway_puts_rewritten_files_back(modules, monkeypatch, tmp_path, second):
    first = modules("zv_patch_ok", "A = 1\n")
    if second == "sourceless":
        monkeypatch.setitem(sys.modules, "zv_patch_other", types.ModuleType("zv_patch_other"))
        error = TypeError
    else:
        modules("zv_patch_other", "B = 1\n")
        import zv_patch_other

        (tmp_path / "a_folder").mkdir()
        monkeypatch.setattr(zv_patch_other.__spec__, "origin", str(tmp_path / "a_folder"))
        error = IsADirectoryError
    with pytest.raises(error):
        fix_imports({"zv_patch_ok": [("1", "2")], "zv_patch_other": []})
    assert first.read_text() == "A = 1\n"


def test_import_failure_touches_nothing(modules):
    first = modules("zv_patch_untouched", "A = 1\n")
    with pytest.raises(ModuleNotFoundError):
        fix_imports({"zv_patch_untouched": [("1", "2")], "zv_patch_missing_module": []})
    assert first.read_text() == "A = 1\n"


RUN_WITH_PATCHED_RUNNABLE = """\
import importlib.util, sys
spec = importlib.util.spec_from_file_location("dbt.task.runnable", sys.argv[1])
module = importlib.util.module_from_spec(spec)
sys.modules["dbt.task.runnable"] = module
spec.loader.exec_module(module)
from dbt.cli.main import dbtRunner
dbtRunner().invoke(["--no-use-colors", "run", "-s", "stg_orders+"])
"""


def test_prevent_skipping_patch_makes_the_installed_dbt_run_the_children_of_a_failed_model(shop_db, tmp_path,
                                                                                          monkeypatch):
    import dbt.task.runnable

    [(name, pairs)] = PREVENT_SKIPPING_ON_ERROR.items()
    assert name == "dbt.task.runnable" and pairs == [(prevent_skipping_on_error_from, prevent_skpping_on_error_to)]
    # The installed source is read as it is, but the patched text goes to a copy: the installation is left alone.
    copy = tmp_path / "runnable.py"
    monkeypatch.setattr(dbt.task.runnable.__spec__, "origin", str(copy))
    assert fix_imports(PREVENT_SKIPPING_ON_ERROR) == {name: (str(copy), inspect.getsource(dbt.task.runnable))}
    assert "        # if runner.node.unique_id in self._skipped_children:\n" in copy.read_text()

    # stg_orders fails; its children still run, on the view that the last good build left.
    (shop_db / "models" / "staging" / "stg_orders.sql").write_text("select * from no_such_table\n")
    subprocess.run([sys.executable, "-c", RUN_WITH_PATCHED_RUNNABLE, str(copy)], cwd=shop_db, check=True,
                   capture_output=True, env={**os.environ, "DBT_PROFILES_DIR": str(shop_db)})
    results = json.loads((shop_db / "target" / "run_results.json").read_text())["results"]
    status = {r["unique_id"].split(".")[-1]: r["status"] for r in results}
    assert status.pop("stg_orders") == "error"
    assert set(status) >= {"int_order_payments", "customers", "latest_orders"}
    assert set(status.values()) == {"success"}
