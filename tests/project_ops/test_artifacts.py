import json
import os

import pytest

from ops_support import CUSTOMERS, STG_ORDERS, counting, project


def test_manifest_is_generated_once_then_kept(shop_fresh):
    proj = project(shop_fresh)
    parses = counting(proj, "dbt_parse")
    assert "manifest" not in vars(proj) and not os.path.exists(proj.manifest_path)
    proj.mount_manifest()
    assert len(parses) == 1 and {STG_ORDERS, CUSTOMERS} <= set(proj.manifest["nodes"])
    held = proj.manifest
    with open(proj.manifest_path, "w") as f:
        f.write('{"nodes": {}}')
    proj.mount_manifest()
    assert proj.manifest is held and len(parses) == 1
    proj.mount_manifest(force_read=True)  # reloads the file, no dbt run
    assert proj.manifest == {"nodes": {}} and len(parses) == 1
    proj.mount_manifest(force_run=True)
    assert len(parses) == 2 and STG_ORDERS in proj.manifest["nodes"]
    # Positionally (read, force_read): the file exists, so no run, and the held manifest is dropped.
    proj.mount_manifest(False, True)
    assert "manifest" not in vars(proj) and len(parses) == 2
    proj.mount_manifest(read=False)
    assert "manifest" not in vars(proj) and len(parses) == 2


def test_catalog_mount_and_save(shop_copy):
    proj = project(shop_copy)
    with open(proj.catalog_path) as f:
        built = f.read()
    runs = []

    def docs_generate():  # stands in for dbt, which writes the file
        runs.append(1)
        with open(proj.catalog_path, "w") as f:
            f.write(built)
        return "", "", True

    proj.dbt_docs_generate = docs_generate
    proj.mount_catalog()  # catalog.json is there: no dbt run
    assert runs == [] and CUSTOMERS in proj.catalog["nodes"]
    # Positionally (read, force_run): dbt runs although the file exists, and the held catalog is dropped.
    proj.mount_catalog(False, True)
    assert runs == [1] and "catalog" not in vars(proj)
    proj.save_catalog()  # loads the file first
    assert runs == [1]
    column = next(iter(proj.catalog["nodes"][CUSTOMERS]["columns"].values()))
    column["comment"] = "päid"
    proj.save_catalog()
    with open(proj.catalog_path, encoding="utf-8") as f:
        text = f.read()
    assert json.loads(text) == proj.catalog
    assert ": " not in text and "\n" not in text and "päid" in text
    proj.mount_catalog(force_run=True)
    assert runs == [1, 1] and "päid" not in json.dumps(proj.catalog)


def test_catalog_is_generated_by_dbt_when_missing(shop_db):
    proj = project(shop_db)
    os.remove(proj.catalog_path)
    docs = counting(proj, "run_dbt_command")
    proj.mount_catalog(force_read=True)
    assert [call[0][0] for call in docs] == [["docs", "generate", "--no-compile"]]
    with open(proj.catalog_path) as f:
        assert proj.catalog == json.load(f)


def test_run_results(shop_fresh, tmp_path):
    proj = project(shop_fresh)
    assert proj.get_run_results() is None and vars(proj)["run_results"] is None
    other = tmp_path / "previous"
    other.mkdir()
    with pytest.raises(FileNotFoundError):
        proj.dump_run_results_from_dir(str(other))
    assert proj.run_results is None and not os.path.exists(proj.run_results_path)
    (other / "run_results.json").write_text('{"results": [{"unique_id": "model.shop.orders", "status": "success"}]}')
    os.makedirs(proj.target_path)
    proj.dump_run_results_from_dir(str(other))
    assert proj.run_results["results"][0]["status"] == "success"
    with open(proj.run_results_path) as f:
        assert f.read() == '{"results":[{"unique_id":"model.shop.orders","status":"success"}]}'
    proj.run_results = None
    assert proj.get_run_results() == json.loads((other / "run_results.json").read_text())
