import os

import pytest

from zolvane.cli.lib.errors import ZolvaneErrorType
from zolvane.cli.project import DBTProject

CUSTOMERS = "model.shop.customers"


def compiled_file(root, *parts):
    return root.joinpath("target", "compiled", "shop", *parts)


@pytest.fixture
def no_dbt(monkeypatch):
    """Fails the test if dbt is asked to compile or generate run SQL."""

    def refuse(self, *args, **kwargs):
        raise AssertionError("dbt must not run")

    monkeypatch.setattr(DBTProject, "run_dbt_command", refuse)
    monkeypatch.setattr(DBTProject, "generate_run_sql_files", refuse)


def messages(errors):
    assert all(e.type is ZolvaneErrorType.FILE_NOT_FOUND and e.context is None for e in errors)
    return [e.msg for e in errors]


def test_compiled_and_run_sql_of_a_built_project(shop_built, open_project, no_dbt):
    project = open_project(shop_built)
    errors = []
    path = project.get_compiled_sql_path(CUSTOMERS, errors=errors)
    assert path == str(compiled_file(shop_built, "models", "marts", "customers.sql"))
    assert "customer_orders" in project.get_compiled_sql(CUSTOMERS, errors=errors)
    run_sql = project.get_compiled_sql(CUSTOMERS, errors=errors, get_run_sql=True)
    assert "create" in run_sql.lower() and "customer_orders" in run_sql
    assert project.get_compiled_sql_path(CUSTOMERS, get_run_sql=True).startswith(project.run_sql_path)
    assert errors == []


def test_unknown_and_disabled_nodes(shop_built, open_project, no_dbt):
    project = open_project(shop_built, manifest_req=True)
    project.manifest["disabled"] = {
        "model.other.switched_off": [{"original_file_path": "models/off.sql"}],
        "model.shop.gone": [],
    }
    errors = []
    assert project.get_compiled_sql_path("model.other.switched_off", errors=errors) == os.path.join(
        project.compiled_sql_path, "other", "models/off.sql")
    assert project.get_compiled_sql("model.shop.gone", errors=errors) is None
    assert project.get_compiled_sql("model.shop.nothing", errors=errors) is None
    assert messages(errors) == ["Node not found: gone", "Node not found: nothing"]
    assert errors[0].node_id == "model.shop.gone" and errors[0].dialect == project.dialect


def test_missing_compiled_sql_is_compiled_on_demand(shop_copy, open_project):
    target = compiled_file(shop_copy, "models", "marts", "customers.sql")
    target.unlink()
    project = open_project(shop_copy)
    errors = []
    assert "customer_orders" in project.get_compiled_sql(CUSTOMERS, errors=errors)
    assert errors == [] and target.exists()


def artifacts(root):
    return {name: (root / "target" / name).read_bytes() for name in ("manifest.json", "run_results.json")}


@pytest.mark.parametrize("model_sql, ahead, parsed, compiles, expected", [
    # Edited after the last compile: compiled again, the lookup returns the new SQL.
    ("select id as order_key from {{ ref('raw_orders') }}", 0, False, True, "id as order_key"),
    # Its file's time a day ahead (a clock ahead, an unpacked archive): what the compile writes is current all the
    # same.
    ("select id as order_key from {{ ref('raw_orders') }}", 86_400, False, True, "id as order_key"),
    # Edited and parsed: the manifest records the new file, but compiled nothing from it.
    ("select id as order_key from {{ ref('raw_orders') }}", 0, True, True, "id as order_key"),
    # Edited into a model that does not compile (a macro it lacks; a var it was not built with): the SQL on disk, with
    # a record that it may be outdated and dbt's reason.
    ("select {{ no_such_macro() }}", 0, False, False, "'no_such_macro' is undefined"),
    ("select id from {{ ref('raw_orders') }} where id > {{ var('min_id') }}", 0, False, False,
     "Required var 'min_id' not found"),
])
def test_compiled_sql_older_than_its_model_is_compiled_again(shop_copy, open_project, model_sql, ahead, parsed,
                                                             compiles, expected):
    model = shop_copy / "models" / "staging" / "stg_orders.sql"
    compiled = compiled_file(shop_copy, "models", "staging", "stg_orders.sql")
    before = compiled.read_text()
    model.write_text(model_sql)
    if ahead:
        later = model.stat().st_mtime + ahead
        os.utime(model, (later, later))
    project = open_project(shop_copy)
    if parsed:
        assert project.dbt_parse()[2]
    kept = artifacts(shop_copy)
    errors = []
    sql = project.get_compiled_sql("model.shop.stg_orders", errors=errors)
    if compiles:
        assert expected in sql and errors == []
    else:
        [record] = errors
        assert sql == before and record.type is ZolvaneErrorType.MISCELLANEOUS_ERROR and record.context is None
        assert record.msg.startswith("Compiled SQL of stg_orders may be outdated") and expected in record.msg
    # The compile of one model leaves the artifacts as they were: the manifest keeps every node's compiled code.
    assert artifacts(shop_copy) == kept
    # Without leave to run dbt the file is read as it is.
    stale = compiled.read_text()
    model.touch()
    assert project.get_compiled_sql("model.shop.stg_orders", run_if_necessary=False) == stale


def test_an_unchanged_model_is_not_compiled_again_whatever_its_time(shop_copy, open_project, no_dbt):
    # A copy, a checkout or a touch leaves the model file newer than its compiled SQL; the manifest records the file's
    # content as it is and the SQL compiled from it (an incremental model's, from its table, stays as it was).
    model = shop_copy / "models" / "staging" / "stg_orders.sql"
    compiled = compiled_file(shop_copy, "models", "staging", "stg_orders.sql")
    later = compiled.stat().st_mtime + 86_400
    os.utime(model, (later, later))
    errors = []
    assert open_project(shop_copy).get_compiled_sql("model.shop.stg_orders", errors=errors) == compiled.read_text()
    assert errors == []


@pytest.mark.parametrize("defer", [False, True])
def test_no_compile_without_run_if_necessary(shop_copy, open_project, no_dbt, defer):
    target = compiled_file(shop_copy, "models", "marts", "customers.sql")
    if not defer:
        target.unlink()  # with defer the existing file does not count
    project = open_project(shop_copy)
    errors = []
    assert project.get_compiled_sql(CUSTOMERS, errors=errors, defer=defer, run_if_necessary=False) is None
    assert messages(errors) == ["Compiled SQL not found for customers"]


def test_defer_compiles_again_even_when_the_file_exists(shop_built, shop_copy, open_project):
    target = compiled_file(shop_copy, "models", "marts", "customers.sql")
    target.write_text("stale")
    project = open_project(shop_copy, deferral_target_path=str(shop_built / "target"), manifest_req=True)
    del project.manifest["nodes"]["model.shop.latest_orders"]
    sql = project.get_compiled_sql(CUSTOMERS, defer=True)
    assert "customer_orders" in sql and target.read_text() == sql
    # reloaded from the file that the compile wrote
    assert "model.shop.latest_orders" in project.manifest["nodes"]


@pytest.mark.parametrize("generated", [True, False])
def test_missing_run_sql_is_generated(shop_copy, open_project, monkeypatch, generated):
    run_file = shop_copy / "target" / "run" / "shop" / "models" / "marts" / "customers.sql"
    run_file.unlink()

    def generate_run_sql_files(self, *args, **kwargs):  # stands in for one dbt run per node
        if generated:
            run_file.write_text("create table customers as (select 1)")
        return "{}", "", generated

    monkeypatch.setattr(DBTProject, "generate_run_sql_files", generate_run_sql_files)
    project = open_project(shop_copy)
    errors = []
    sql = project.get_compiled_sql(CUSTOMERS, errors=errors, get_run_sql=True, run_if_necessary=False)
    if generated:
        assert (sql, errors) == ("create table customers as (select 1)", [])
    else:
        assert sql is None and messages(errors) == ["Run SQL not found for customers"]


def test_empty_file_and_unreadable_file(shop_copy, open_project, no_dbt):
    target = compiled_file(shop_copy, "models", "marts", "customers.sql")
    target.write_text("")
    project = open_project(shop_copy)
    errors = []
    assert project.get_compiled_sql(CUSTOMERS, errors=errors) == ""
    target.unlink()
    target.mkdir()  # exists, yet cannot be read: not a missing file, so the error passes
    with pytest.raises(IsADirectoryError):
        project.get_compiled_sql(CUSTOMERS, errors=errors)
    assert errors == []


def test_without_a_list_a_missing_node_is_just_none(shop_built, open_project, no_dbt):
    assert open_project(shop_built).get_compiled_sql("model.shop.nothing") is None


@pytest.mark.parametrize("node_id, file_path", [
    (CUSTOMERS, "{outside}"),
    (CUSTOMERS, "models/../../../../../outside.sql"),
    # the package part of the id is a path step too
    ("model./.customers", "{outside_relative}"),
])
def test_a_sql_path_outside_the_project_is_refused(shop_copy, open_project, no_dbt, tmp_path, node_id, file_path):
    outside = tmp_path / "outside.sql"
    outside.write_text("select 1")
    file_path = file_path.format(outside=outside, outside_relative=str(outside).lstrip("/"))
    project = open_project(shop_copy, manifest_req=True)
    project.manifest["nodes"][node_id] = {"original_file_path": file_path}
    for get_run_sql in (False, True):
        errors = []
        # deferral would have dbt write the file first: neither is done
        assert project.get_compiled_sql(node_id, errors=errors, get_run_sql=get_run_sql, defer=True) is None
        assert messages(errors) == [f"File path of customers leads outside the project: {file_path}"]
    assert outside.read_text() == "select 1"
