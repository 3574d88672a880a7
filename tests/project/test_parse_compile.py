import json
import os

import pytest


def compiled_models(root):
    """The models of the last dbt run, as its run_results.json names them."""
    results = json.loads((root / "target" / "run_results.json").read_text())["results"]
    return sorted(r["unique_id"].split(".")[-1] for r in results if r["unique_id"].startswith("model."))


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


def test_compile_selection_by_depth(shop_copy, open_project):
    project = open_project(shop_copy)
    project.mount_manifest()
    ids = ["model.shop.int_order_payments", "model.shop.latest_orders"]
    out, err, ok = project.dbt_compile(ids, predecessor_depth=1, successor_depth=0)
    assert ok, out + err
    assert compiled_models(shop_copy) == ["int_order_payments", "latest_orders", "stg_orders", "stg_payments"]

    # One id alone is selected as it is, whatever the depths; no ids select the whole project.
    project.dbt_compile(["model.shop.customers"], predecessor_depth=2, prevent_recursion=False)
    assert compiled_models(shop_copy) == ["customers"]
    project.dbt_compile([])
    assert len(compiled_models(shop_copy)) == 8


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


def test_later_runs_reuse_the_manifest_object_of_the_last_parse(shop_copy, open_project):
    project = open_project(shop_copy)
    assert project.dbt_parse()[2]
    # A model added after the parse: a run on the held manifest does not know it, a run that parses again does.
    (shop_copy / "models" / "marts" / "added_later.sql").write_text("select 1 as id\n")
    words = ["ls", "-s", "added_later", "--output", "name"]
    out, err, ok = project.run_dbt_command(words, use_manifest_obj=True)
    assert ok and "does not match any enabled nodes" in out, out + err
    out, err, ok = project.run_dbt_command(words)
    assert ok and "does not match" not in out and "added_later" in out, out + err
