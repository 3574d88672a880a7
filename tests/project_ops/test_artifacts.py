import json
import os

import pytest

from project_ops_shop import MODELS, project


def counting(proj, name):
    """Replaces the operation `name` of this project by a counting pass-through."""
    calls = []
    real = getattr(proj, name)

    def spy(*args, **kwargs):
        calls.append(args)
        return real(*args, **kwargs)

    setattr(proj, name, spy)
    return calls


def test_manifest_is_generated_once_then_kept(shop):
    proj = project(shop)
    parses = counting(proj, "dbt_parse")
    assert "manifest" not in vars(proj)
    assert not os.path.exists(proj.manifest_path)
    proj.mount_manifest()
    assert parses == [()] and set(MODELS) <= set(proj.manifest["nodes"])
    held = proj.manifest
    with open(proj.manifest_path, "w") as f:
        f.write('{"nodes": {}}')
    proj.mount_manifest()
    assert proj.manifest is held and parses == [()]
    proj.mount_manifest(force_read=True)  # reloads the file, no dbt run
    assert proj.manifest == {"nodes": {}} and parses == [()]
    proj.mount_manifest(force_run=True)
    assert len(parses) == 2 and set(MODELS) <= set(proj.manifest["nodes"])
    # Positionally (read, force_read): the file exists, so no run, and the held manifest is dropped.
    proj.mount_manifest(False, True)
    assert "manifest" not in vars(proj) and len(parses) == 2
    proj.mount_manifest(read=False)
    assert "manifest" not in vars(proj) and len(parses) == 2


def test_catalog_mount_and_save(parsed_shop):
    proj = project(parsed_shop)
    assert proj.run_dbt_command(["run"])[2]
    docs = counting(proj, "dbt_docs_generate")
    proj.mount_catalog()
    assert docs == [()] and "model.shop.orders" in proj.catalog["nodes"]
    # Positionally (read, force_run): dbt runs although the file exists, and the held catalog is dropped.
    proj.mount_catalog(False, True)
    assert len(docs) == 2 and "catalog" not in vars(proj)
    proj.save_catalog()  # loads the file first
    assert len(docs) == 2
    proj.catalog["nodes"]["model.shop.orders"]["columns"]["id"]["comment"] = "päid"
    proj.save_catalog()
    with open(proj.catalog_path, encoding="utf-8") as f:
        text = f.read()
    assert json.loads(text) == proj.catalog
    assert ": " not in text and "\n" not in text and "päid" in text


def test_run_results(shop, tmp_path):
    proj = project(shop)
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
