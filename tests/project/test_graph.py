import networkx as nx
import pytest

from zolvane.cli.dbt.dialect import DBTDialect


def edges(graph):
    return set(graph.edges)


def test_model_graph_of_the_shop(shop_built, open_project):
    project = open_project(shop_built)
    project.build_model_graph()
    graph = project.model_graph
    assert isinstance(graph, nx.DiGraph) and not graph.graph
    assert set(graph.nodes) == {
        "model.shop.stg_customers", "model.shop.stg_orders", "model.shop.stg_payments",
        "model.shop.int_order_payments", "model.shop.customers", "model.shop.order_history",
        "model.shop.latest_orders", "model.shop.payment_flows", "analysis.shop.order_status_counts",
    }
    assert ("model.shop.customers", "model.shop.int_order_payments") in edges(graph)  # child to parent
    assert ("analysis.shop.order_status_counts", "model.shop.stg_orders") in edges(graph)

    # A built graph stays until a rebuild is asked for.
    project.build_model_graph(include_sources=True)
    assert project.model_graph is graph
    project.build_model_graph(include_sources=True, rebuild=True)
    with_sources = project.model_graph
    assert ("model.shop.stg_payments", "source.shop.shop_raw.raw_payments") in edges(with_sources)
    assert ("model.shop.stg_orders", "seed.shop.raw_orders") in edges(with_sources)
    assert not any(n.startswith("test.") for n in with_sources)


def test_reconnection_through_removed_nodes(shop_fresh, open_project):
    project = open_project(shop_fresh)
    project.manifest = {
        "parent_map": {
            "model.p.a": ["metric.p.x"],
            "metric.p.x": ["model.p.b", "model.p.a"],
            "model.p.b": ["seed.p.s"],
            "test.p.t": ["model.p.b"],
            "seed.p.s": [],
            "snapshot.p.snap": ["model.p.b"],
        }
    }
    project.build_model_graph()
    assert set(project.model_graph.nodes) == {"model.p.a", "model.p.b", "snapshot.p.snap"}
    # a reaches b through the removed x; the a -> x -> a loop adds no self-loop.
    assert edges(project.model_graph) == {("model.p.a", "model.p.b"), ("snapshot.p.snap", "model.p.b")}


def test_relation_names_of_the_shop(shop_built, open_project):
    project = open_project(shop_built)
    assert project.get_relation_name("model.shop.customers") == '"shop"."main"."customers"'
    assert project.get_relation_name("source.shop.shop_raw.raw_payments") == '"shop"."main"."raw_payments"'
    assert project.get_relation_name("model.shop.nothing") is None


ENTRY = {"database": "db", "schema": "sch", "name": "orders", "alias": "orders_v2"}


@pytest.mark.parametrize(
    "dialect, entry, expected",
    [
        (DBTDialect.POSTGRES, {**ENTRY, "relation_name": '"DB"."SCH"."X"'}, '"DB"."SCH"."X"'),
        (DBTDialect.POSTGRES, {**ENTRY, "relation_name": ""}, ""),
        (DBTDialect.POSTGRES, ENTRY, "db.sch.orders_v2"),
        (DBTDialect.POSTGRES, {**ENTRY, "alias": None, "relation_name": None}, "db.sch.orders"),
        (DBTDialect.BIGQUERY, ENTRY, "`db`.`sch`.`orders_v2`"),
        (DBTDialect.DATABRICKS, {k: v for k, v in ENTRY.items() if k != "alias"}, "`db`.`sch`.`orders`"),
        (DBTDialect.SNOWFLAKE, {**ENTRY, "schema": None}, None),
        (DBTDialect.SNOWFLAKE, {}, None),
    ],
)
def test_relation_name_rules(shop_fresh, open_project, dialect, entry, expected):
    project = open_project(shop_fresh, dialect=dialect)
    project.manifest = {"nodes": {"model.p.orders": entry, "source.p.s.t": ENTRY}, "sources": {"source.p.s.t": entry}}
    assert project.get_relation_name("model.p.orders") == expected
    assert project.get_relation_name("source.p.s.t") == expected  # sources come from "sources" only
