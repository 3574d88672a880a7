"""Every column of the shop and bakery projects: its as_is and transform sources are those of sqlglot's own
column lineage on the model's compiled SQL."""
import os

import pytest
import sqlglot
from sqlglot import exp
from sqlglot.lineage import lineage
from sqlglot.optimizer.qualify import qualify
from sqlglot.optimizer.scope import build_scope
from sqlglot.schema import MappingSchema

from zolvane.cli.lineage.lineage import get_lineage

from .conftest import open_duckdb_project

# sqlglot's lineage does not follow named windows (WINDOW w AS ...), whose columns compute the projections that
# use them.
NAMED_WINDOWS = {
    ("model.shop.int_order_payments." + c, "model.shop.order_history." + out)
    for c in ("customer_id", "order_date", "order_id") for out in ("running_total", "order_rank")
}


def relation_ids(manifest):
    """(database, schema, identifier) -> dbt id, a source taking the place of a seed of the same relation."""
    ids = {}
    for record in [*manifest["nodes"].values(), *manifest["sources"].values()]:
        if record["resource_type"] in ("model", "seed", "source", "snapshot") and record.get("database"):
            name = record.get("alias") or record.get("identifier") or record["name"]
            ids[(record["database"].lower(), record["schema"].lower(), name.lower())] = record["unique_id"]
    return ids


def sqlglot_sources(proj):
    """(input column, output column) for every column of every model and analysis, by sqlglot.lineage."""
    manifest, catalog = proj.manifest, proj.catalog
    mapping = {}
    for record in [*catalog["nodes"].values(), *catalog["sources"].values()]:
        meta = record["metadata"]
        mapping.setdefault(meta["database"], {}).setdefault(meta["schema"], {})[meta["name"]] = {
            c.lower(): v["type"] for c, v in record["columns"].items()}
    schema = MappingSchema(mapping, dialect="duckdb")
    ids = relation_ids(manifest)
    pairs = set()
    for uid, record in manifest["nodes"].items():
        if record["resource_type"] not in ("model", "analysis"):
            continue
        path = os.path.join(proj.dbt_root_path, "target", "compiled", record["package_name"],
                            record["original_file_path"])
        with open(path) as fh:
            tree = qualify(sqlglot.parse_one(fh.read(), read="duckdb"), schema=schema, dialect="duckdb",
                           validate_qualify_columns=False, identify=False)
        for column in [s.alias_or_name for s in tree.selects]:
            for n in lineage(column, tree, schema=schema, dialect="duckdb", scope=build_scope(tree)).walk():
                table = n.source
                if isinstance(table, exp.Table) and table.name and not n.downstream:
                    source = ids[(table.catalog.lower(), table.db.lower(), table.name.lower())]
                    pairs.add((f"{source}.{n.name.split('.')[-1]}", f"{uid}.{column}"))
    return pairs


@pytest.mark.parametrize("project", ["shop", "bakery"])
def test_projection_sources_agree_with_sqlglot(request, project):
    proj = open_duckdb_project(request.getfixturevalue(f"{project}_built"))
    col, _, errors, _ = get_lineage(proj, None, 0, 1, ["as_is", "transform"], False)
    ours = {(link["source"], link["target"]) for link in col["links"]}
    expected = sqlglot_sources(proj) | (NAMED_WINDOWS if project == "shop" else set())
    assert len(expected) > 30
    assert ours == expected
    assert [e.to_dict() for e in errors] == []
