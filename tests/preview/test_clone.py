"""Production clones, run SQL under the clone schema and run costs."""
import pathlib

import pytest

from zolvane.cli.dbt.clone import create_clone, generate_cloned_run_sql_files, get_run_costs
from zolvane.cli.dbt.dialect import DBTDialect
from support.warehouse_projects import generated_files, open_project

CLONE = "preview_clone"


@pytest.fixture
def clone_shop(shop_postgres, postgres_server):
    """The PostgreSQL shop with an aliased table model and an ephemeral model, parsed afresh. Its profile names
    the database with "dbname", as PostgreSQL profiles are usually written."""
    (shop_postgres / "models" / "marts" / "top_customers.sql").write_text(
        "{{ config(alias='best_customers') }}\nselect customer_id from {{ ref('customers') }}\n")
    (shop_postgres / "models" / "staging" / "order_facts.sql").write_text(
        "{{ config(materialized='ephemeral') }}\nselect order_id from {{ ref('stg_orders') }}\n")
    (shop_postgres / "target" / "manifest.json").unlink()
    yield shop_postgres
    postgres_server.execute(f"DROP SCHEMA IF EXISTS {CLONE} CASCADE", "shop")


def test_a_postgres_profile_names_its_database_with_dbname(shop_postgres):
    proj = open_project(shop_postgres, DBTDialect.POSTGRES)
    proj.get_db()
    assert proj.db == "shop"


def relations(server, schema=CLONE):
    rows = server.execute(f"select table_name from information_schema.tables where table_schema = '{schema}'",
                          "shop")
    return sorted(name for (name,) in rows)


def test_dry_run_shows_the_statements_and_changes_nothing(clone_shop, postgres_server):
    profiles = (clone_shop / "profiles.yml").read_bytes()
    proj = open_project(clone_shop, DBTDialect.POSTGRES)
    out, err, success = create_clone(proj, "shop", "main", CLONE, dry_run=True)
    assert (err, success) == ("", True)
    assert f"CREATE SCHEMA IF NOT EXISTS {CLONE}" in out
    cloned = sorted(line.strip() for line in out.splitlines() if "CREATE OR REPLACE TABLE" in line)
    # Tables and seeds under their relation names; no views, tests or ephemeral models.
    assert cloned == [f"CREATE OR REPLACE TABLE shop.{CLONE}.{name} CLONE shop.main.{name};" for name in (
        "best_customers", "customers", "latest_orders", "order_history", "payment_flows", "raw_customers",
        "raw_orders", "raw_payments")]
    assert postgres_server.execute(f"select 1 from information_schema.schemata where schema_name = '{CLONE}'",
                                   "shop") == []
    assert (clone_shop / "profiles.yml").read_bytes() == profiles
    assert generated_files(clone_shop) == []


def test_views_are_rebuilt_in_the_clone_schema(clone_shop, postgres_server):
    profiles = (clone_shop / "profiles.yml").read_bytes()
    proj = open_project(clone_shop, DBTDialect.POSTGRES)
    out, err, success = create_clone(proj, "shop", "main", CLONE, node_ids=["model.shop.stg_payments"])
    assert (err, success) == ("", True), out
    run_output, macro_output = out.split("\n\n", 1)
    assert "1 of 1 OK created sql view model preview_clone.stg_payments" in run_output
    assert "Running with dbt" in macro_output
    assert relations(postgres_server) == ["stg_payments"]
    assert (clone_shop / "profiles.yml").read_bytes() == profiles


def test_a_clone_the_warehouse_refuses_fails_and_rebuilds_no_view(clone_shop, postgres_server):
    proj = open_project(clone_shop, DBTDialect.POSTGRES)
    out, err, success = create_clone(proj, "shop", "main", CLONE,
                                     node_ids=["model.shop.customers", "model.shop.stg_payments"])
    assert success is False
    assert "Database Error" in out and "CLONE" in out
    assert relations(postgres_server) == []
    assert generated_files(clone_shop) == []


@pytest.mark.parametrize("prod_db, prod_schema, clone_schema, refused", [
    ("shop", "main", "", "clone schema ''"),
    ("shop", "main", "ci; drop schema main cascade", "clone schema 'ci; drop schema main cascade'"),
    ("shop", "main", "ci.other", "clone schema 'ci.other'"),
    ("shop", "main\n", "ci", "production schema 'main\\n'"),
    ("my-project", "main", "ci", "production database 'my-project'"),
    ("shop'--", "main", "ci", "production database \"shop'--\""),
])
def test_names_that_are_no_identifiers_are_refused_before_anything_runs(shop_copy, prod_db, prod_schema,
                                                                        clone_schema, refused):
    profiles = (shop_copy / "profiles.yml").read_bytes()
    proj = open_project(shop_copy)
    proj.run_dbt_command = lambda *args, **kwargs: pytest.fail("dbt must not run")
    out, err, success = create_clone(proj, prod_db, prod_schema, clone_schema, dry_run=True)
    assert (out, success) == ("", False)
    assert err.startswith(f"Refused to clone: the {refused} is not a plain SQL identifier")
    if refused.startswith("clone schema"):
        assert generate_cloned_run_sql_files(proj, clone_schema) == ("", err, False)
    assert (shop_copy / "profiles.yml").read_bytes() == profiles


def test_a_clone_schema_is_required(shop_copy):
    with pytest.raises(ValueError, match="^clone_schema argument is required$"):
        create_clone(open_project(shop_copy), "shop", "main", None)


def test_bigquery_names_are_backticked(bq_project):
    proj = bq_project(models=["customers"])
    macros = []

    def dbt_stand_in(command, **kwargs):  # no BigQuery adapter here: read the macro dbt would run
        macros.extend(p.read_text() for p in pathlib.Path(proj.macro_path).iterdir())
        return "", "", True

    proj.run_dbt_command = dbt_stand_in
    out, err, success = create_clone(proj, "my-project", "prod", "ci_42", ["model.warehouse.customers"])
    assert success is True
    (macro,) = macros
    assert "CREATE OR REPLACE TABLE `proj`.`ci_42`.`customers` CLONE `my-project`.`prod`.`customers`;\n" in macro
    assert "{% do run_query(clone_stmt) %}" in macro


def test_run_sql_is_rendered_under_the_clone_schema(shop_db):
    profiles = (shop_db / "profiles.yml").read_bytes()
    proj = open_project(shop_db)
    out, err, success = generate_cloned_run_sql_files(proj, CLONE, ["model.shop.stg_orders"])
    assert (out, err, success) == ('{"model.shop.stg_orders": true}', "", True)
    run_sql = (shop_db / "target" / "run" / "shop" / "models" / "staging" / "stg_orders.sql").read_text()
    assert f'"{CLONE}"."stg_orders' in run_sql
    assert (shop_db / "profiles.yml").read_bytes() == profiles


def test_run_costs_dry_run_each_model_with_its_run_sql(bq_project, bigquery):
    bigquery.add_table("proj.raw.customers", [("id", "INTEGER")], num_bytes=10**9)
    proj = bq_project(models=["customers"])
    run_sql = "create or replace table `proj`.`analytics`.`customers` as (select id from `proj`.`raw`.`customers`)"
    path = pathlib.Path(proj.run_sql_path) / "warehouse" / "models" / "customers.sql"
    path.parent.mkdir(parents=True)
    path.write_text(run_sql)
    # Without node ids every model of the manifest, which is loaded first.
    assert get_run_costs(proj) == [{"errors": [], "bytes_processed": 10**9, "cost": 0.005}]
    assert bigquery.queries == [(run_sql, True)]
