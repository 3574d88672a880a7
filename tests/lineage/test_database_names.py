"""DuckDB names a project's database after its file, the first part of every relation name: a name that needs
quotes there (a hyphen, a leading digit) reads as any other. A name written without its database or schema is
looked for where DuckDB looks."""
import duckdb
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


# DuckDB looks for a name without its database or schema along the profile's search_path, then in the schema main of
# the profile's database, wherever the project's models are built. Each case: lines of the project's and of the
# profile's settings, the schema of a model aliased t (created before dbt connects: DuckDB refuses a search path whose
# schema does not exist), and where `t` and `main.t` are read from.
SCHEMA_AS_GIVEN = """{% macro generate_schema_name(custom_schema_name, node) -%}
{{ custom_schema_name if custom_schema_name else target.schema }}
{%- endmacro %}
"""
WHERE_DUCKDB_LOOKS = {
    # The models are built in the attached database wh, the seed t in the profile's database.
    "models_elsewhere": ("    +database: wh\n", "      attach:\n        - path: wh.duckdb\n          alias: wh\n", "main",
                         {"t": "seed.names.t", "main.t": "seed.names.t"}),
    # The schema mart comes first.
    "search_path": ("", "      settings:\n        search_path: 'mart,main'\n", "mart",
                    {"t": "model.names.aliased_t", "main.t": "seed.names.t"}),
}
READERS = {"reads_t": "t", "reads_main_t": "main.t"}


def where_duckdb_looks_project(root, case):
    models, profile, schema, _ = WHERE_DUCKDB_LOOKS[case]
    write_duckdb_project(root, {"t": "x,y,z\n1,2,3\n4,-5,6\n"}, {
        "aliased_t": f"{{{{ config(alias='t', schema='{schema}') }}}}\nselect x * 10 as x, z as y from {{{{ ref('t') }}}}",
        **{reader: "-- depends_on: {{ ref('t') }}\n-- depends_on: {{ ref('aliased_t') }}\n"
                   f"select x, y from {written}" for reader, written in READERS.items()},
    })
    (root / "macros").mkdir()
    (root / "macros" / "schema.sql").write_text(SCHEMA_AS_GIVEN)
    with (root / "dbt_project.yml").open("a") as project:
        project.write(models)
    with (root / "profiles.yml").open("a") as profile_file:
        profile_file.write(profile)
    with duckdb.connect(str(root / "names.duckdb")) as con:
        con.execute(f"create schema if not exists {schema}")
    return open_duckdb_project(root, build=True)


def reader_links(col, reader):
    return {(l["source"], l["target"]): l["ntype"] for l in col["links"]
            if l["target"].startswith(f"model.names.{reader}.")}


@pytest.mark.parametrize("case", WHERE_DUCKDB_LOOKS)
def test_names_are_looked_for_where_duckdb_looks(tmp_path, case):
    col, _, errors, _ = get_lineage(where_duckdb_looks_project(tmp_path / "names", case), None, 0, 1, [])
    assert errors == []
    for reader, written in READERS.items():
        read = WHERE_DUCKDB_LOOKS[case][3][written]
        assert reader_links(col, reader) == {
            (f"{read}.{c}", f"model.names.{reader}.{c}"): ["as_is"] for c in "xy"}


def test_a_search_path_the_profile_does_not_tell_gives_a_record_not_an_edge(tmp_path):
    root = tmp_path / "names"
    where_duckdb_looks_project(root, "search_path")
    profile = root / "profiles.yml"
    profile.write_text(profile.read_text().replace("'mart,main'", "\"{{ env_var('SEARCH', 'mart,main') }}\""))
    col, _, errors, _ = get_lineage(open_duckdb_project(root), None, 0, 1, [])
    for reader, written in READERS.items():
        assert reader_links(col, reader) == {}
        [record] = [e for e in errors if e.node_id == f"model.names.{reader}"]
        assert f"cannot tell which relation {written} is" in record.msg and "search path" in record.msg
    assert reader_links(col, "aliased_t")  # a name dbt renders needs no search path
