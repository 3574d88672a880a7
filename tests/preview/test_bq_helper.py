"""BigQuery dry runs and table schemas through the real client against the local BigQuery server."""
import pytest

from zolvane.cli.preview._bq_helper import bq_describe, bq_dry_run, bq_error_parse
from .bigquery_server import schema_field


@pytest.mark.parametrize(
    "text, message",
    [
        ("quota exceeded", "quota exceeded"),
        ("GET a?prettyPrint=false: b?prettyPrint=false: last", "last"),
        ("first paragraph\n\nGET a?prettyPrint=false: detail", "first paragraph"),
        ("\n\nPOST a?prettyPrint=false: b", ""),
        ("POST a?prettyPrint=false: ", ""),
    ],
)
def test_error_text_is_cut_to_the_message(text, message):
    assert bq_error_parse(Exception(text)) == message


@pytest.fixture
def warehouse(bigquery):
    bigquery.add_table("proj.raw.customers", [("id", "INTEGER"), ("name", "STRING")], num_bytes=4000)
    bigquery.add_table("proj.raw.orders", [("id", "INTEGER"), ("customer_id", "INTEGER")], num_bytes=10**12)
    bigquery.add_table("proj.raw.empty", [], num_bytes=0)
    bigquery.add_table(
        "proj.raw.profiles",
        [("id", "INTEGER"), schema_field("address", "RECORD", schema_field("city", "STRING")), ("tags", "STRING")],
    )
    return bigquery


@pytest.mark.parametrize(
    "query, result",
    [
        ("select id from `proj`.`raw`.`customers`", (None, 4000, 4000 * 5 * 1e-12)),
        ("select o.id from raw.orders o join raw.customers c on o.customer_id = c.id", (None, 10**12 + 4000,
                                                                                        (10**12 + 4000) * 5 * 1e-12)),
        ("select * from raw.empty", (None, 0, 0.0)),
        ("select id frm raw.customers", ("Syntax error: Invalid expression / Unexpected token at [1:17]", None, None)),
        ("select * from raw.missing", ("Not found: Table proj:raw.missing was not found in location US", None, None)),
    ],
)
def test_dry_run_reports_bytes_and_cost_or_the_message(bq_project, warehouse, query, result):
    proj = bq_project()
    assert bq_dry_run(proj, query) == result
    assert warehouse.queries == [(query, True)]
    assert len(proj.connections) == 1


@pytest.mark.parametrize("query", [None, ""])
def test_dry_run_without_sql_sends_nothing(bq_project, warehouse, query):
    proj = bq_project()
    assert bq_dry_run(proj, query) == ("No compiled sql found.", None, None)
    assert warehouse.requests == [] and len(proj.connections) == 1


def test_connection_failures_are_raised(bq_project):
    proj = bq_project()

    def refuse():
        raise RuntimeError("Could not connect")

    proj.get_dbt_connection = refuse
    for call in (lambda: bq_dry_run(proj, None), lambda: bq_describe(proj, "proj.raw.customers")):
        with pytest.raises(RuntimeError, match="Could not connect"):
            call()


@pytest.mark.parametrize("name", ["`proj`.`raw`.`profiles`", "proj.raw.profiles"])
def test_describe_lists_top_level_columns(bq_project, warehouse, name):
    assert bq_describe(bq_project(), name) == (
        "",
        [{"name": "id", "type": "INTEGER"}, {"name": "address", "type": "RECORD"}, {"name": "tags", "type": "STRING"}],
    )


def test_describe_of_a_table_without_fields_and_of_a_missing_one(bq_project, warehouse):
    proj = bq_project()
    assert bq_describe(proj, "`proj`.`raw`.`empty`") == ("", [])
    assert bq_describe(proj, "`proj`.`raw`.`gone`") == ("Not found: Table proj:raw.gone was not found in location US",
                                                         None)
