import pytest
from sqlglot import exp

from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.lineage.parse import get_table_lineage_only, polyparse
from zolvane.cli.project import DBTProject

MODELS = ["model.shop.stg_orders", "model.shop.stg_payments", "model.shop.int_order_payments",
          "model.shop.customers", "model.shop.order_history", "model.shop.payment_flows"]
PARENTS = ["seed.shop.raw_orders", "source.shop.shop_raw.raw_payments"]


@pytest.fixture(scope="module")
def shop(shop_built):
    return DBTProject(dbt_root_path=str(shop_built), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8,
                      dbt_profiles_dir=str(shop_built), manifest_req=True, catalog_req=True)


def replaced(project, node_id):
    return project.get_relation_name(node_id).replace('"', "").replace(".", "_____").lower()


def test_polyparse_on_the_shop(shop):
    # int_order_payments with its parents and its children.
    result = polyparse(shop, ["model.shop.int_order_payments"], 1, 1, True, recompile_if_necessary=False)
    assert len(result) == 9
    (sql_replaced, ast_replaced, schema_replaced, table_dag, table_dag_with_parents, errors, find_replace,
     node_lookup, paths) = result

    assert errors == []
    assert set(table_dag) == set(MODELS)
    assert set(table_dag_with_parents) == set(MODELS + PARENTS)
    assert set(paths) == set(MODELS + PARENTS)
    assert paths["model.shop.customers"] == "models/marts/customers.sql"

    # Every supported node of the project has a relation name and its replaced identifier; tests have none.
    assert not any(n.startswith("test.") for n in node_lookup)
    assert set(MODELS + PARENTS + ["model.shop.latest_orders"]) <= set(node_lookup)
    assert all(find_replace[node_lookup[n]] == replaced(shop, n) for n in MODELS + PARENTS)
    # The schema covers every catalog relation, selected or not.
    assert schema_replaced[replaced(shop, "model.shop.latest_orders")] == {
        "customer_id": "integer", "order_id": "integer", "order_date": "date", "status": "varchar"}

    assert set(sql_replaced) == set(ast_replaced) == {replaced(shop, n) for n in MODELS}
    customers = ast_replaced[replaced(shop, "model.shop.customers")]
    assert isinstance(customers, exp.Expression)
    assert {t.name for t in customers.find_all(exp.Table)} >= {
        replaced(shop, "model.shop.stg_customers"), replaced(shop, "model.shop.int_order_payments")}
    # Qualified: every column of the optimized tree names its table.
    assert all(c.table for c in customers.find_all(exp.Column))
    assert replaced(shop, "model.shop.stg_customers") in sql_replaced[replaced(shop, "model.shop.customers")]


def test_table_lineage_only_on_the_shop(shop):
    col_graph, table_graph, errors, paths = get_table_lineage_only(shop, ["model.shop.int_order_payments"], -1, 1)
    assert col_graph["links"] == [] and errors == {}
    assert {n["id"] for n in table_graph["nodes"]} == set(MODELS[2:])
    assert {(l["source"], l["target"]) for l in table_graph["links"]} == {
        ("model.shop.int_order_payments", n) for n in MODELS[3:]}
    assert paths["model.shop.payment_flows"] == "models/marts/payment_flows.sql"


def test_polyparse_of_the_whole_shop(shop):
    sql_replaced, _, schema_replaced, table_dag, _, errors, _, node_lookup, paths = polyparse(
        shop, recompile_if_necessary=False)
    assert errors == []
    processed = [n for n in table_dag if not n.startswith(("source.", "seed."))]
    assert set(sql_replaced) == {replaced(shop, n) for n in processed}
    assert "analysis.shop.order_status_counts" in processed
    assert set(paths) == set(table_dag)
