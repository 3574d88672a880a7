"""The commands on the shared shop project, with real dbt, run as a calling tool runs them."""
import json

import pytest

from .helpers import run_cli


def options(root):
    return ["--project-dir", str(root), "--target-dir", str(root / "target"), "--dialect", "duckdb", "--version", "1.8"]


def envelope_of(out):
    assert out.returncode == 0, out.stderr
    [line] = out.stdout.splitlines()
    assert line.isascii()
    env = json.loads(line)
    assert list(env) == ["success", "stdout", "stderr"]
    return env


def test_parse_writes_the_manifest(shop_fresh):
    env = envelope_of(run_cli("parse", *options(shop_fresh)))
    assert env["success"] is True
    assert (shop_fresh / "target" / "manifest.json").exists()


@pytest.mark.parametrize(
    "words, success, says",
    [
        (["ls", "--resource-type", "model", "--output", "name"], True, "int_order_payments"),
        (["run", "--select", "no_such_model+", "--fail-fast"], True, "does not match any enabled nodes"),
        (["compile", "--select", "customers", "--vars", "{not yaml"], False, ""),
    ],
)
def test_dbt_runs_the_words_it_is_given(shop_copy, words, success, says):
    env = envelope_of(run_cli("dbt", *options(shop_copy), *words))
    assert env["success"] is success
    assert says in env["stdout"] + env["stderr"]


def test_dbt_without_a_sub_command_reports_the_error(shop_built):
    env = envelope_of(run_cli("dbt", *options(shop_built)))
    assert (env["success"], env["stdout"]) == (False, "")
    assert env["stderr"]


def test_table_only_lineage_of_a_mart(shop_built):
    env = envelope_of(run_cli("lineage", "model.shop.customers", *options(shop_built), "--table-only", "--filter", "as_is"))
    assert env["success"] is True
    out = env["stdout"]
    assert list(out) == ["original_file_paths", "lineage", "table_lineage", "errors"]
    assert (out["lineage"]["nodes"], out["lineage"]["links"], out["errors"]) == ([], [], [])
    assert out["original_file_paths"]["model.shop.customers"] == "models/marts/customers.sql"
    links = {(link["source"], link["target"]) for link in out["table_lineage"]["links"]}
    assert ("model.shop.stg_customers", "model.shop.customers") in links


@pytest.mark.parametrize("filters", [["as_is"], ["as_is", "join_key"]])
def test_column_lineage_of_a_mart_builds_the_filtered_edge_kinds(shop_built, filters):
    words = [w for f in filters for w in ("--filter", f)]
    env = envelope_of(run_cli("lineage", "model.shop.customers", *options(shop_built), *words))
    out = env["stdout"]
    assert (env["success"], out["errors"]) == (True, [])
    edges = {(link["source"], link["target"]): set(link["ntype"]) for link in out["lineage"]["links"]}
    assert edges[("model.shop.stg_customers.first_name", "model.shop.customers.first_name")] == {"as_is"}
    assert set().union(*edges.values()) == set(filters)
    assert {"model.shop.customers", "model.shop.stg_customers"} <= {n["id"] for n in out["table_lineage"]["nodes"]}


def test_lineage_output_is_the_same_whatever_the_hash_seed(shop_built):
    # Nothing in the output may take its order from a set of texts.
    words = ["lineage", "model.shop.customers", "model.shop.order_history", *options(shop_built),
             "--predecessor-depth", "3"]
    first, second = (run_cli(*words, env={"PYTHONHASHSEED": seed}) for seed in ("1", "2"))
    assert envelope_of(first)["success"] is True
    assert first.stdout == second.stdout
