"""`zolvane describe` as a calling tool runs it: one JSON line on standard output, exit status 0."""
import json
import os
import shutil
import socket
import subprocess
import sys

import pytest

from support.dbt_projects import copy_project, run_dbt
from support.reports import importable_env
from support.warehouse_projects import generated_files

CUSTOMERS, STG_ORDERS = "model.shop.customers", "model.shop.stg_orders"


def describe_cli(root, *args, dialect="duckdb", env=None, command="describe"):
    done = subprocess.run(
        [sys.executable, "-m", "zolvane", command, *args, "--project-dir", str(root),
         "--target-dir", str(root / "target"), "--dialect", dialect, "--version", "1.8"],
        capture_output=True, text=True, timeout=300, env={**os.environ, **(env or {})},
    )
    return done


def one_json_line(done):
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("\n") and done.stdout.count("\n") == 1 and done.stdout.isascii()
    return json.loads(done.stdout)


def columns_of(catalog_path, node_id):
    return list(json.loads(catalog_path.read_text())["nodes"][node_id]["columns"])


def test_describe_on_duckdb_updates_the_catalog_by_default(shop_copy):
    catalog = shop_copy / "target" / "catalog.json"
    untouched_before = json.loads(catalog.read_text())["nodes"]["model.shop.order_history"]
    env = one_json_line(describe_cli(shop_copy, STG_ORDERS, CUSTOMERS,
                                     env={"SHOP_DUCKDB_PATH": str(shop_copy / "shop.duckdb")}))
    assert (env["success"], env["stderr"]) == (True, "")
    assert [[c["name"] for c in r["column_dict"]] for r in env["stdout"]] == [
        ["order_id", "customer_id", "order_date", "status"],
        ["customer_id", "first_name", "last_name", "first_order", "number_of_orders", "lifetime_value"]]
    assert columns_of(catalog, CUSTOMERS)[0] == "customer_id"
    assert json.loads(catalog.read_text())["nodes"]["model.shop.order_history"] == untouched_before
    assert generated_files(shop_copy) == []


def test_describe_on_postgres_runs_worker_processes(shop_postgres):
    catalog = shop_postgres / "target" / "catalog.json"
    before = catalog.read_text()
    done = describe_cli(shop_postgres, CUSTOMERS, "model.shop.latest_orders", STG_ORDERS, "--no-update",
                        dialect="postgres")
    env = one_json_line(done)
    assert env["success"]
    customers, missing, stg_orders = env["stdout"]
    assert customers["column_dict"][0] == {"name": "customer_id", "type": "integer"}
    assert missing["errors"][0]["msg"] == "No columns found for model.shop.latest_orders in database."
    assert stg_orders["column_dict"][-1] == {"name": "status", "type": "text"}
    assert catalog.read_text() == before
    assert generated_files(shop_postgres) == []


def test_a_failed_deferral_compile_reports_dbt_error_text(shop_copy, tmp_path):
    state = shutil.copytree(shop_copy / "target", tmp_path / "state")
    (shop_copy / "models" / "marts" / "broken.sql").write_text("select * from {{ ref('no_such_model') }}\n")
    done = describe_cli(shop_copy, CUSTOMERS, "--deferral-target-dir", str(state))
    env = one_json_line(done)
    assert (env["success"], env["stdout"]) == (False, "")
    assert "no_such_model" in env["stderr"] and "Compilation Error" not in env["stderr"]


def test_deferral_with_every_node_selected_is_an_error_envelope(shop_copy, tmp_path):
    nodes = list(json.loads((shop_copy / "target" / "manifest.json").read_text())["nodes"])
    done = describe_cli(shop_copy, *nodes, "--deferral-target-dir", str(tmp_path))
    assert one_json_line(done) == {"success": False, "stdout": "",
                                   "stderr": "All nodes selected, use dbt docs generate instead"}


def test_a_missing_project_folder_ends_with_status_1_and_no_envelope(tmp_path):
    done = describe_cli(tmp_path / "nowhere", CUSTOMERS)
    assert (done.returncode, done.stdout) == (1, "")
    assert "Traceback" in done.stderr


# Two describes at once: each, about to write the catalog, waits for the other to be about to write as well
# (bounded: a describe that keeps the other out of the catalog, from before it reads the warehouse until it is done,
# never sees it come). They tell each other over a socket pair, an end each.
SIDE_BY_SIDE = """
import contextlib, os

from support.reports import Channel, send, wait_for_report

OTHER = Channel(int(os.environ["OTHER_DESCRIBE_FD"]))

from zolvane.cli.project import DBTProject

save_catalog = DBTProject.save_catalog


def overlapping(self):
    send(OTHER.fd, "saving")
    with contextlib.suppress(TimeoutError):
        wait_for_report(OTHER, "saving", timeout=5)
    return save_catalog(self)


DBTProject.save_catalog = overlapping
from zolvane.cli.main import app
app()
"""


def test_two_describes_at_once_both_reach_the_catalog(shop_postgres, tmp_path):
    catalog_path = shop_postgres / "target" / "catalog.json"
    catalog = json.loads(catalog_path.read_text())
    for node in (CUSTOMERS, STG_ORDERS):
        catalog["nodes"][node]["columns"] = {}
    catalog_path.write_text(json.dumps(catalog))
    options = ["--project-dir", str(shop_postgres), "--target-dir", str(shop_postgres / "target"), "--dialect",
               "postgres", "--version", "1.8"]

    # Both ends stay open here until both describes have ended, so that neither sees the other's end close.
    ends = socket.socketpair()
    with ends[0], ends[1]:
        children = [subprocess.Popen([sys.executable, "-c", SIDE_BY_SIDE, "describe", node, *options],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     pass_fds=[end.fileno()],
                                     env={**os.environ, **importable_env(), "OTHER_DESCRIBE_FD": str(end.fileno())})
                    for node, end in zip((CUSTOMERS, STG_ORDERS), ends)]
        for child in children:
            out, err = child.communicate(timeout=300)
            assert child.returncode == 0, err
            assert json.loads(out)["success"], out

    assert columns_of(catalog_path, CUSTOMERS)[0] == "customer_id"
    assert columns_of(catalog_path, STG_ORDERS) == ["order_id", "customer_id", "order_date", "status"]


def dbt_runs(root):
    log = root / "logs" / "dbt.log"
    return log.read_text().count("Running with dbt=") if log.exists() else 0


def test_ids_the_project_lacks_are_answered_after_one_parse_for_all(shop_copy):
    unknown = [f"model.shop.no_such_model_{i}" for i in range(3)]
    runs_before = dbt_runs(shop_copy)

    env = one_json_line(describe_cli(shop_copy, unknown[0], CUSTOMERS, *unknown[1:], "--no-update",
                                     env={"SHOP_DUCKDB_PATH": str(shop_copy / "shop.duckdb")}))

    assert env["success"]
    assert [r["column_dict"] is not None for r in env["stdout"]] == [False, True, False, False]
    assert [r["errors"] for r in env["stdout"] if r["column_dict"] is None] == [
        [{"node_id": id, "type": "FileNotFoundError", "msg": f"Can't find relation {id} in manifest after compiling.",
          "dialect": "duckdb", "context": None}] for id in unknown]
    assert dbt_runs(shop_copy) - runs_before == 2  # one parse for the unknown ids, one macro run for customers


# A model built after the last `dbt docs generate`, the usual reason to describe it: a view on DuckDB, a table on
# PostgreSQL.
LATE_MODELS = {"duckdb": ("staging", "late_view"), "postgres": ("marts", "late_table")}
PAYMENTS_SOURCE = "source.shop.shop_raw.raw_payments"


@pytest.mark.parametrize("dialect", ["duckdb", "postgres"])
def test_a_model_built_since_the_catalog_gets_the_entry_dbt_would_write(dialect, request, tmp_path):
    root = request.getfixturevalue("shop_copy" if dialect == "duckdb" else "shop_postgres")
    env = {"SHOP_DUCKDB_PATH": str(root / "shop.duckdb")} if dialect == "duckdb" else {}
    folder, name = LATE_MODELS[dialect]
    late = f"model.shop.{name}"
    (root / "models" / folder / f"{name}.sql").write_text(
        "select order_id, status as order_status from {{ ref('stg_orders') }}\n")
    (root / "models" / "marts" / f"{name}_reader.sql").write_text(f"select * from {{{{ ref('{name}') }}}}\n")
    run_dbt(root, "run", "--select", name)
    catalog_path = root / "target" / "catalog.json"
    before = json.loads(catalog_path.read_text())

    env_out = one_json_line(describe_cli(root, late, CUSTOMERS, PAYMENTS_SOURCE, dialect=dialect, env=env))

    assert (env_out["success"], env_out["stderr"]) == (True, "")
    assert [[c["name"] for c in r["column_dict"]] for r in env_out["stdout"]] == [
        ["order_id", "order_status"],
        ["customer_id", "first_name", "last_name", "first_order", "number_of_orders", "lifetime_value"],
        ["id", "order_id", "payment_method", "amount"]]
    after = json.loads(catalog_path.read_text())
    assert {n: e for n, e in after["nodes"].items() if n not in (late, CUSTOMERS)} == {
        n: e for n, e in before["nodes"].items() if n != CUSTOMERS}
    # A source's columns go where dbt keeps it.
    assert [(c["name"], c["index"]) for c in after["sources"][PAYMENTS_SOURCE]["columns"].values()] == [
        ("id", 0), ("order_id", 1), ("payment_method", 2), ("amount", 3)]
    assert {n: e for n, e in after["sources"].items() if n != PAYMENTS_SOURCE} == {
        n: e for n, e in before["sources"].items() if n != PAYMENTS_SOURCE}
    assert after["metadata"] == before["metadata"]

    # dbt's own entry for the model differs only where the warehouse alone knows (the owner) and in the column
    # indexes, which describe counts from 0.
    documented = copy_project(root, tmp_path / "documented")
    if dialect == "duckdb":
        shutil.copy(root / "shop.duckdb", documented / "shop.duckdb")
    run_dbt(documented, "docs", "generate")
    expected = json.loads((documented / "target" / "catalog.json").read_text())["nodes"][late]
    expected["metadata"]["owner"] = None
    for column in expected["columns"].values():
        column["index"] -= 1
    assert json.dumps(after["nodes"][late]) == json.dumps(expected)

    # The next lineage takes the model's columns from the catalog: its reader's star stands for them.
    lineage = one_json_line(describe_cli(root, f"{late}_reader", "--filter", "as_is", dialect=dialect, env=env,
                                         command="lineage"))
    assert lineage["stdout"]["errors"] == []
    assert {(link["source"], link["target"]) for link in lineage["stdout"]["lineage"]["links"]} == {
        (f"{late}.order_id", f"{late}_reader.order_id"), (f"{late}.order_status", f"{late}_reader.order_status")}
