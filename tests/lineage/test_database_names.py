"""DuckDB names a project's database after its file, the first part of every relation name: a name that needs
quotes there (a hyphen, a leading digit) reads as any other."""
import pytest

from zolvane.cli.lineage.lineage import get_lineage

from .conftest import open_duckdb_project, write_duckdb_project


@pytest.mark.parametrize("database", ["my-db", "2024sales"])
def test_relations_of_a_database_whose_name_needs_quotes(tmp_path, database):
    root = tmp_path / "dbnames"
    write_duckdb_project(root, {"t": "x,y,z\n1,2,3\n"}, {
        "base": "select * from {{ ref('t') }}",
        "reads": "select x, y + z as yz from {{ ref('base') }} where z > 150",
    })
    profile = root / "profiles.yml"
    profile.write_text(profile.read_text().replace("path: dbnames.duckdb", f"path: {database}.duckdb"))
    col, _, errors, _ = get_lineage(open_duckdb_project(root, build=True), None, 0, 1, [])
    assert errors == []
    base, reads = "model.dbnames.base", "model.dbnames.reads"
    assert {(l["source"], l["target"]): l["ntype"] for l in col["links"]} == {
        **{(f"seed.dbnames.t.{c}", f"{base}.{c}"): ["as_is"] for c in "xyz"},
        (f"{base}.x", f"{reads}.x"): ["as_is"], (f"{base}.z", f"{reads}.x"): ["filter"],
        (f"{base}.y", f"{reads}.yz"): ["transform"], (f"{base}.z", f"{reads}.yz"): ["transform", "filter"],
    }
