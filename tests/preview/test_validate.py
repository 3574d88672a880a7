"""Warehouse validation: the reading of each dialect's answer, EXPLAIN through generated dbt macros on DuckDB and
PostgreSQL (in worker processes), and BigQuery dry runs through the real client."""
import json
import types

import pytest

from zolvane.cli.dbt.dialect import DBTDialect
from zolvane.cli.preview.validate import get_validation_parallel, process_validation_dialect
from postgres import write_profiles
from support.warehouse_projects import generated_files, open_project

SQL = "select id\nfrom orders"
SNOWFLAKE_PLAN = json.dumps([{"content": json.dumps({"GlobalStats": {"bytesAssigned": 1048576}})}])
FAILED_RUN = "12:00:00  Encountered an error while running operation: Database Error\n  002003 (42S02): SQL " \
             "compilation error: Object 'ORDERS' does not exist\n"
PLANNING = "Error occurred during query planning: "


def database_error(msg, sql=SQL, dialect="postgres", kind="DatabaseError"):
    context = {"sql": sql, "adj_rules": "[]"} if sql else None
    return {"node_id": "model.p.orders", "type": kind, "msg": msg, "dialect": dialect, "context": context}


@pytest.mark.parametrize(
    "dialect, output, errors, bytes_processed, cost",
    [
        ("snowflake", ("ok", SNOWFLAKE_PLAN, SQL), [], 1048576, 1048576 * 5 * 1e-12),
        ("snowflake", (FAILED_RUN, None, SQL),
         [database_error("SQL compilation error: Object 'ORDERS' does not exist", dialect="snowflake")], None, None),
        ("postgres", (FAILED_RUN, None, SQL),
         [database_error("002003 (42S02): SQL compilation error: Object 'ORDERS' does not exist")], None, None),
        ("databricks", ("ok", json.dumps([{"plan": PLANNING, "ok": True}, {"plan": "Table not found", "ok": None}]),
                        SQL), [database_error("Table not found", dialect="databricks")], None, None),
        ("databricks", ("ok", json.dumps([{"plan": PLANNING.strip(), "ok": False}, {"plan": "x"}]), SQL), [], None,
         None),
        ("redshift", ("ok", json.dumps([{"QUERY PLAN": "Seq Scan on orders"}]), SQL), [], None, None),
        # The query never ran and dbt named no error: that is no validation.
        ("postgres", ("12:00:00  Parsing Error\n  Env var required but not provided\n", None, SQL),
         [database_error("12:00:00  Parsing Error\n  Env var required but not provided", kind="MiscellaneousError")],
         None, None),
        ("duckdb", ("", None, SQL),
         [database_error("The validation query did not run and dbt reported no error", dialect="duckdb",
                         kind="MiscellaneousError")], None, None),
        ("postgres", ("", None, None), [database_error("No compiled sql found.", sql=None)], None, None),
        ("bigquery", (("Syntax error: Unexpected keyword FROM at [1:8]", None, None), None, SQL),
         [database_error("Syntax error: Unexpected keyword FROM at [1:8]", dialect="bigquery")], None, None),
        ("bigquery", ((None, 2 * 10**12, 10.0), None, SQL), [], 2 * 10**12, 10.0),
    ],
)
def test_the_answer_of_each_dialect_is_read(dialect, output, errors, bytes_processed, cost):
    proj = types.SimpleNamespace(dialect=DBTDialect(dialect))
    record = process_validation_dialect(proj, "model.p.orders", output).to_dict()
    assert record == {"errors": errors, "bytes_processed": bytes_processed, "cost": cost}


def test_duckdb_validation_with_the_static_check(shop_db):
    proj = open_project(shop_db, manifest_req=True, catalog_req=True)
    env = get_validation_parallel(proj, ["model.shop.customers", "model.shop.missing", "model.shop.stg_orders"],
                                  [None, None, "select id from nowhere"], only_check_database=False)
    valid, missing, rejected = env["stdout"]
    assert valid == {"errors": [], "bytes_processed": None, "cost": None}
    assert missing["errors"] == [{"node_id": "model.shop.missing", "type": "DatabaseError",
                                  "msg": "No compiled sql found.", "dialect": "duckdb", "context": None}]
    (error,) = rejected["errors"]
    assert error["msg"].startswith("Catalog Error: Table with name nowhere does not exist!")
    # The context holds the model's SQL, never the EXPLAIN around it.
    assert error["context"] == {"sql": "select id from nowhere", "adj_rules": "[]"}
    assert generated_files(shop_db) == []


def test_postgres_validation_runs_in_worker_processes(shop_postgres, worker_pools):
    proj = open_project(shop_postgres, DBTDialect.POSTGRES, manifest_req=True)
    env = get_validation_parallel(proj, ["model.shop.customers", "model.shop.latest_orders", "model.shop.stg_orders"])
    assert worker_pools == [{"n_jobs": 3, "start_method": "spawn"}]
    customers, latest, orders = env["stdout"]
    assert customers == orders == {"errors": [], "bytes_processed": None, "cost": None}
    (error,) = latest["errors"]
    assert error["type"] == "DatabaseError" and 'syntax error at or near "row_number"' in error["msg"]
    assert "qualify row_number()" in error["context"]["sql"]
    assert generated_files(shop_postgres) == []


def test_a_warehouse_that_refuses_the_connection_gives_a_record(shop_postgres, postgres_server):
    write_profiles(shop_postgres, "shop", dict(postgres_server.profile("shop", "main"), port=1))
    proj = open_project(shop_postgres, DBTDialect.POSTGRES)
    (record,) = get_validation_parallel(proj, ["model.shop.stg_orders"])["stdout"]
    (error,) = record["errors"]
    assert error["type"] == "DatabaseError" and "Connection refused" in error["msg"]
    assert generated_files(shop_postgres) == []


def test_bigquery_validation_is_a_dry_run(bq_project, bigquery):
    bigquery.add_table("proj.raw.customers", [("id", "INTEGER")], num_bytes=2 * 10**12)
    proj = bq_project(models=["customers", "broken"],
                      compiled={"customers": "select id from `proj`.`raw`.`customers`",
                                "broken": "select id\nfrom `proj`.`raw`.`customers` where"})
    (valid,) = get_validation_parallel(proj, ["model.warehouse.customers"])["stdout"]
    assert valid == {"errors": [], "bytes_processed": 2 * 10**12, "cost": 10.0}
    (broken,) = get_validation_parallel(proj, ["model.warehouse.broken"])["stdout"]
    assert broken["errors"][0]["msg"].startswith("Syntax error: ")
    assert broken["errors"][0]["context"]["sql"] == "select id\nfrom `proj`.`raw`.`customers` where"
    assert bigquery.queries == [("select id from `proj`.`raw`.`customers`", True),
                                ("select id\nfrom `proj`.`raw`.`customers` where", True)]
