import json
import os
import pathlib
import shutil
import subprocess
import sys

import networkx as nx
import pytest
import sqlglot
from sqlglot.optimizer.qualify import qualify

from support.reports import Channel, child_env
from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.project import DBTProject


def replaced(relation, dialect="duckdb"):
    name = relation.replace(".", "_____")
    return name.upper() if dialect == "snowflake" else name


class Project:
    """A hand-made parse result: models named by dbt id, SQL written with replaced relation names."""

    def __init__(self, dialect="duckdb"):
        self.dialect = dialect
        self.sql, self.schema, self.lookup, self.trees = {}, {}, {}, {}
        self.dag = nx.DiGraph()

    def relation(self, node_id, columns, sql=None, parents=(), prepared=True):
        relation = "db.main." + node_id.split(".")[-1]
        name = replaced(relation, self.dialect)
        self.lookup[node_id] = relation
        self.schema[name] = dict(columns)
        self.dag.add_node(node_id)
        for parent in parents:
            self.dag.add_edge(node_id, parent)
        if sql is not None:
            self.sql[name] = sql
            if not prepared:  # taken as parsed, for trees that qualification would refuse
                self.trees[name] = sqlglot.parse_one(sql, read=self.dialect)
        return name

    def prepare(self, sql):
        """The tree as the SQL preparation hands it on: qualified against the catalog."""
        schema = {k: v for k, v in self.schema.items() if v}
        return qualify(sqlglot.parse_one(sql, read=self.dialect), schema=schema, dialect=self.dialect,
                       validate_qualify_columns=False, quote_identifiers=False, identify=False)

    def parse_result(self, *args, **kwargs):
        find_replace = {rel: replaced(rel, self.dialect) for rel in self.lookup.values()}
        # get_lineage takes the trees it is given apart: each call gets its own.
        asts = {k: self.trees[k].copy() if k in self.trees else self.prepare(v) for k, v in self.sql.items()}
        paths = {n: f"models/{n.split('.')[-1]}.sql" for n in self.dag}
        return ({k: v for k, v in self.sql.items()}, asts, self.schema, self.dag.copy(), self.dag, [],
                find_replace, dict(self.lookup), paths)


@pytest.fixture
def lineage_mod():
    import zolvane.cli.lineage.lineage as lineage

    return lineage


@pytest.fixture
def run_lineage(lineage_mod, monkeypatch):
    """Runs get_lineage on a Project through a patched polyparse; returns (edges, nodes, result)."""

    class Proj:
        def __init__(self, dialect):
            self.dialect = dialect

    def run(project, filters=None, **kwargs):
        monkeypatch.setattr(lineage_mod, "polyparse", lambda *a, **k: project.parse_result(*a, **k))
        args = [] if filters is None else [filters]
        result = lineage_mod.get_lineage(Proj(project.dialect), None, 0, 1, *args)
        col = result[0]
        edges = {(l["source"], l["target"], tuple(sorted(l["ntype"]))) for l in col["links"]}
        return edges, [n["id"] for n in col["nodes"]], result

    return run


def write_duckdb_project(root, seeds, models):
    """The files of a dbt-duckdb project named as its folder, whose models are tables: its settings, the seeds
    (name -> CSV text) and the models (name -> SQL)."""
    name = root.name
    (root / "models").mkdir(parents=True)
    (root / "seeds").mkdir()
    (root / "dbt_project.yml").write_text(
        f"name: {name}\nversion: '1.0'\nconfig-version: 2\nprofile: {name}\n"
        f"models:\n  {name}:\n    +materialized: table\n")
    (root / "profiles.yml").write_text(
        f"{name}:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: {name}.duckdb\n"
        "      schema: main\n      threads: 1\n")
    for seed, rows in seeds.items():
        (root / "seeds" / f"{seed}.csv").write_text(rows)
    for model, sql in models.items():
        (root / "models" / f"{model}.sql").write_text(sql.strip() + "\n")


def open_duckdb_project(root, build=False):
    """A dbt-duckdb project with its own profiles.yml, its manifest and catalog loaded; with `build`, first
    built in this process (dbt seed, run and docs generate). The shell's dbt settings are left out."""
    with pytest.MonkeyPatch.context() as mp:
        for name in ("DBT_TARGET_PATH", "DBT_PROFILES_DIR", "SHOP_DUCKDB_PATH"):
            mp.delenv(name, raising=False)

        def project(**loaded):
            return DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8,
                              dbt_profiles_dir=str(root), **loaded)

        if build:
            builder = project()
            for command in (["seed"], ["run"], ["docs", "generate"]):
                out, err, ok = builder.run_dbt_command(command, write_json=True)
                assert ok, out + err
        return project(manifest_req=True, catalog_req=True)


BAKERY = pathlib.Path(__file__).parents[2] / "examples" / "bakery"


@pytest.fixture(scope="session")
def bakery_built(tmp_path_factory):
    """A built copy of the example project (dbt seed, run and docs generate). Read-only."""
    root = shutil.copytree(BAKERY, tmp_path_factory.mktemp("bakery") / "bakery",
                           ignore=shutil.ignore_patterns("target", "logs", "*.duckdb*"))
    open_duckdb_project(root, build=True)
    return root


# A child that prints the whole-project lineage of a built dbt-duckdb project as one JSON text.
WHOLE_PROJECT = """
import json, sys
from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.lineage.lineage import get_lineage
from zolvane.cli.project import DBTProject

root = sys.argv[1]
proj = DBTProject(dbt_root_path=root, dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8, dbt_profiles_dir=root,
                  manifest_req=True, catalog_req=True)
col, table, errors, paths = get_lineage(proj, None, 0, 1, [], False)
print(json.dumps([col, table, [e.to_dict() for e in errors], paths]))
"""


def whole_project_run(root, hash_seed, workers=False):
    """The finished child that computed the whole-project lineage of a built project in a fresh interpreter with
    the given hash seed; with `workers`, over worker processes whatever the project's size."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("DBT_", "ZOLVANE_"))}
    env["PYTHONHASHSEED"] = hash_seed
    if workers:
        env.update(ZOLVANE_LINEAGE_PARALLEL_MIN_MODELS="1", ZOLVANE_LINEAGE_WORKERS="2")
    done = subprocess.run([sys.executable, "-c", WHOLE_PROJECT, str(root)], cwd=root, env=env, capture_output=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout)[0]["links"]
    return done


def whole_project_lineage(root, hash_seed, workers=False):
    """The output of whole_project_run."""
    return whole_project_run(root, hash_seed, workers).stdout


def model_ids(root):
    manifest = json.loads((root / "target" / "manifest.json").read_text())
    return [k for k, v in manifest["nodes"].items() if v["resource_type"] == "model"]


needs_two_cores = pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2,
                                     reason="one core: the command keeps to one process")

MISBEHAVING_WORKER = pathlib.Path(__file__).with_name("misbehaving_worker.py")


@pytest.fixture
def worker_notes(tmp_path):
    """Settings that load misbehaving_worker.py into the lineage workers of a child process (see there), the
    folder of their notes and the channel they report their notes to as well."""
    site, notes = tmp_path / "site", tmp_path / "notes"
    site.mkdir()
    notes.mkdir()
    shutil.copy(MISBEHAVING_WORKER, site / "sitecustomize.py")
    with Channel.named(tmp_path / "reports") as reports:
        env = child_env(reports)
        env["PYTHONPATH"] = os.pathsep.join([str(site), env["PYTHONPATH"]])
        yield {**env, "LINEAGE_WORKER_NOTES": str(notes)}, notes, reports


# The command as a user runs it, with Python's own Ctrl-C handling even when this test process was started with
# SIGINT ignored (its children inherit that).
RUN_COMMAND = ("import runpy, signal; signal.signal(signal.SIGINT, signal.default_int_handler); "
               "runpy.run_module('zolvane', run_name='__main__')")

def lineage_options(root, node_ids=None):
    """The `lineage` command's options for the models `node_ids` (by default every model) of `root`, each analysed
    once."""
    return [*(node_ids or model_ids(root)), "--project-dir", str(root), "--target-dir", str(root / "target"),
            "--dialect", "duckdb", "--version", "1.8", "--predecessor-depth", "1", "--successor-depth", "0"]


def lineage_command(root, settings, node_ids=None):
    """The `lineage` command on the models `node_ids` (by default every model) of `root`, over two workers; its
    process is not started yet."""
    env = {**os.environ, "DBT_PROFILES_DIR": str(root), "ZOLVANE_LINEAGE_WORKERS": "2",
           "ZOLVANE_LINEAGE_PARALLEL_MIN_MODELS": "0", **settings}
    command = [sys.executable, "-c", RUN_COMMAND, "lineage", *lineage_options(root, node_ids)]
    return {"args": command, "env": env, "cwd": root, "stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
