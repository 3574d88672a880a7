import networkx as nx
import pytest

from ops_support import (ANALYSIS, CUSTOMERS, FLOWS, HISTORY, INT_PAYMENTS, LATEST, RAW_ORDERS, STG_CUSTOMERS,
                         STG_ORDERS, STG_PAYMENTS, project)


@pytest.fixture(scope="module")
def proj(shop_built):
    # Reads the built project's manifest; nothing is written.
    p = project(shop_built)
    p.mount_manifest()
    return p


def test_empty_selection_is_every_manifest_node_in_order(proj):
    for empty in (None, []):
        nodes = proj.get_node_list(empty, 5, 5)
        assert nodes == list(proj.manifest["nodes"])
        assert RAW_ORDERS in nodes and any(n.startswith("test.") for n in nodes)


def test_single_id_is_returned_as_given(proj):
    given = [INT_PAYMENTS]
    assert proj.get_node_list(given, 3, 3) is given


@pytest.mark.parametrize(
    "ids, up, down, expected",
    [
        ([HISTORY, CUSTOMERS], 0, 0, {HISTORY, CUSTOMERS}),
        ([HISTORY, HISTORY], 0, 0, {HISTORY}),
        ([HISTORY, RAW_ORDERS], 0, 0, {HISTORY}),
        # parents one level up, without the seed behind stg_customers
        ([CUSTOMERS, LATEST], 1, 0, {CUSTOMERS, LATEST, INT_PAYMENTS, STG_CUSTOMERS, STG_ORDERS}),
        ([CUSTOMERS, HISTORY], 2, 0, {CUSTOMERS, HISTORY, INT_PAYMENTS, STG_CUSTOMERS, STG_ORDERS, STG_PAYMENTS}),
        ([STG_PAYMENTS, STG_CUSTOMERS], 0, 1, {STG_PAYMENTS, STG_CUSTOMERS, INT_PAYMENTS, CUSTOMERS}),
        ([STG_ORDERS, STG_CUSTOMERS], 0, None,
         {STG_ORDERS, STG_CUSTOMERS, INT_PAYMENTS, CUSTOMERS, HISTORY, FLOWS, LATEST, ANALYSIS}),
        ([FLOWS, LATEST], None, 0, {FLOWS, LATEST, INT_PAYMENTS, STG_ORDERS, STG_PAYMENTS}),
    ],
)
def test_ancestors_and_descendants(proj, ids, up, down, expected):
    nodes = proj.get_node_list(ids, up, down)
    assert len(nodes) == len(set(nodes)) and set(nodes) == expected


def test_graph_is_left_unreversed(proj):
    proj.get_node_list([HISTORY, CUSTOMERS], 1, 1)
    assert proj.model_graph.has_edge(HISTORY, INT_PAYMENTS) and not proj.model_graph.has_edge(INT_PAYMENTS, HISTORY)


def test_unknown_id_fails_in_the_graph_search(proj):
    with pytest.raises(nx.NetworkXError):
        proj.get_node_list([HISTORY, "model.shop.gone"], 1, 0)


def test_empty_selection_needs_a_loaded_manifest(shop_fresh):
    with pytest.raises(AttributeError):
        project(shop_fresh).get_node_list([], 0, 0)
