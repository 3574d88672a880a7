"""Column lineage of the shop dbt project, end to end: dbt artifacts, polyparse and get_lineage."""
import json
import os
import shutil
import subprocess
import sys

import pytest

from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.lineage.lineage import get_lineage
from zolvane.cli.project import DBTProject

ALL_KINDS = ["as_is", "transform", "filter", "group_by", "join_key"]


def node(name):
    """'stg_orders.order_id' -> the model's column; 'seed:raw_orders.id' and 'source:raw_payments.id' likewise."""
    kind, _, rest = name.rpartition(":")
    prefix = {"": "model.shop.", "seed": "seed.shop.", "source": "source.shop.shop_raw.",
              "analysis": "analysis.shop."}[kind]
    return prefix + rest


def expand(rows):
    """Rows of (output column, input columns, types) -> a set of (input, output, sorted types)."""
    return {(node(i), node(out), tuple(sorted(types))) for out, inputs, types in rows for i in inputs}


IOP = "int_order_payments"
JOIN_KEYS = ["stg_orders.order_id", "stg_payments.order_id"]
CUST_COLS = ["customer_id", "first_name", "last_name", "first_order", "number_of_orders", "lifetime_value"]
IOP_COLS = ["order_id", "customer_id", "order_date", "status", "payment_method", "amount"]
WINDOW_W = [f"{IOP}.customer_id", f"{IOP}.order_date", f"{IOP}.order_id"]

# Hand-checked lineage of every model and the analysis with every edge kind.
EVERYTHING = expand([
    ("stg_customers.customer_id", ["seed:raw_customers.id"], ["as_is"]),
    ("stg_customers.first_name", ["seed:raw_customers.first_name"], ["as_is"]),
    ("stg_customers.last_name", ["seed:raw_customers.last_name"], ["as_is"]),
    ("stg_orders.order_id", ["seed:raw_orders.id"], ["as_is"]),
    ("stg_orders.customer_id", ["seed:raw_orders.user_id"], ["as_is"]),
    ("stg_orders.order_date", ["seed:raw_orders.order_date"], ["as_is"]),
    ("stg_orders.status", ["seed:raw_orders.status"], ["as_is"]),
    # The source and the seed raw_payments are one relation; the source, in the graph and later, names it.
    ("stg_payments.payment_id", ["source:raw_payments.id"], ["as_is"]),
    ("stg_payments.order_id", ["source:raw_payments.order_id"], ["as_is"]),
    ("stg_payments.payment_method", ["source:raw_payments.payment_method"], ["as_is"]),
    ("stg_payments.amount", ["source:raw_payments.amount"], ["transform"]),
    # Two CTEs joined ON the order ids.
    *[(f"{IOP}.{c}", JOIN_KEYS, ["join_key"]) for c in IOP_COLS if c != "order_id"],
    (f"{IOP}.order_id", ["stg_orders.order_id"], ["as_is", "join_key"]),
    (f"{IOP}.order_id", ["stg_payments.order_id"], ["join_key"]),
    *[(f"{IOP}.{c}", [f"stg_orders.{c}"], ["as_is"]) for c in ("customer_id", "order_date", "status")],
    *[(f"{IOP}.{c}", [f"stg_payments.{c}"], ["as_is"]) for c in ("payment_method", "amount")],
    # QUALIFY reaches every projection.
    *[(f"latest_orders.{c}", ["stg_orders.customer_id", "stg_orders.order_date"], ["qualify"])
      for c in ("order_id", "status")],
    ("latest_orders.customer_id", ["stg_orders.customer_id"], ["as_is", "qualify"]),
    ("latest_orders.customer_id", ["stg_orders.order_date"], ["qualify"]),
    ("latest_orders.order_date", ["stg_orders.order_date"], ["as_is", "qualify"]),
    ("latest_orders.order_date", ["stg_orders.customer_id"], ["qualify"]),
    ("latest_orders.order_id", ["stg_orders.order_id"], ["as_is"]),
    ("latest_orders.status", ["stg_orders.status"], ["as_is"]),
    # The named window w brings its PARTITION BY and ORDER BY columns as transforms.
    *[(f"order_history.{c}", [f"{IOP}.{c}"], ["as_is"]) for c in ("customer_id", "order_id", "order_date", "amount")],
    ("order_history.running_total", [f"{IOP}.amount", *WINDOW_W], ["transform"]),
    ("order_history.order_rank", WINDOW_W, ["transform"]),
    # UNION ALL: both branches write the same columns; WHERE reaches every projection.
    ("payment_flows.order_id", [f"{IOP}.order_id"], ["as_is"]),
    ("payment_flows.amount", [f"{IOP}.amount"], ["as_is", "transform"]),
    *[(f"payment_flows.{c}", [f"{IOP}.payment_method"], ["filter"]) for c in ("order_id", "amount", "flow")],
    # customers: its CTE's WHERE, GROUP BY and HAVING reach the CTE's columns through their projections and
    # every column through the LEFT JOIN key (kinds composed along each path).
    *[(f"customers.{c}", ["stg_customers.customer_id"], ["join_key"]) for c in CUST_COLS[1:]],
    ("customers.customer_id", ["stg_customers.customer_id"], ["as_is", "join_key"]),
    *[(f"customers.{c}", [f"stg_customers.{c}"], ["as_is"]) for c in ("first_name", "last_name")],
    *[(f"customers.{c}", [f"{IOP}.customer_id"], ["group_by", "join_key"]) for c in CUST_COLS],
    *[(f"customers.{c}", [f"{IOP}.status"], ["filter", "join_key"]) for c in CUST_COLS],
    *[(f"customers.{c}", [f"{IOP}.amount"], ["having", "join_key"]) for c in CUST_COLS[:5]],
    ("customers.lifetime_value", [f"{IOP}.amount"], ["having", "join_key", "transform"]),
    ("customers.first_order", [f"{IOP}.order_date"], ["transform"]),
    ("customers.number_of_orders", [f"{IOP}.order_id"], ["transform"]),
    ("analysis:order_status_counts.status", ["stg_orders.status"], ["as_is", "group_by"]),
    ("analysis:order_status_counts.orders", ["stg_orders.status"], ["group_by"]),
])

KINDS = {"as_is": {"as_is"}, "transform": {"transform"}, "filter": {"filter", "having", "qualify"},
         "group_by": {"group_by"}, "join_key": {"join_key"}}


def restricted(edges, kind):
    """The edges with a kind that the filter keeps, each with those kinds only."""
    out = set()
    for source, target, kinds in edges:
        kept = tuple(k for k in kinds if k in KINDS[kind])
        if kept:
            out.add((source, target, kept))
    return out


def open_shop(root):
    return DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8,
                      dbt_profiles_dir=str(root), manifest_req=True, catalog_req=True)


def edge_set(col):
    return {(link["source"], link["target"], tuple(sorted(link["ntype"]))) for link in col["links"]}


@pytest.fixture(scope="module")
def lineage_by_filters(shop_built, tmp_path_factory):
    """get_lineage of the whole shop project for each filter list, with one project object. It works on a copy:
    the SQL preparation may run dbt for nodes without compiled SQL (the seeds), which rewrites target/."""
    root = shutil.copytree(shop_built, tmp_path_factory.mktemp("lineage") / "shop")
    proj = open_shop(root)
    cases = [[], *([k] for k in ALL_KINDS), ALL_KINDS]
    return {tuple(f): get_lineage(proj, None, 0, 1, f) for f in cases}


def test_whole_project_with_every_kind(lineage_by_filters):
    col, table, errors, paths = lineage_by_filters[()]
    assert edge_set(col) == EVERYTHING
    assert edge_set(lineage_by_filters[tuple(ALL_KINDS)][0]) == EVERYTHING
    # Catalog columns of the graph's relations are nodes even without edges; seed raw_payments' columns go by
    # the source's id.
    ids = {n["id"] for n in col["nodes"]}
    assert {"seed.shop.raw_customers.id", "model.shop.customers.lifetime_value",
            "source.shop.shop_raw.raw_payments.amount"} <= ids
    assert not any(i.startswith("seed.shop.raw_payments.") for i in ids)
    assert all("_____" not in i for i in ids)
    assert {(l["source"], l["target"]) for l in table["links"]} >= {
        ("model.shop.stg_orders", "model.shop.int_order_payments"),
        ("source.shop.shop_raw.raw_payments", "model.shop.stg_payments")}
    assert paths["model.shop.customers"] == "models/marts/customers.sql"
    assert not [e for e in errors if e.type.value == "CycleError"]


@pytest.mark.parametrize("kind", ALL_KINDS)
def test_whole_project_one_kind_at_a_time(lineage_by_filters, kind):
    # A filter picks among the kinds of whole paths: a join key reached through a CTE's copy is kept with
    # "join_key" alone.
    assert edge_set(lineage_by_filters[(kind,)][0]) == restricted(EVERYTHING, kind)


def test_cycle_record(shop_copy):
    # The second branch of a recursive CTE swaps its two columns: a cycle among intermediate columns.
    (shop_copy / "models" / "marts" / "order_pairs.sql").write_text(
        "with recursive pairs(a, b, depth) as (\n"
        "    select order_id, customer_id, 1 from {{ ref('stg_orders') }}\n"
        "    union all\n"
        "    select b, a, depth + 1 from pairs where depth < 2\n"
        ")\n"
        "select a, b from pairs\n")
    proj = open_shop(shop_copy)
    stdout, stderr, success = proj.dbt_compile(["model.shop.order_pairs"], update_manifest=True)
    assert success, stdout + stderr
    col, _, errors, _ = get_lineage(proj, ["model.shop.order_pairs"], 0, 0)
    [cycle] = [e for e in errors if e.type.value == "CycleError"]
    assert cycle.node_id == "shop_____main_____order_pairs"
    assert cycle.msg in ("Cycle detected: [('pairs.a', 'pairs.b'), ('pairs.b', 'pairs.a')]",
                         "Cycle detected: [('pairs.b', 'pairs.a'), ('pairs.a', 'pairs.b')]")
    assert "with recursive" in cycle.context["sql"].lower() and cycle.context["adj_rules"] == "[]"
    assert not [l for l in col["links"] if l["target"].startswith("model.shop.order_pairs.")]


def test_same_bytes_whatever_the_hash_seed(shop_built):
    # Kinds and nodes must come in a fixed order, never in the order of a set of texts.
    def lineage_output(seed):
        env = {k: v for k, v in os.environ.items() if not k.startswith("DBT_")}
        env["PYTHONHASHSEED"] = seed
        done = subprocess.run(
            [sys.executable, "-m", "zolvane", "lineage", "model.shop.customers", "model.shop.latest_orders",
             "--project-dir", str(shop_built), "--target-dir", str(shop_built / "target"), "--dialect", "duckdb",
             "--version", "1.8", "--predecessor-depth", "3"],
            cwd=shop_built, env={**env, "DBT_PROFILES_DIR": str(shop_built)}, capture_output=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return done.stdout

    first = lineage_output("1")
    assert json.loads(first)["success"]
    assert lineage_output("2") == first
