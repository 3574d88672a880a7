"""Deeply nested SQL: every model that DuckDB builds gets its lineage, on every road of the lineage command and in
validation; SQL nested deeper than the parser is given gets one record naming the depth and the limit, the other
models are answered, and the process never dies of it."""
import json
import os
import subprocess
import sys

import pytest

from support.dbt_projects import run_dbt
from .conftest import write_duckdb_project

LIMIT = 5000
BEYOND = 10_000  # subqueries in FROM this deep overflowed the stack of sqlglot's compiled parser
# Parentheses in strings and comments are no nesting: far more of them than the limit, and the model is answered.
UNBALANCED = "(" * (2 * LIMIT)


def nested(depth):
    return "select a from " + "(select a from " * depth + "{{ ref('base') }}" + ") as x" * depth


# Each as deep as DuckDB builds it (its expression depth stops at 1,000; parenthesised arithmetic at 500).
DEEP = {
    "subqueries": nested(990),
    "coalesced": "select " + "coalesce(" * 990 + "a" + ", b)" * 990 + " as c from {{ ref('base') }}",
    "cased": "select " + "case when a > 0 then " * 990 + "a" + " else b end" * 990 + " as c from {{ ref('base') }}",
    "summed": "select " + "(" * 495 + "a" + " + b)" * 495 + " as c from {{ ref('base') }}",
    # No parentheses at all, and as deep for the parser.
    "negated": "select a from {{ ref('base') }} where " + "not " * 990 + "b = 1",
}
DEEP_EDGES = {
    ("subqueries", "a", "a"),
    ("coalesced", "a", "c"), ("coalesced", "b", "c"),
    ("cased", "a", "c"), ("cased", "b", "c"),
    ("summed", "a", "c"), ("summed", "b", "c"),
    ("negated", "a", "a"),
}
PLAIN_EDGES = {("plain", "a", "a"), ("plain", "b", "c")}


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    root = tmp_path_factory.mktemp("nesting") / "nest"
    write_duckdb_project(root, {}, {
        "base": "select 1 as a, 2 as b\n",
        "plain": f"-- {UNBALANCED}\nselect a, b + 1 as c, '{UNBALANCED}' as note from {{{{ ref('base') }}}}\n",
        "beyond": nested(BEYOND),
        **DEEP,
    })
    run_dbt(root, "run", "--exclude", "beyond")
    run_dbt(root, "docs", "generate")
    run_dbt(root, "compile")
    return root


def run_command(root, *args, env=None):
    done = subprocess.run(
        [sys.executable, "-m", "zolvane", *args, "--project-dir", str(root), "--target-dir", str(root / "target"),
         "--dialect", "duckdb", "--version", "1.8"],
        capture_output=True, text=True, timeout=600, env={**os.environ, **(env or {})})
    assert done.returncode == 0, done.stderr[-3000:]
    envelope = json.loads(done.stdout)
    assert envelope["success"], envelope["stderr"]
    return envelope["stdout"]


def too_deep(node_id, depth):
    return ("ParseError", node_id, f"Parentheses nested {depth} levels deep: at most {LIMIT} levels can be parsed")


def model_edges(links):
    """(model, upstream column of base, model column) of every link into a model."""
    edges = set()
    for link in links:
        source, target = link["source"].split("."), link["target"].split(".")
        assert source[:3] == ["model", "nest", "base"], link
        edges.add((target[2], source[3], target[3]))
    return edges


@pytest.mark.parametrize("settings", [
    {},
    {"ZOLVANE_LINEAGE_PARALLEL_MIN_MODELS": "1", "ZOLVANE_LINEAGE_WORKERS": "1"},
    {"ZOLVANE_LINEAGE_PARALLEL_MIN_MODELS": "1", "ZOLVANE_LINEAGE_WORKERS": "2"},
], ids=["one process", "one worker in process", "worker processes"])
def test_lineage_of_models_as_deep_as_the_warehouse_builds_them(project, settings):
    models = [f"model.nest.{name}" for name in ["beyond", "plain", *DEEP]]
    out = run_command(project, "lineage", *models, "--filter", "as_is", "--filter", "transform", env=settings)

    assert [(e["type"], e["node_id"], e["msg"]) for e in out["errors"]] == [too_deep("model.nest.beyond", BEYOND)]
    assert model_edges(out["lineage"]["links"]) == DEEP_EDGES | PLAIN_EDGES


def test_validation_beyond_the_database_of_deep_models(project):
    out = run_command(project, "validate", "model.nest.beyond", "model.nest.coalesced", "model.nest.subqueries",
                      "model.nest.negated", "--no-only-check-database")

    beyond, *deep = out
    # DuckDB refuses the model too deep for the parser first.
    assert [e["node_id"] for e in beyond["errors"]] == ["model.nest.beyond"]
    assert [model["errors"] for model in deep] == [[], [], []]
