"""`zolvane refresh` on the shop project: dbt deps and parse, then the artifacts stored in the local cloud service."""
import io
import json
import zipfile

import pytest

from .helpers import in_order, run_runner


@pytest.fixture
def job(tmp_path):
    folder = tmp_path / "job"
    folder.mkdir()
    return folder


def test_refresh_stores_fresh_artifacts(cloud, shop_copy, job):
    settings = {"DBT_ROOT_PATH": str(shop_copy), "ZOLVANE_VARS": json.dumps({"DIALECT": "duckdb", "DBT_VERSION": "1.8"})}
    done = run_runner("refresh", job, settings)
    assert done.returncode == 0, done.stdout + done.stderr
    [stored] = cloud.archives
    assert (stored["org_id"], stored["ref"]) == ("org-1", "unknown")
    assert cloud.workflow_runs[0][2] == ("job_key", "REFRESH_ARTIFACTS")

    lines = done.stdout.splitlines()
    assert in_order(lines, [
        "[dbt] setting up dbt...", "", "dbt-duckdb 1.8 is already installed", "Running dbt deps...",
        "\u2705 dbt deps successful", "\u2705 dbt parse successful",
        "[artifacts] zipping artifacts...", "[artifacts] saving artifacts...",
        "{", f'  "id": "{stored["id"]}",', '  "ref": "unknown",', f'  "size": {len(stored["data"])}', "}",
    ])
    # The archive is the target directory that docs generate just wrote, in the job's folder.
    archive = zipfile.ZipFile(io.BytesIO(stored["data"]))
    assert {"manifest.json", "catalog.json", "compiled/shop/models/marts/customers.sql"} <= set(archive.namelist())
    assert json.loads(archive.read("manifest.json"))["metadata"]["project_name"] == "shop"
    assert (job / "zolvane-target" / "catalog.json").exists()
    assert "cloud-token" not in done.stdout + done.stderr


def test_a_failed_parse_uploads_nothing(cloud, shop_copy, job):
    (shop_copy / "models" / "marts" / "customers.sql").write_text("select {% if %}")
    settings = {"DBT_ROOT_PATH": str(shop_copy), "DIALECT": "duckdb", "DBT_VERSION": "1.8", "GITHUB_REF": "refs/heads/main"}
    done = run_runner("refresh", job, settings)
    assert done.returncode == 1
    lines = done.stdout.splitlines()
    assert in_order(lines, ["\u2705 dbt deps successful", "\u274c dbt parse failed", "Refresh Failed: dbt parse failed"])
    assert cloud.archives == []
    assert not (job / "artifacts.zip").exists()
