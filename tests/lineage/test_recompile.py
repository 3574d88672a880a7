"""A model whose compiled SQL is missing or outdated (its file edited since) is compiled as dbt would run it next:
an incremental model whose table is built as an increment, with the target and vars the project was built with
(dbt records those of each command in its run results); where they are not known, a record says so."""
import json
import shutil
import subprocess

import pytest

from support.dbt_projects import run_dbt

from .conftest import lineage_command, write_duckdb_project

INCREMENTAL = """{{ config(materialized='incremental') }}
select x, y, {{ var('c_from', 'y') }} as c from {{ ref('t') }}
{% if is_incremental() %}
where x > (select max(x) from {{ this }})
{% endif %}
"""
# The same in an attached database, reading no var (a var anywhere makes a compile's record, below).
INCREMENTAL_OTHER = (INCREMENTAL.replace("'incremental'", "'incremental', database='other'")
                     .replace("{{ var('c_from', 'y') }}", "y"))
# ... and reading its columns through a star.
INCREMENTAL_OTHER_STAR = INCREMENTAL_OTHER.replace("select x, y, y as c from", "select * from")
# A var without a default: the project builds only with it.
PICK = "select {{ var('pick') }} as p from {{ ref('t') }}"
PROD_OPTIONS = ("--target", "prod", "--vars", "{c_from: z, pick: x}")


def build(root, models, *options):
    """A dbt-duckdb project with the seed t, `models`, and a second target `prod` in a DuckDB file of its own,
    built with dbt's own command line (seed, run, docs generate) and `options`. The default target attaches a
    database `other`."""
    write_duckdb_project(root, {"t": "x,y,z\n1,2,3\n4,5,6\n"}, models)
    with open(root / "profiles.yml", "a") as profiles:
        profiles.write("      attach:\n        - path: other.duckdb\n          alias: other\n")
        profiles.write("    prod:\n      type: duckdb\n      path: prod.duckdb\n      schema: main\n      threads: 1\n")
    for command in (["seed"], ["run"], ["docs", "generate"]):
        run_dbt(root, *command, *options)
    return root


@pytest.fixture(scope="module")
def plain_built(tmp_path_factory):
    """Built with the profile's default target and no vars. Read-only."""
    return build(tmp_path_factory.mktemp("plain") / "plain",
                 {"inc": INCREMENTAL, "inc_other": INCREMENTAL_OTHER, "inc_star_other": INCREMENTAL_OTHER_STAR})


@pytest.fixture(scope="module")
def prod_built(tmp_path_factory):
    """Built with --target prod and --vars. Read-only."""
    return build(tmp_path_factory.mktemp("released") / "released", {"inc": INCREMENTAL, "pick": PICK}, *PROD_OPTIONS)


def copy(built, folder):
    return shutil.copytree(built, folder / built.name)


def edit(root, model, change=lambda sql: "-- edited\n" + sql):
    """`model` changed since its SQL was compiled (by default, a comment added)."""
    path = root / "models" / f"{model}.sql"
    path.write_text(change(path.read_text()))


def lineage_into(root, model):
    """The `lineage` command on `model`: the edges into it, and the records."""
    node_id = f"model.{root.name}.{model}"
    done = subprocess.run(**lineage_command(root, {}, [node_id]), timeout=600)
    assert done.returncode == 0, done.stderr.decode()[-3000:]
    out = json.loads(done.stdout)["stdout"]
    into = node_id + "."
    edges = {(l["source"], l["target"]): l["ntype"] for l in out["lineage"]["links"] if l["target"].startswith(into)}
    return edges, out["errors"]


def incremental_edges(project, c_from, model="inc", third="c"):
    """The edges of `model` run as an increment, whose third column `third` is t's `c_from`: each of its columns is
    filtered by t.x and, through {{ this }}, by its own x (as DuckDB shows: changing either column changes its rows;
    the lineage draws no edge from a column to itself)."""
    t, inc = f"seed.{project}.t", f"model.{project}.{model}"
    edges = {(f"{t}.x", f"{inc}.x"): ["as_is", "filter"], (f"{t}.y", f"{inc}.y"): ["as_is"],
             (f"{t}.x", f"{inc}.y"): ["filter"], (f"{t}.{c_from}", f"{inc}.{third}"): ["as_is"],
             (f"{t}.x", f"{inc}.{third}"): ["filter"]}
    for column in ("y", third):
        edges[(f"{inc}.x", f"{inc}.{column}")] = ["filter"]
    return edges


@pytest.mark.parametrize("built, model, change, expected", [
    # An incremental model whose table is built keeps its dependency on {{ this }}.
    ("plain_built", "inc", lambda root: edit(root, "inc"), incremental_edges("plain", "y")),
    # The same in an attached database, whose relations dbt-duckdb's catalog does not list.
    ("plain_built", "inc_other", lambda root: edit(root, "inc_other"), incremental_edges("plain", "y", "inc_other")),
    # ... and with a star, which gives the columns it finds there.
    ("plain_built", "inc_star_other", lambda root: edit(root, "inc_star_other"),
     incremental_edges("plain", "z", "inc_star_other", "z")),
    # The same compiled afresh after the target folder went (`dbt clean`), from the project's own parse.
    ("plain_built", "inc", lambda root: shutil.rmtree(root / "target"), incremental_edges("plain", "y")),
    # Built with --target prod and --vars: the relations the manifest names, the var's value as built.
    ("prod_built", "inc", lambda root: edit(root, "inc"), incremental_edges("released", "z")),
    # A var without a default compiles with the value it was built with.
    ("prod_built", "pick", lambda root: edit(root, "pick", lambda sql: sql + " where y > 0"),
     {("seed.released.t.x", "model.released.pick.p"): ["as_is"],
      ("seed.released.t.y", "model.released.pick.p"): ["filter"]}),
], ids=["incremental", "attached database", "attached database, star", "no target folder", "target and vars",
        "var without a default"])
def test_a_model_is_compiled_again_as_dbt_would_run_it_next(request, tmp_path, built, model, change, expected):
    root = copy(request.getfixturevalue(built), tmp_path)
    change(root)
    edges, errors = lineage_into(root, model)
    assert errors == []
    assert edges == expected


def test_an_increment_reads_a_column_of_its_table_the_catalog_does_not_list_yet(plain_built, tmp_path):
    """`inc` given a column that its incremental filter reads through {{ this }}, and rebuilt; the catalog lists
    the table as it was. The filter reads the model's own column (as DuckDB binds it: changing it in the table
    changes the rows), not the seed's of that name, beside the record that the catalog and the SQL differ."""
    root = copy(plain_built, tmp_path)
    edit(root, "inc", lambda sql: sql.replace("select x, y,", "select x, y, z,")
         .replace("where x > (select max(x)", "where z > (select max(z)"))
    run_dbt(root, "run", "--select", "inc", "--full-refresh")
    edit(root, "inc")
    edges, errors = lineage_into(root, "inc")
    t, inc = "seed.plain.t", "model.plain.inc"
    expected = {(f"{t}.x", f"{inc}.x"): ["as_is"], (f"{t}.y", f"{inc}.y"): ["as_is"],
                (f"{t}.z", f"{inc}.z"): ["as_is", "filter"], (f"{t}.y", f"{inc}.c"): ["as_is"]}
    for column in ("x", "y", "c"):
        expected[(f"{t}.z", f"{inc}.{column}")] = ["filter"]
        expected[(f"{inc}.z", f"{inc}.{column}")] = ["filter"]
    assert edges == expected
    assert [(e["node_id"], e["msg"].split(":")[0]) for e in errors] == [
        (inc, "The catalog lists 3 columns for model.plain.inc but its SQL gives 4")]


def remove_run_results(root):
    (root / "target" / "run_results.json").unlink()


def parse_again(root):
    """dbt parse writes a manifest and no run results: those of the former command are not of this manifest."""
    run_dbt(root, "parse")


def one_target(root):
    """The profile without `prod`, the target the project was not built with."""
    profiles = root / "profiles.yml"
    profiles.write_text(profiles.read_text().split("    prod:\n")[0])


def no_var(root):
    """`inc` edited to read no var: the value it was built with written in."""
    edit(root, "inc", lambda sql: sql.replace("{{ var('c_from', 'y') }}", "y"))


def var_in_yaml(root):
    """A source whose schema a var gives (read when dbt parses)."""
    (root / "models" / "sources.yml").write_text(
        "version: 2\nsources:\n  - name: raw\n    schema: \"{{ var('raw_schema', 'main') }}\"\n"
        "    tables:\n      - name: t\n")


CANNOT_KNOW = ("Compiled SQL of inc was compiled with the profile's default target and no vars: the target folder "
               "holds no run results of the dbt command that wrote its manifest, which would say those the project "
               "was built with")


@pytest.mark.parametrize("changes, record", [
    # The manifest as built: its model reads a var.
    ((one_target, remove_run_results), CANNOT_KNOW),
    # Parsed since with a source that reads a var.
    ((one_target, no_var, var_in_yaml, parse_again), CANNOT_KNOW),
    # With one target and no var read, dbt's defaults are how the project was built: no record.
    ((one_target, no_var, parse_again), None),
], ids=["no run results, a var read", "parsed since, a var read in YAML", "parsed since, one target and no var"])
def test_a_compile_that_cannot_know_the_build_says_so(plain_built, tmp_path, changes, record):
    root = copy(plain_built, tmp_path)
    edit(root, "inc")
    for change in changes:
        change(root)
    edges, errors = lineage_into(root, "inc")
    # Compiled as dbt compiles by default, which here is how the project was built.
    assert edges == incremental_edges("plain", "y")
    assert [(e["node_id"], e["type"], e["msg"]) for e in errors] == (
        [("model.plain.inc", "MiscellaneousError", record)] if record else [])


def target_files(root):
    return {str(path.relative_to(root / "target")): path.read_bytes()
            for path in sorted((root / "target").rglob("*")) if path.is_file()}


def test_the_compile_writes_what_dbt_compile_writes(prod_built, tmp_path):
    ours, theirs = copy(prod_built, tmp_path / "ours"), copy(prod_built, tmp_path / "theirs")
    edit(ours, "inc")
    edit(theirs, "inc")
    before = target_files(ours)
    lineage_into(ours, "inc")
    run_dbt(theirs, "compile", "-s", "inc", *PROD_OPTIONS)
    after = target_files(ours)
    compiled = "compiled/released/models/inc.sql"
    assert after[compiled] == target_files(theirs)[compiled]
    assert 'from "prod"."main"."t"\n\nwhere x > (select max(x) from "prod"."main"."inc")' in after[compiled].decode()
    # Beside the model's compiled SQL, what dbt writes on each compile (its graph summary, and its partial-parse
    # file once it parsed the changed model): the manifest, the run results and the rest stay as they were.
    changed = sorted(name for name in after if before.get(name) != after[name])
    assert changed == [compiled, "graph_summary.json", "partial_parse.msgpack"]
