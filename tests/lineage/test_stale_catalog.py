"""Column lineage of models changed after `dbt docs generate`: the catalog lists the columns the models had then."""
import json

import pytest

from zolvane.cli.lineage.lineage import get_lineage

from .conftest import open_duckdb_project, whole_project_lineage, write_duckdb_project

SEEDS = {"t": "x,y,z\n1,2,3\n", "u": "id,v\n1,10\n"}

# model -> (SQL when the catalog was made, SQL now, the edges now as (input, output), the record's counts
# (catalog, SQL) or None for no record). Every edge is as_is.
MODELS = {
    # A column added in the middle: each output keeps its own name, none takes the catalog's at its position.
    "grown": ("select t.x, t.y from {{ ref('t') }} as t",
              "select t.x, t.z, t.y from {{ ref('t') }} as t",
              {("t.x", "x"), ("t.z", "z"), ("t.y", "y")}, (2, 3)),
    "grown_union": ("select t.x, t.y from {{ ref('t') }} as t union all select u.id, u.v from {{ ref('u') }} as u",
                    "select t.x, t.z, t.y from {{ ref('t') }} as t "
                    "union all select u.id, u.v, u.v from {{ ref('u') }} as u",
                    {("t.x", "x"), ("u.id", "x"), ("t.z", "z"), ("u.v", "z"), ("t.y", "y"), ("u.v", "y")}, (2, 3)),
    # Under BY NAME the second branch's new column counts.
    "grown_by_name": ("select t.x, t.y from {{ ref('t') }} as t "
                      "union all by name select u.id as x from {{ ref('u') }} as u",
                      "select t.x, t.y from {{ ref('t') }} as t "
                      "union all by name select u.v, u.id as x from {{ ref('u') }} as u",
                      {("t.x", "x"), ("u.id", "x"), ("t.y", "y"), ("u.v", "v")}, (2, 3)),
    # Unchanged: one projection gives two columns, each read and named as DuckDB does; the counts agree.
    "spread": ("select columns('[xy]'), t.z from {{ ref('t') }} as t",
               "select columns('[xy]'), t.z from {{ ref('t') }} as t",
               {("t.x", "x"), ("t.y", "y"), ("t.z", "z")}, None),
    # As many columns as before, one renamed: the SQL's name holds.
    "renamed": ("select t.x, t.y from {{ ref('t') }} as t",
                "select t.x as a, t.y from {{ ref('t') }} as t",
                {("t.x", "a"), ("t.y", "y")}, None),
}


@pytest.fixture(scope="module")
def stale_built(tmp_path_factory):
    """A dbt-duckdb project built and documented, whose models were then changed and compiled again. Read-only."""
    root = tmp_path_factory.mktemp("stale") / "stale"
    write_duckdb_project(root, SEEDS, {name: then for name, (then, *_) in MODELS.items()})
    proj = open_duckdb_project(root, build=True)
    for name, (_, now, *_) in MODELS.items():
        (root / "models" / f"{name}.sql").write_text(now + "\n")
    out, err, ok = proj.run_dbt_command(["compile"], write_json=True)
    assert ok, out + err
    catalog = json.loads((root / "target" / "catalog.json").read_text())["nodes"]
    assert list(catalog["model.stale.grown"]["columns"]) == ["x", "y"]
    return root


@pytest.fixture(scope="module")
def stale_lineage(stale_built):
    return get_lineage(open_duckdb_project(stale_built), None, 0, 1, [])


@pytest.mark.parametrize("model", MODELS)
def test_outputs_keep_the_sql_names_and_a_record_asks_for_a_new_catalog(stale_lineage, model):
    col, _, errors, _ = stale_lineage
    _, _, edges, counts = MODELS[model]
    prefix = f"model.stale.{model}."
    found = {(l["source"], l["target"]): l["ntype"] for l in col["links"] if l["target"].startswith(prefix)}
    assert found == {(f"seed.stale.{i}", prefix + out): ["as_is"] for i, out in edges}
    records = [e for e in errors if e.node_id == f"model.stale.{model}"]
    if counts is None:
        assert not records
        return
    [record] = records
    assert record.type.value == "MiscellaneousError"
    assert f"lists {counts[0]} columns for model.stale.{model}" in record.msg
    assert f"gives {counts[1]}" in record.msg and "`dbt docs generate`" in record.msg
    assert "select" in record.context["sql"].lower()


def test_same_bytes_over_workers(stale_built):
    assert whole_project_lineage(stale_built, "1", workers=True) == whole_project_lineage(stale_built, "2")
