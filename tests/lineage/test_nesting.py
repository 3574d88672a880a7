"""SQL nested deeper than sqlglot's parser takes: that model gets one record naming the depth and the limit, the
others are answered, on every road of the lineage command and in validation; the process never dies of it."""
import json
import os
import subprocess
import sys

import pytest

from support.dbt_projects import run_dbt
from .conftest import write_duckdb_project

LIMIT = 250
PARSER_OVERFLOW = 10_000  # subqueries in FROM this deep overflow the stack of sqlglot's compiled parser
PLANNABLE = 600  # deeper than the limit, within what DuckDB plans
# Parentheses in strings and comments are no nesting: far more of them than the limit, and the model is answered.
UNBALANCED = "(" * (2 * LIMIT)


def nested(depth):
    return "select a from " + "(select a from " * depth + "{{ ref('base') }}" + ") as x" * depth + "\n"


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    root = tmp_path_factory.mktemp("nesting") / "nest"
    write_duckdb_project(root, {}, {
        "base": "select 1 as a, 2 as b\n",
        "plain": f"-- {UNBALANCED}\nselect a, b + 1 as c, '{UNBALANCED}' as note from {{{{ ref('base') }}}}\n",
        "deep": nested(PARSER_OVERFLOW),
        "plannable": nested(PLANNABLE),
    })
    run_dbt(root, "run", "--select", "base", "plain")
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


@pytest.mark.parametrize("settings", [
    {},
    {"ZOLVANE_LINEAGE_PARALLEL_MIN_MODELS": "1", "ZOLVANE_LINEAGE_WORKERS": "1"},
    {"ZOLVANE_LINEAGE_PARALLEL_MIN_MODELS": "1", "ZOLVANE_LINEAGE_WORKERS": "2"},
], ids=["one process", "one worker in process", "worker processes"])
def test_lineage_answers_every_model_but_the_one_nested_too_deep(project, settings):
    out = run_command(project, "lineage", "model.nest.deep", "model.nest.plain", "--filter", "as_is", "--filter",
                      "transform", env=settings)

    assert [(e["type"], e["node_id"], e["msg"]) for e in out["errors"]] == [too_deep("model.nest.deep",
                                                                                      PARSER_OVERFLOW)]
    edges = {(link["source"], link["target"]) for link in out["lineage"]["links"]}
    assert edges == {("model.nest.base.a", "model.nest.plain.a"), ("model.nest.base.b", "model.nest.plain.c")}


def test_validation_beyond_the_database_records_the_nesting(project):
    out = run_command(project, "validate", "model.nest.plannable", "model.nest.plain", "--no-only-check-database")

    plannable, plain = out
    assert [(e["type"], e["node_id"], e["msg"]) for e in plannable["errors"]] == [too_deep("model.nest.plannable",
                                                                                          PLANNABLE)]
    assert plain["errors"] == []
