import pytest

from zolvane.cli.dbt.dialect import DBTDialect
from zolvane.cli.dbt.utils import delete_schema
from postgres import write_profiles

from support.warehouse_projects import generated_files, open_project

CI_SCHEMA = "zolvane_ci_acme_shop_42"  # what the CI runner makes of pull request 42 of acme/shop


def schemas(server):
    rows = server.execute("select schema_name from information_schema.schemata where schema_name like 'zolvane%'",
                          "shop")
    return sorted(name for (name,) in rows)


@pytest.mark.parametrize("schema", [
    "ci'; drop table main.customers; --", "two words", "main.customers", "acme-shop", "1st", "", "schéma",
    "ok\n", 'quoted"name', None,
])
def test_a_name_that_is_not_a_plain_identifier_is_refused_before_dbt_runs(shop_copy, schema):
    proj = open_project(shop_copy)
    proj.run_dbt_command = lambda *args, **kwargs: pytest.fail("dbt must not run")
    out, err, success = delete_schema(proj, schema)
    assert (out, success) == ("", False)
    assert repr(schema) in err
    assert generated_files(shop_copy) == []


def test_dry_run_logs_the_statement_then_the_schema_is_dropped(shop_postgres, postgres_server):
    postgres_server.execute(f"CREATE SCHEMA {CI_SCHEMA}; CREATE TABLE {CI_SCHEMA}.orders (id int)", "shop")
    proj = open_project(shop_postgres, DBTDialect.POSTGRES)

    out, err, success = delete_schema(proj, CI_SCHEMA, dry_run=True)
    assert f"DROP SCHEMA IF EXISTS {CI_SCHEMA} CASCADE;" in out
    assert (err, success) == ("", True)
    assert schemas(postgres_server) == [CI_SCHEMA]

    out, err, success = delete_schema(proj, CI_SCHEMA)
    assert (err, success) == ("", True)
    assert schemas(postgres_server) == []

    # Dropping a schema that is not there is no failure.
    assert delete_schema(proj, CI_SCHEMA)[1:] == ("", True)
    assert generated_files(shop_postgres) == []


def test_a_refused_connection_fails(shop_postgres, postgres_server):
    write_profiles(shop_postgres, "shop", dict(postgres_server.profile("shop", "main"), port=1))
    out, err, success = delete_schema(open_project(shop_postgres, DBTDialect.POSTGRES), CI_SCHEMA)
    assert not success
    assert "Connection refused" in out
    assert generated_files(shop_postgres) == []


def test_a_dbt_failure_without_an_error_heading_fails(shop_copy):
    # dbt reports an unset profile variable as a "Parsing Error", none of the headings looked for in its output:
    # only its own verdict tells.
    profiles = shop_copy / "profiles.yml"
    profiles.write_text(profiles.read_text().replace("env_var('SHOP_DUCKDB_PATH', 'shop.duckdb')",
                                                     "env_var('ZOLVANE_TEST_NEVER_SET')"))
    out, err, success = delete_schema(open_project(shop_copy), CI_SCHEMA)
    assert "Env var required but not provided" in out
    assert not success


def test_what_dbt_says_is_in_its_output_alone(shop_copy):
    # However dbt's run ends, the second value stays empty; here dbt also writes a warning to stderr.
    proj = open_project(shop_copy)
    run = proj.run_dbt_command
    proj.run_dbt_command = lambda *args, **kwargs: run(*args, **kwargs)[:1] + ("a warning\n", False)
    out, err, success = delete_schema(proj, CI_SCHEMA, dry_run=True)
    assert f"DROP SCHEMA IF EXISTS {CI_SCHEMA} CASCADE;" in out
    assert (err, success) == ("", False)
