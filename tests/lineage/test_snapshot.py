"""Column lineage through a dbt snapshot, whose compiled SQL dbt keeps in the manifest rather than in a file."""
import json
import os
import shutil

import pytest

from zolvane.cli.lineage.lineage import get_lineage

from .conftest import open_duckdb_project, whole_project_lineage, write_duckdb_project

SNAPSHOT = """{% snapshot snap %}
{{ config(target_schema='main', unique_key='x', strategy='check', check_cols='all') }}
select x, y from {{ ref('t') }} where {{ condition }}
{% endsnapshot %}
"""
DBT_COLUMNS = ("dbt_scd_id", "dbt_updated_at", "dbt_valid_from", "dbt_valid_to")


def snapshot_edges(condition_column):
    """The snapshot's edges over the seed t, and those of the model that reads all of the snapshot's columns."""
    edges = {
        ("seed.snaps.t.x", "snapshot.snaps.snap.x"): ["as_is"],
        ("seed.snaps.t.y", "snapshot.snaps.snap.y"): ["as_is"],
        (f"seed.snaps.t.{condition_column}", "snapshot.snaps.snap.x"): ["filter"],
        (f"seed.snaps.t.{condition_column}", "snapshot.snaps.snap.y"): ["filter"],
    }
    if condition_column in ("x", "y"):
        edges[(f"seed.snaps.t.{condition_column}", f"snapshot.snaps.snap.{condition_column}")] = ["as_is", "filter"]
    for column in ("x", "y", *DBT_COLUMNS):
        edges[(f"snapshot.snaps.snap.{column}", f"model.snaps.reads_snap.{column}")] = ["as_is"]
    return edges


def write_snapshot(root, condition):
    (root / "snapshots" / "snap.sql").write_text(SNAPSHOT.replace("{{ condition }}", condition))


@pytest.fixture(scope="module")
def snapshot_built(tmp_path_factory):
    """A dbt-duckdb project with a snapshot of the seed t and a model reading it: seeded, snapshot taken, run and
    documented (which writes the snapshot's compiled code into the manifest). Read-only."""
    root = tmp_path_factory.mktemp("snaps") / "snaps"
    write_duckdb_project(root, {"t": "x,y,z\n1,2,3\n4,-5,6\n"}, {"reads_snap": "select * from {{ ref('snap') }}"})
    (root / "snapshots").mkdir()
    write_snapshot(root, "z > 0")
    proj = open_duckdb_project(root)
    for command in (["seed"], ["snapshot"], ["run"], ["docs", "generate"]):
        out, err, ok = proj.run_dbt_command(command, write_json=True)
        assert ok, out + err
    catalog = json.loads((root / "target" / "catalog.json").read_text())["nodes"]
    assert list(catalog["snapshot.snaps.snap"]["columns"]) == ["x", "y", *DBT_COLUMNS]
    return root


def files_of(folder):
    return {path: path.read_bytes() for path in sorted(folder.rglob("*")) if path.is_file()}


@pytest.mark.parametrize("workers", [False, True], ids=["one process", "workers"])
def test_snapshot_sql_from_the_manifest_without_running_dbt(snapshot_built, workers):
    target, logs = files_of(snapshot_built / "target"), files_of(snapshot_built / "logs")
    col, _, errors, _ = json.loads(whole_project_lineage(snapshot_built, "1", workers=workers))
    assert {(l["source"], l["target"]): l["ntype"] for l in col["links"]} == snapshot_edges("z")
    # dbt's own columns of the snapshot are no stale-catalog sign.
    assert errors == []
    # No dbt run: the artifacts (the manifest with every node's compiled code) and dbt's log are as they were.
    assert files_of(snapshot_built / "target") == target
    assert files_of(snapshot_built / "logs") == logs


def rerun_models(root):
    """dbt run, which writes a manifest without the snapshot's compiled code."""
    out, err, ok = open_duckdb_project(root).run_dbt_command(["run"], write_json=True)
    assert ok, out + err
    assert "compiled_code" not in json.loads((root / "target" / "manifest.json").read_text())["nodes"][
        "snapshot.snaps.snap"]


def edit_snapshot(root):
    """The snapshot's SQL changed after the manifest was written: the manifest's code is outdated."""
    write_snapshot(root, "y > 0")
    written = os.stat(root / "target" / "manifest.json").st_mtime_ns
    os.utime(root / "snapshots" / "snap.sql", ns=(written + 10**10, written + 10**10))


@pytest.mark.parametrize("change, condition_column", [(rerun_models, "z"), (edit_snapshot, "y")],
                         ids=["no code in the manifest", "outdated code"])
def test_snapshot_compiled_when_the_manifest_has_no_current_code(snapshot_built, tmp_path, change, condition_column):
    root = shutil.copytree(snapshot_built, tmp_path / "snaps")
    change(root)
    manifest = (root / "target" / "manifest.json").read_bytes()
    col, _, errors, _ = get_lineage(open_duckdb_project(root), ["snapshot.snaps.snap"], 1, 1, [])
    assert {(l["source"], l["target"]): l["ntype"] for l in col["links"]} == snapshot_edges(condition_column)
    assert errors == []
    # The snapshot's code comes from a compile that writes no artifact: the models keep their compiled code.
    assert (root / "target" / "manifest.json").read_bytes() == manifest


def test_snapshot_taken_again_after_its_sql_gained_a_column(snapshot_built, tmp_path):
    # dbt adds the new column at the end of the snapshot's table, after its own: the order differs from the SQL's,
    # the columns do not.
    root = shutil.copytree(snapshot_built, tmp_path / "snaps")
    sql = SNAPSHOT.replace("x, y", "x, z, y").replace("{{ condition }}", "z > 0")
    (root / "snapshots" / "snap.sql").write_text(sql)
    proj = open_duckdb_project(root)
    for command in (["snapshot"], ["docs", "generate"]):
        out, err, ok = proj.run_dbt_command(command, write_json=True)
        assert ok, out + err
    catalog = json.loads((root / "target" / "catalog.json").read_text())["nodes"]
    assert list(catalog["snapshot.snaps.snap"]["columns"]) == ["x", "y", *DBT_COLUMNS, "z"]
    col, _, errors, _ = get_lineage(open_duckdb_project(root), ["snapshot.snaps.snap"], 1, 0, [])
    assert errors == []
    into_z = {(l["source"], l["target"]): l["ntype"] for l in col["links"] if l["target"] == "snapshot.snaps.snap.z"}
    assert into_z == {("seed.snaps.t.z", "snapshot.snaps.snap.z"): ["as_is", "filter"]}
