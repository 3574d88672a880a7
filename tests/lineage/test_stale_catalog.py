"""Column lineage of models changed after they were built: the catalog lists the columns their tables have."""
import json

import pytest

from zolvane.cli.lineage.lineage import get_lineage

from .conftest import open_duckdb_project, whole_project_lineage, write_duckdb_project

SEEDS = {"t": "x,y,z\n1,2,3\n", "u": "id,v\n1,10\n"}

# model -> (SQL when the model was built, SQL now, the edges now as (input, output[, kind]; as_is unless given),
# how the record tells the difference: (columns the catalog lists, columns the SQL gives), (column, the catalog's
# name, the SQL's), or None for no record).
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
    # As many columns as before, one renamed: the SQL's name holds, and the record says the catalog's differs.
    "renamed": ("select t.x, t.y from {{ ref('t') }} as t",
                "select t.x as a, t.y from {{ ref('t') }} as t",
                {("t.x", "a"), ("t.y", "y")}, (1, "x", "a")),
    # A second column beside the one the catalog lists.
    "grown_from_one": ("select t.x from {{ ref('t') }} as t",
                       "select t.x, t.y from {{ ref('t') }} as t",
                       {("t.x", "x"), ("t.y", "y")}, (1, 2)),
    # A column added to an incremental model and run: the table keeps its columns, a fresh catalog lists them.
    "grown_incremental": ("{{ config(materialized='incremental') }} select t.x, t.y from {{ ref('t') }} as t",
                          "{{ config(materialized='incremental') }} select t.x, t.z, t.y from {{ ref('t') }} as t",
                          {("t.x", "x"), ("t.z", "z"), ("t.y", "y")}, (2, 3)),
    # As many columns as the catalog lists, but a name the SQL gives is not the catalog's at its position: the
    # unnamed output cannot take the catalog's name there (y), which is another column's.
    "shifted": ("select t.x, t.z, t.y from {{ ref('t') }} as t",
                "select t.x, t.y, t.x + 1 from {{ ref('t') }} as t",
                {("t.x", "x"), ("t.y", "y"), ("t.x", "_col_2", "transform")}, (2, "z", "y")),
}
INCREMENTAL = "grown_incremental"


@pytest.fixture(scope="module")
def stale_built(tmp_path_factory):
    """A dbt-duckdb project built and documented, whose models were then changed; the incremental one was run again
    and the catalog made afresh. Read-only."""
    root = tmp_path_factory.mktemp("stale") / "stale"
    write_duckdb_project(root, SEEDS, {name: then for name, (then, *_) in MODELS.items()})
    proj = open_duckdb_project(root, build=True)
    for name, (_, now, *_) in MODELS.items():
        (root / "models" / f"{name}.sql").write_text(now + "\n")
    for command in (["run", "--select", INCREMENTAL], ["docs", "generate"]):
        out, err, ok = proj.run_dbt_command(command, write_json=True)
        assert ok, out + err
    catalog = json.loads((root / "target" / "catalog.json").read_text())["nodes"]
    assert list(catalog["model.stale.grown"]["columns"]) == ["x", "y"]
    assert list(catalog[f"model.stale.{INCREMENTAL}"]["columns"]) == ["x", "y"]
    return root


@pytest.fixture(scope="module")
def stale_lineage(stale_built):
    return get_lineage(open_duckdb_project(stale_built), None, 0, 1, [])


@pytest.mark.parametrize("model", MODELS)
def test_outputs_keep_the_sql_names_and_a_record_names_both_remedies(stale_lineage, model):
    col, _, errors, _ = stale_lineage
    _, _, edges, difference = MODELS[model]
    node_id = f"model.stale.{model}"
    found = {(l["source"], l["target"]): l["ntype"] for l in col["links"] if l["target"].startswith(node_id + ".")}
    assert found == {(f"seed.stale.{i}", f"{node_id}.{out}"): kind or ["as_is"] for i, out, *kind in edges}
    records = [e for e in errors if e.node_id == node_id]
    if difference is None:
        assert not records
        return
    [record] = records
    assert record.type.value == "MiscellaneousError"
    if len(difference) == 2:
        listed, given = difference
        columns = "column" if listed == 1 else "columns"
        assert f"The catalog lists {listed} {columns} for {node_id} but its SQL gives {given}:" in record.msg
    else:
        column, listed, given = difference
        assert f"The catalog lists {listed} as column {column} of {node_id} but its SQL gives {given} there:" \
            in record.msg
    # Either the catalog or the table may be the older: the record names the remedy for each.
    assert "`dbt docs generate` refreshes a catalog older than the table" in record.msg
    assert f"`dbt run --full-refresh --select {model}` rebuilds a table older than the SQL" in record.msg
    assert "select" in record.context["sql"].lower()


def test_same_bytes_over_workers(stale_built):
    assert whole_project_lineage(stale_built, "1", workers=True) == whole_project_lineage(stale_built, "2")
