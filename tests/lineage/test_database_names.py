"""DuckDB names a project's database after its file, the first part of every relation name: a name that needs
quotes there (a hyphen, a leading digit) reads as any other. A name written without its database or schema is
looked for where DuckDB looks."""
import json

import duckdb
import pytest
from ruamel.yaml import YAML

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


# DuckDB binds the names of a table's query (CREATE TABLE AS) along the connection's search path, which dbt-duckdb
# sets from the profile's settings alone, then in the schema main of the profile's database, wherever the project's
# models are built; a view binds them in its own database and schema first. Each case: lines of the project's and of
# the profile's settings, the profile's schema, the schemas of a model aliased t (created before dbt connects: DuckDB
# refuses a search path whose schema does not exist) and of the readers, and what each reader reads: the seed t (in
# the profile's schema) or the model aliased t.
SCHEMA_AS_GIVEN = """{% macro generate_schema_name(custom_schema_name, node) -%}
{{ custom_schema_name if custom_schema_name else target.schema }}
{%- endmacro %}
"""
SEED, ALIASED = "seed.names.t", "model.names.aliased_t"
READERS = {"table_reads_t": ("table", "t"), "table_reads_main_t": ("table", "main.t"), "view_reads_t": ("view", "t"),
           "view_reads_main_t": ("view", "main.t"), "table_reads_names_t": ("table", "names.t")}
WHERE_DUCKDB_LOOKS = {  # "reads": what each of READERS reads, in its order
    # The models are built in the attached database wh, the seed t in the profile's database.
    "models_elsewhere": {
        "project": "    +database: wh\n", "profile": "      attach:\n        - path: wh.duckdb\n          alias: wh\n",
        "aliased_schema": "main", "reads": (SEED, SEED, ALIASED, ALIASED, SEED)},
    # The schema mart comes first, but not for a view in main, nor for the database named alone (a schema given
    # alone in the setting is not taken as the database's).
    "search_path": {
        "profile": "      settings:\n        search_path: 'mart,main'\n", "aliased_schema": "mart",
        "reads": (ALIASED, SEED, SEED, SEED, SEED)},
    # Readers in the schema of the model aliased t; a second output that sets DuckDB's own search path (main)
    # tells the same.
    "schema_config": {
        "profile": "    prod:\n      type: duckdb\n      path: names.duckdb\n      schema: main\n"
                   "      settings:\n        search_path: 'main'\n",
        "aliased_schema": "s2", "readers_schema": "s2", "reads": (SEED, SEED, ALIASED, SEED, SEED)},
    # The profile's schema, where the seed and the readers are built, sets no search path.
    "profile_schema": {
        "profile_schema": "custom", "aliased_schema": "main", "reads": (ALIASED, ALIASED, SEED, ALIASED, ALIASED)},
}


def where_duckdb_looks_project(root, case, readers=READERS):
    settings = WHERE_DUCKDB_LOOKS[case]
    readers_schema = f", schema='{settings['readers_schema']}'" if "readers_schema" in settings else ""
    write_duckdb_project(root, {"t": "x,y,z\n1,2,3\n4,-5,6\n", "u": "x,y\n7,8\n"}, {
        "aliased_t": f"{{{{ config(alias='t', schema='{settings['aliased_schema']}') }}}}\n"
                     "select x * 10 as x, z as y from {{ ref('t') }}",
        **{reader: f"{{{{ config(materialized='{materialized}'{readers_schema}) }}}}\n"
                   + "".join(f"-- depends_on: {{{{ ref('{parent}') }}}}\n" for parent in ("t", "aliased_t", "u"))
                   + f"select x, y from {written}" for reader, (materialized, written) in readers.items()},
    })
    (root / "macros").mkdir()
    (root / "macros" / "schema.sql").write_text(SCHEMA_AS_GIVEN)
    with (root / "dbt_project.yml").open("a") as project:
        project.write(settings.get("project", ""))
    profile = root / "profiles.yml"
    profile.write_text(profile.read_text().replace("schema: main", f"schema: {settings.get('profile_schema', 'main')}")
                       + settings.get("profile", ""))
    with duckdb.connect(str(root / "names.duckdb")) as con:
        con.execute(f"create schema if not exists {settings['aliased_schema']}")
    return open_duckdb_project(root, build=True)


def reader_links(col, reader):
    return {(l["source"], l["target"]): l["ntype"] for l in col["links"]
            if l["target"].startswith(f"model.names.{reader}.")}


def duckdb_reads(root, node_id):
    """The rows of a node's relation, read as dbt-duckdb's connection of the profile's output dev reads them (a
    view binds its names when it is read)."""
    relation = json.loads((root / "target" / "manifest.json").read_text())["nodes"][node_id]["relation_name"]
    output = YAML(typ="safe").load((root / "profiles.yml").read_text())["names"]["outputs"]["dev"]
    with duckdb.connect(str(root / output["path"]), read_only=True) as con:
        for attached in output.get("attach", []):
            con.execute(f"attach '{root / attached['path']}' as {attached['alias']} (read_only)")
        for key, value in output.get("settings", {}).items():
            con.execute(f"set {key} = '{value}'")
        return sorted(con.execute(f"select x, y from {relation}").fetchall())


@pytest.mark.parametrize("case", WHERE_DUCKDB_LOOKS)
def test_names_are_looked_for_where_duckdb_looks(tmp_path, case):
    root = tmp_path / "names"
    col, _, errors, _ = get_lineage(where_duckdb_looks_project(root, case), None, 0, 1, [])
    assert errors == []
    for reader, read in zip(READERS, WHERE_DUCKDB_LOOKS[case]["reads"]):
        assert duckdb_reads(root, f"model.names.{reader}") == duckdb_reads(root, read), reader
        assert reader_links(col, reader) == {(f"{read}.{c}", f"model.names.{reader}.{c}"): ["as_is"] for c in "xy"}


# Where the profile does not tell the search path (a template gives it, its outputs for the database set different
# ones, or there is no profile where dbt looks), a name that two of the project's relations may be gets a record and
# no edge; one that only one relation may be, or that a view finds in its own schema, is that relation.
UNTOLD_SEARCH_PATHS = {
    "templated": lambda text: text.replace("'mart,main'", "\"{{ env_var('SEARCH', 'mart,main') }}\""),
    "two_outputs": lambda text: text + "    prod:\n      type: duckdb\n      path: names.duckdb\n      schema: main\n",
    "no_profile": lambda text: None,
}


def test_a_name_the_untold_search_path_leaves_to_two_relations_gets_a_record(tmp_path):
    root = tmp_path / "names"
    where_duckdb_looks_project(root, "search_path", {**READERS, "table_reads_u": ("table", "u")})
    profile = root / "profiles.yml"
    built = profile.read_text()
    for untold, changed in UNTOLD_SEARCH_PATHS.items():
        text = changed(built)
        profile.unlink(missing_ok=True)
        if text is not None:
            profile.write_text(text)
        col, _, errors, _ = get_lineage(open_duckdb_project(root), None, 0, 1, [])
        records = {record.node_id: record.msg for record in errors}
        assert len(records) == len(errors) and set(records) == {"model.names.table_reads_t",
                                                               "model.names.table_reads_names_t"}, untold
        for reader, written in {"table_reads_t": "t", "table_reads_names_t": "names.t"}.items():
            assert reader_links(col, reader) == {}, untold
            message = records[f"model.names.{reader}"]
            assert f"cannot tell which relation {written} is" in message and "search path" in message
        for reader, read in {"table_reads_main_t": SEED, "view_reads_t": SEED, "view_reads_main_t": SEED,
                             "table_reads_u": "seed.names.u"}.items():
            assert reader_links(col, reader) == {
                (f"{read}.{c}", f"model.names.{reader}.{c}"): ["as_is"] for c in "xy"}, (untold, reader)
