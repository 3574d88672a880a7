import json
import os

import pytest

from ops_support import CUSTOMERS, STG_ORDERS, project


EMPTY = '{"nodes": {}}'


def file_text(path):
    with open(path) as f:
        return f.read()


def test_manifest_is_generated_once_then_kept(shop_fresh):
    proj = project(shop_fresh)
    assert "manifest" not in vars(proj) and not os.path.exists(proj.manifest_path)
    proj.mount_manifest()  # no file yet: dbt parses
    assert {STG_ORDERS, CUSTOMERS} <= set(proj.manifest["nodes"])
    held = proj.manifest
    # From here on the file tells whether dbt ran: a parse would write it anew.
    with open(proj.manifest_path, "w") as f:
        f.write(EMPTY)
    proj.mount_manifest()
    assert proj.manifest is held
    proj.mount_manifest(force_read=True)
    assert proj.manifest == {"nodes": {}} and file_text(proj.manifest_path) == EMPTY
    proj.mount_manifest(force_run=True)
    assert STG_ORDERS in proj.manifest["nodes"] and file_text(proj.manifest_path) != EMPTY
    with open(proj.manifest_path, "w") as f:
        f.write(EMPTY)
    # Positionally (read, force_read): the file exists, so no run, and the held manifest is dropped.
    proj.mount_manifest(False, True)
    assert "manifest" not in vars(proj) and file_text(proj.manifest_path) == EMPTY
    proj.mount_manifest(read=False)
    assert "manifest" not in vars(proj) and file_text(proj.manifest_path) == EMPTY


def test_catalog_mount_and_save(shop_copy):
    proj = project(shop_copy)
    built = file_text(proj.catalog_path)

    def docs_generate():  # stands in for dbt, which writes the file anew
        with open(proj.catalog_path, "w") as f:
            f.write(built)
        return "", "", True

    proj.dbt_docs_generate = docs_generate
    with open(proj.catalog_path, "w") as f:
        f.write(EMPTY)
    proj.mount_catalog()  # catalog.json is there: read, no dbt run
    assert proj.catalog == {"nodes": {}} and file_text(proj.catalog_path) == EMPTY
    # Positionally (read, force_run): dbt runs although the file exists, and the held catalog is dropped.
    proj.mount_catalog(False, True)
    assert file_text(proj.catalog_path) == built and "catalog" not in vars(proj)
    proj.save_catalog()  # loads the file first
    assert CUSTOMERS in proj.catalog["nodes"]
    column = next(iter(proj.catalog["nodes"][CUSTOMERS]["columns"].values()))
    column["comment"] = "päid"
    proj.save_catalog()
    text = file_text(proj.catalog_path)
    assert json.loads(text) == proj.catalog
    assert ": " not in text and "\n" not in text and "päid" in text
    proj.mount_catalog(force_run=True)
    assert file_text(proj.catalog_path) == built and "päid" not in json.dumps(proj.catalog)


def test_catalog_is_generated_by_dbt_when_missing(shop_db):
    proj = project(shop_db)
    os.remove(proj.catalog_path)
    proj.mount_catalog(force_read=True)
    assert CUSTOMERS in proj.catalog["nodes"] and proj.catalog == json.loads(file_text(proj.catalog_path))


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
