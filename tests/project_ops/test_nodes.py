import networkx as nx
import pytest

from project_ops_shop import project

STG, ORD, CNT, SEED = "model.shop.stg_orders", "model.shop.orders", "model.shop.order_count", "seed.shop.raw_orders"


@pytest.fixture(scope="module")
def proj(parsed_shop):
    p = project(parsed_shop)
    p.mount_manifest()
    return p


def test_empty_selection_is_every_manifest_node_in_order(proj):
    for empty in (None, []):
        nodes = proj.get_node_list(empty, 5, 5)
        assert nodes == list(proj.manifest["nodes"])
        assert SEED in nodes and any(n.startswith("test.") for n in nodes)


def test_single_id_is_returned_as_given(proj):
    given = [ORD]
    assert proj.get_node_list(given, 3, 3) is given


@pytest.mark.parametrize(
    "ids, up, down, expected",
    [
        ([ORD, CNT], 0, 0, {ORD, CNT}),
        ([ORD, ORD], 0, 0, {ORD}),
        ([ORD, SEED], 0, 0, {ORD}),
        ([ORD, CNT], 1, 0, {STG, ORD, CNT}),
        ([STG, ORD], 0, 1, {STG, ORD, CNT}),
        ([STG, CNT], 1, 0, {STG, ORD, CNT}),
        ([CNT, ORD], None, 0, {STG, ORD, CNT}),
        ([STG, ORD], 0, None, {STG, ORD, CNT}),
    ],
)
def test_ancestors_and_descendants(proj, ids, up, down, expected):
    nodes = proj.get_node_list(ids, up, down)
    assert sorted(nodes) == sorted(expected)  # each once, sources and seeds left out
    assert proj.get_ancestors_and_descendants(ids, up, down) is not ids


def test_graph_is_left_unreversed(proj):
    proj.get_node_list([ORD, CNT], 1, 1)
    assert proj.model_graph.has_edge(ORD, STG) and not proj.model_graph.has_edge(STG, ORD)


def test_unknown_id_fails_in_the_graph_search(proj):
    with pytest.raises(nx.NetworkXError):
        proj.get_node_list([ORD, "model.shop.gone"], 1, 0)


def test_empty_selection_needs_a_loaded_manifest(shop):
    with pytest.raises(AttributeError):
        project(shop).get_node_list([], 0, 0)
