import json
import os
import re
import shutil
import types

import pytest

from zolvane.cli.dbt.dialect import DBTDialect
from zolvane.cli.lib.errors import ZolvaneCliError, ZolvaneErrorType
from zolvane.cli.preview.describe import describe, describe_parallel, process_describe_output
from postgres import write_profiles

from support.warehouse_projects import generated_files, open_project, without_macro_folder

CUSTOMERS = "model.shop.customers"
STG_ORDERS = "model.shop.stg_orders"
UNKNOWN = "model.shop.no_such_model"
CUSTOMERS_COLUMNS = ["customer_id", "first_name", "last_name", "first_order", "number_of_orders", "lifetime_value"]
STG_ORDERS_COLUMNS = ["order_id", "customer_id", "order_date", "status"]


def names(record):
    return [c["name"] for c in record["column_dict"]]


class Warehouse:
    """Stands in for dbt and a warehouse that cannot be reached from here: it reads the generated macro, keeps the
    query it holds and writes `rows` where the macro's result table would be written."""

    def __init__(self, proj, rows):
        self.proj, self.rows, self.queries = proj, rows, []
        proj.run_dbt_command = self

    def __call__(self, command, **kwargs):
        with open(os.path.join(self.proj.macro_path, command[1] + ".zolvane.sql")) as f:
            macro = f.read()
        self.queries.append(macro.split("{% set preview %}\n")[1].split("\n{% endset %}")[0])
        result_path = re.search(r"to_json\('(.*)'\)", macro).group(1)
        with open(result_path, "w") as f:
            json.dump(self.rows, f)
        return "dbt output", "", True


SNOWFLAKE_ROWS = [
    {"name": "ID", "type": "NUMBER(38,0)", "kind": "COLUMN", "null?": "Y", "default": None, "primary key": "N"},
    {"name": "NOTE", "type": "VARCHAR(16777216)", "kind": "COLUMN", "null?": "Y", "default": None, "primary key": "N"},
]
DATABRICKS_ROWS = [
    {"col_name": "id", "data_type": "bigint", "comment": None},
    {"col_name": "day", "data_type": "date", "comment": None},
    {"col_name": "", "data_type": "", "comment": ""},
    {"col_name": "# Partition Information", "data_type": "", "comment": ""},
    {"col_name": "# col_name", "data_type": "data_type", "comment": "comment"},
    {"col_name": "day", "data_type": "date", "comment": None},
]
DATABRICKS_CLUSTERED_ROWS = [
    {"col_name": "id", "data_type": "bigint", "comment": None},
    {"col_name": "# Clustering Information", "data_type": "", "comment": ""},
    {"col_name": "id", "data_type": "bigint", "comment": None},
]
REDSHIFT_ROWS = [
    {"database_name": "dev", "schema_name": "main", "table_name": "customers", "column_name": "id",
     "ordinal_position": 1, "data_type": "integer", "is_nullable": "YES"},
    {"database_name": "dev", "schema_name": "main", "table_name": "customers", "column_name": "name",
     "ordinal_position": 2, "data_type": "character varying(256)", "is_nullable": "YES"},
]
POSTGRES_ROWS = [
    {"table_catalog": "analytics", "table_schema": "o'hara", "table_name": "orders", "column_name": "id",
     "ordinal_position": 1, "data_type": "integer", "udt_name": "int4"},
    {"table_catalog": "analytics", "table_schema": "o'hara", "table_name": "orders", "column_name": "placed_at",
     "ordinal_position": 2, "data_type": "timestamp without time zone", "udt_name": "timestamp"},
]


@pytest.mark.parametrize("dialect, relation, rows, query, columns", [
    (DBTDialect.SNOWFLAKE, "ANALYTICS.MAIN.ORDERS", SNOWFLAKE_ROWS, "DESCRIBE TABLE ANALYTICS.MAIN.ORDERS\n",
     [("ID", "NUMBER(38,0)"), ("NOTE", "VARCHAR(16777216)")]),
    (DBTDialect.DATABRICKS, "`main`.`shop`.`orders`", DATABRICKS_ROWS, "DESCRIBE TABLE `main`.`shop`.`orders`\n",
     [("id", "bigint"), ("day", "date")]),
    (DBTDialect.DATABRICKS, "`main`.`shop`.`orders`", DATABRICKS_CLUSTERED_ROWS,
     "DESCRIBE TABLE `main`.`shop`.`orders`\n", [("id", "bigint")]),
    (DBTDialect.REDSHIFT, '"dev"."main"."customers"', REDSHIFT_ROWS,
     'SHOW COLUMNS FROM TABLE "dev"."main"."customers"\n', [("id", "integer"), ("name", "character varying(256)")]),
    (DBTDialect.POSTGRES, '"analytics"."o\'hara"."orders"', POSTGRES_ROWS,
     "SELECT * FROM information_schema.columns WHERE table_schema = 'o''hara' AND table_name = 'orders' "
     "ORDER BY ordinal_position\n",
     [("id", "integer"), ("placed_at", "timestamp without time zone")]),
], ids=["snowflake", "databricks partitioned", "databricks clustered", "redshift", "postgres"])
def test_column_query_and_rows_per_warehouse(shop_copy, dialect, relation, rows, query, columns):
    proj = open_project(shop_copy, dialect, manifest_req=True)
    proj.manifest["nodes"][CUSTOMERS]["relation_name"] = relation
    warehouse = Warehouse(proj, rows)

    result = describe(proj, CUSTOMERS).to_dict()

    assert warehouse.queries == [query]
    assert result == {"errors": [], "column_dict": [{"name": n, "type": t} for n, t in columns]}
    assert generated_files(shop_copy) == []


class BigQueryClient:
    """The client the BigQuery adapter's connection holds, as far as the column lookup uses it."""

    def __init__(self, tables):
        self.tables, self.asked = tables, []

    def get_table(self, name):
        self.asked.append(name)
        if name not in self.tables:
            raise Exception(f"404 GET https://bigquery.googleapis.com/bigquery/v2/projects/p/datasets/d/tables/"
                            f"{name}?prettyPrint=false: Not found: Table {name}\n\nLocation: US\nJob ID: 1")
        fields = [types.SimpleNamespace(name=n, field_type=t, mode="NULLABLE", fields=()) for n, t in self.tables[name]]
        return types.SimpleNamespace(schema=fields)


def test_bigquery_columns_come_from_the_table_schema(shop_copy):
    proj = open_project(shop_copy, DBTDialect.BIGQUERY, manifest_req=True)
    client = BigQueryClient({"p.d.orders": [("id", "INTEGER"), ("address", "RECORD")], "p.d.empty": []})
    proj.get_dbt_connection = lambda: setattr(proj, "connection", types.SimpleNamespace(handle=client))
    nodes = proj.manifest["nodes"]
    for node_id, table in [(CUSTOMERS, "orders"), (STG_ORDERS, "missing"), ("model.shop.stg_customers", "empty")]:
        nodes[node_id]["relation_name"] = f"`p`.`d`.`{table}`"

    found, missing, empty = (describe(proj, n).to_dict() for n in (CUSTOMERS, STG_ORDERS, "model.shop.stg_customers"))

    assert client.asked == ["p.d.orders", "p.d.missing", "p.d.empty"]
    assert found == {"errors": [], "column_dict": [{"name": "id", "type": "INTEGER"},
                                                    {"name": "address", "type": "RECORD"}]}
    assert [(e["type"], e["msg"]) for e in missing["errors"]] == [("FileNotFoundError", "Not found: Table p.d.missing")]
    assert [(e["type"], e["msg"]) for e in empty["errors"]] == [
        ("DatabaseError", "No columns found for model.shop.stg_customers in database.")]


@pytest.mark.parametrize("out, columns, kind, msg", [
    ("ok", [{"name": "a", "type": "int"}], None, None),
    # columns win over an error heading in the output
    ("Database Error x", [{"name": "a", "type": "int"}], None, None),
    ("x Database Error\n  relation does not exist\n Database Error again ", None,
     ZolvaneErrorType.DATABASE_ERROR, "relation does not exist\n Database Error again"),
    ("Database Error: gone", [], ZolvaneErrorType.DATABASE_ERROR, ": gone"),
    ("dbt said nothing useful", [], ZolvaneErrorType.DATABASE_ERROR, "No columns found for model.shop.m in database."),
    ("Runtime Error\n  no such table", None, ZolvaneErrorType.FILE_NOT_FOUND, "Runtime Error\n  no such table"),
    ("", None, ZolvaneErrorType.FILE_NOT_FOUND, ""),
    (None, None, ZolvaneErrorType.FILE_NOT_FOUND, ""),
])
def test_lookup_outcomes_become_one_record(shop_copy, out, columns, kind, msg):
    proj = open_project(shop_copy, DBTDialect.POSTGRES)
    record = process_describe_output(proj, "model.shop.m", (out, columns))
    if kind is None:
        assert record.to_dict() == {"errors": [], "column_dict": columns}
    else:
        assert (record.errors, record.column_dict) == ([ZolvaneCliError("model.shop.m", kind, msg, "postgres")], None)
        assert record.to_dict()["column_dict"] is None


def test_duckdb_describes_in_node_order_and_updates_only_the_described_nodes(shop_db):
    catalog_path = shop_db / "target" / "catalog.json"
    before = json.loads(catalog_path.read_text())
    before["nodes"][CUSTOMERS]["columns"]["dropped_since"] = {"type": "TEXT", "index": 9, "name": "dropped_since",
                                                              "comment": None}
    catalog_path.write_text(json.dumps(before))
    old_reader = open(catalog_path)
    without_macro_folder(shop_db)
    proj = open_project(shop_db)

    env = describe_parallel(proj, [STG_ORDERS, UNKNOWN, CUSTOMERS], update=True)

    assert env["success"] is True and env["stderr"] == ""
    first, unknown, last = env["stdout"]
    assert names(first) == STG_ORDERS_COLUMNS and names(last) == CUSTOMERS_COLUMNS
    assert unknown == {"errors": [{
        "node_id": UNKNOWN, "type": "FileNotFoundError",
        "msg": f"Can't find relation {UNKNOWN} in manifest after compiling.", "dialect": "duckdb", "context": None,
    }], "column_dict": None}

    after = json.loads(catalog_path.read_text())
    assert after["nodes"][CUSTOMERS]["columns"] == {
        c["name"]: {"type": c["type"], "index": i, "name": c["name"], "comment": None}
        for i, c in enumerate(last["column_dict"])}
    assert list(after["nodes"][STG_ORDERS]["columns"]) == STG_ORDERS_COLUMNS
    untouched = [n for n in before["nodes"] if n not in (CUSTOMERS, STG_ORDERS)]
    assert {n: after["nodes"][n] for n in untouched} == {n: before["nodes"][n] for n in untouched}
    assert after["sources"] == before["sources"] and after["metadata"] == before["metadata"]
    # The file was replaced, not rewritten in place: a reader of the former file still reads all of it.
    assert json.loads(old_reader.read()) == before
    old_reader.close()
    assert generated_files(shop_db) == []
    assert not (shop_db / "macros").exists()  # made for the macros, gone with them


def test_a_node_added_since_the_manifest_is_found_after_one_parse(shop_db):
    (shop_db / "models" / "marts" / "late_arrival.sql").write_text("select 1 as id, 'x' as label\n")
    proj = open_project(shop_db)
    assert proj.run_dbt_command(["run", "-s", "late_arrival"], write_json=False)[2]
    catalog_before = (shop_db / "target" / "catalog.json").read_text()

    env = describe_parallel(proj, ["model.shop.late_arrival"], update=False)

    assert names(env["stdout"][0]) == ["id", "label"]
    assert "model.shop.late_arrival" in json.loads((shop_db / "target" / "manifest.json").read_text())["nodes"]
    assert (shop_db / "target" / "catalog.json").read_text() == catalog_before


def test_update_without_any_columns_leaves_the_catalog_alone(shop_db):
    (shop_db / "target" / "catalog.json").unlink()  # would have to be generated if it were read
    env = describe_parallel(open_project(shop_db), [UNKNOWN], update=True)
    assert env["success"] and env["stdout"][0]["column_dict"] is None
    assert not (shop_db / "target" / "catalog.json").exists()


def test_no_nodes_is_an_empty_result_on_every_dialect(shop_copy):
    for dialect in DBTDialect:
        env = describe_parallel(open_project(shop_copy, dialect), [], update=True)
        assert env == {"success": True, "stdout": [], "stderr": ""}


def test_deferral_compiles_the_first_unselected_node_first(shop_db, tmp_path):
    state = shutil.copytree(shop_db / "target", tmp_path / "state")
    shutil.rmtree(shop_db / "target" / "compiled")
    manifest_nodes = json.loads((shop_db / "target" / "manifest.json").read_text())["nodes"]
    selected, compiled_first = list(manifest_nodes)[:2]
    proj = open_project(shop_db, deferral_target_path=str(state))

    env = describe_parallel(proj, [selected], defer=True)

    assert env["success"] and env["stdout"][0]["errors"] == []
    compiled_dir = shop_db / "target" / "compiled" / "shop"
    assert [str(p.relative_to(compiled_dir)) for p in compiled_dir.rglob("*.sql")] == [
        manifest_nodes[compiled_first]["original_file_path"]]

    with pytest.raises(Exception, match="^All nodes selected, use dbt docs generate instead$"):
        describe_parallel(proj, list(manifest_nodes), defer=True)


def test_postgres_describes_in_worker_processes(shop_postgres, postgres_server):
    without_macro_folder(shop_postgres)
    proj = open_project(shop_postgres, DBTDialect.POSTGRES)
    nodes = [CUSTOMERS, UNKNOWN, "model.shop.latest_orders", STG_ORDERS, "model.shop.nope_too", "seed.shop.raw_orders"]

    env = describe_parallel(proj, nodes, update=True)

    assert env["success"]
    records = env["stdout"]
    assert names(records[0]) == CUSTOMERS_COLUMNS
    assert [c["type"] for c in records[0]["column_dict"]] == ["integer", "text", "text", "date", "bigint", "numeric"]
    assert [e["msg"] for e in records[1]["errors"]] == [f"Can't find relation {UNKNOWN} in manifest after compiling."]
    # built nowhere: the shop's QUALIFY model does not run on PostgreSQL
    assert [(e["type"], e["msg"]) for e in records[2]["errors"]] == [
        ("DatabaseError", "No columns found for model.shop.latest_orders in database.")]
    assert names(records[3]) == STG_ORDERS_COLUMNS
    assert records[4]["errors"][0]["type"] == "FileNotFoundError"
    assert names(records[5]) == ["id", "user_id", "order_date", "status"]

    catalog = json.loads((shop_postgres / "target" / "catalog.json").read_text())
    assert [(c["name"], c["index"]) for c in catalog["nodes"][CUSTOMERS]["columns"].values()] == [
        (name, i) for i, name in enumerate(CUSTOMERS_COLUMNS)]
    assert generated_files(shop_postgres) == []
    assert not (shop_postgres / "macros").exists()


def test_a_refused_connection_is_an_error_record_per_node(shop_postgres, postgres_server):
    write_profiles(shop_postgres, "shop", dict(postgres_server.profile("shop", "main"), port=1))
    env = describe_parallel(open_project(shop_postgres, DBTDialect.POSTGRES), [CUSTOMERS, STG_ORDERS])
    assert env["success"]
    for record, node_id in zip(env["stdout"], [CUSTOMERS, STG_ORDERS]):
        [error] = record["errors"]
        assert (error["node_id"], error["type"]) == (node_id, "DatabaseError")
        assert "Connection refused" in error["msg"]
    assert generated_files(shop_postgres) == []
