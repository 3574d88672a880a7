import os

import pytest


@pytest.fixture
def spy_runs(monkeypatch):
    """Records the command lists handed to run_dbt_command while still running dbt."""
    from zolvane.cli.project import DBTProject

    calls = []
    real = DBTProject.run_dbt_command

    def recording(self, command, *args, **kwargs):
        calls.append((list(command), kwargs))
        return real(self, command, *args, **kwargs)

    monkeypatch.setattr(DBTProject, "run_dbt_command", recording)
    return calls


def test_parse_keeps_manifest_object_of_the_last_good_parse(shop_fresh, open_project):
    project = open_project(shop_fresh)
    out, err, ok = project.dbt_parse()
    assert ok, out + err
    assert os.path.exists(project.manifest_path)
    first = project.manifest_obj
    assert "model.shop.customers" in first.nodes

    broken = shop_fresh / "models" / "marts" / "broken.sql"
    broken.write_text("select {{ ref('no_such_model') }}\n")
    out, err, ok = project.dbt_parse()
    assert not ok and "no_such_model" in out
    assert project.manifest_obj is first


def test_failed_first_parse_stores_no_manifest_object(shop_fresh, open_project):
    (shop_fresh / "models" / "broken.sql").write_text("select {{ ref('no_such_model') }}\n")
    project = open_project(shop_fresh)
    assert project.dbt_parse()[2] is False
    assert not hasattr(project, "manifest_obj")


def test_compile_selection_by_depth(shop_built, shop_copy, open_project, spy_runs):
    project = open_project(shop_copy)
    project.mount_manifest()
    ids = ["model.shop.int_order_payments", "model.shop.latest_orders"]
    out, err, ok = project.dbt_compile(ids, predecessor_depth=1, successor_depth=0)
    assert ok, out + err
    (command, kwargs), = spy_runs
    assert command[:3] == ["compile", "-f", "-s"]
    assert sorted(command[3:]) == ["int_order_payments", "latest_orders", "stg_orders", "stg_payments"]
    assert kwargs == {"write_json": True, "dbt_cache": False, "defer": False}

    # One id alone is selected as it is, whatever the depths.
    project.dbt_compile(["model.shop.customers"], predecessor_depth=2, prevent_recursion=False)
    assert spy_runs[1][0] == ["compile", "-s", "customers"]
    project.dbt_compile([])
    assert spy_runs[2][0] == ["compile", "-f"]


def test_compile_with_deferral(shop_built, shop_copy, open_project):
    project = open_project(shop_copy, deferral_target_path=str(shop_built / "target"))
    compiled = shop_copy / "target" / "compiled" / "shop" / "models" / "marts" / "customers.sql"
    compiled.unlink()
    out, err, ok = project.dbt_compile(["model.shop.customers"], defer=True)
    assert ok, out + err
    assert "customer_orders" in compiled.read_text()

    project.deferral_target_path = None
    with pytest.raises(Exception, match="^No deferral target path specified$"):
        project.dbt_compile(["model.shop.customers"], defer=True)


def test_compile_reloads_manifest_even_when_it_fails(shop_copy, open_project):
    project = open_project(shop_copy, manifest_req=True)
    project.manifest = {"stale": True}
    (shop_copy / "models" / "marts" / "broken.sql").write_text("select * from {{ ref('no_such_model') }}\n")
    out, err, ok = project.dbt_compile(["model.shop.customers"], update_manifest=True)
    assert not ok
    assert "nodes" in project.manifest


def test_parse_reuses_manifest_object_in_later_runs(shop_copy, open_project):
    project = open_project(shop_copy)
    project.dbt_parse()
    out, err, ok = project.run_dbt_command(["ls", "-s", "customers"], use_manifest_obj=True)
    assert ok and "shop.marts.customers" in out
