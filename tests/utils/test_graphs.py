import inspect

import networkx as nx
import pytest

from zolvane.cli.utils.graphs import (
    add_parents,
    filter_and_apply_label_to_descendants,
    list_union,
    remove_node_and_reconnect,
    sort_graph_alphabetically,
)


def digraph(*edges):
    g = nx.DiGraph()
    for edge in edges:
        g.add_edge(*edge[:2], **(edge[2] if len(edge) > 2 else {}))
    return g


def test_list_union():
    l1, l2 = ["as_is", "transform"], ["transform", "filter"]
    # each once, in the order first met: never an order that follows string hashing
    assert list_union(l1, l2) == ["as_is", "transform", "filter"]
    assert l1 == ["as_is", "transform"] and l2 == ["transform", "filter"]


# --- remove_node_and_reconnect --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "existing, preserve, expected",
    [
        (None, True, {"ntype": {"as_is", "transform"}}),
        ({"ntype": ["filter"], "w": 1}, True, {"ntype": {"as_is", "transform", "filter"}, "w": 1}),
        (None, False, {}),
        ({"ntype": ["filter"]}, False, {"ntype": {"filter"}}),
    ],
)
def test_reconnect_merges_edge_types(existing, preserve, expected):
    g = digraph(("a", "x", {"ntype": ["as_is"]}), ("x", "b", {"ntype": ["transform", "as_is"]}))
    if existing is not None:
        g.add_edge("a", "b", **existing)
    result = remove_node_and_reconnect(g, "x", preserve_ntype=preserve)
    assert result is g
    assert set(g.nodes) == {"a", "b"} and list(g.edges) == [("a", "b")]
    data = dict(g.edges["a", "b"])
    if "ntype" in data:
        assert len(data["ntype"]) == len(set(data["ntype"]))
        data["ntype"] = set(data["ntype"])
    assert data == expected


def test_reconnect_order_self_loops_and_ends():
    g = digraph(*[(p, "x") for p in ("p1", "p2")], *[("x", s) for s in ("s1", "s2", "s3")])
    g.add_edge("s3", "x")  # s3 -> x -> s3 must not become a self-loop
    remove_node_and_reconnect(g, "x")
    assert sorted(g.edges) == [
        ("p1", "s1"), ("p1", "s2"), ("p1", "s3"), ("p2", "s1"), ("p2", "s2"), ("p2", "s3"), ("s3", "s1"), ("s3", "s2")
    ]
    assert not any(u == v for u, v in g.edges)

    lonely = digraph(("a", "x"))
    remove_node_and_reconnect(lonely, "a")
    assert list(lonely.nodes) == ["x"] and not lonely.edges


def test_reconnected_edges_follow_the_graph_edge_order():
    # The order of a node's neighbours reaches the node-link output: predecessors and successors keep the order of
    # the removed node's edges, not that of their names.
    g = digraph(("p2", "x"), ("p1", "x"), ("x", "s2"), ("x", "s1"), ("x", "s3"))
    remove_node_and_reconnect(g, "x")
    assert list(g.edges) == [("p2", "s2"), ("p2", "s1"), ("p2", "s3"), ("p1", "s2"), ("p1", "s1"), ("p1", "s3")]
    assert [list(g.predecessors(s)) for s in ("s1", "s2", "s3")] == [["p2", "p1"]] * 3


def test_reconnect_undirected():
    g = nx.Graph([("a", "x"), ("x", "b")])
    for data in g.edges.values():
        data["ntype"] = ["as_is"]
    remove_node_and_reconnect(g, "x", preserve_ntype=True)
    assert list(g.edges(data=True)) == [("a", "b", {"ntype": ["as_is"]})]


def test_reconnect_errors():
    g = digraph(("a", "x"), ("x", "b"))
    with pytest.raises(nx.NetworkXError):
        remove_node_and_reconnect(g, "missing")
    assert sorted(g.edges) == [("a", "x"), ("x", "b")]
    with pytest.raises(KeyError):
        remove_node_and_reconnect(g, "x", preserve_ntype=True)
    assert "x" in g


# --- add_parents -----------------------------------------------------------------------------------------

MODEL_GRAPH = [
    # child -> parent
    ("model.c", "model.b"),
    ("model.b", "model.a"),
    ("model.a", "source.raw"),
    ("model.c", "seed.codes"),
    ("model.d", "model.c"),
]


@pytest.mark.parametrize(
    "depth, exclude, expected",
    [
        (0, True, {"model.c"}),
        (1, True, {"model.c", "model.b"}),
        (1, False, {"model.c", "model.b", "seed.codes"}),
        (-1, False, {"model.c", "model.b", "seed.codes"}),
        (None, True, {"model.c", "model.b", "model.a"}),
        (None, False, {"model.c", "model.b", "model.a", "source.raw", "seed.codes"}),
    ],
)
def test_add_parents_depths(depth, exclude, expected):
    (out,) = add_parents(
        digraph(*MODEL_GRAPH), cur_outs=[[]], node_list=["model.c"], depth_increases=[depth], exclude_sources=[exclude]
    )
    assert set(out) == expected and len(out) == len(expected)


def test_add_parents_depth_follows_search_tree():
    g = digraph(("a", "b"), ("b", "c"), ("a", "c"), ("c", "d"))
    (out,) = add_parents(g, cur_outs=[[]], node_list=["a"], depth_increases=[2], exclude_sources=[False])
    assert out == ["a", "b", "c"]


def test_add_parents_several_lists_and_existing_content():
    g = digraph(*MODEL_GRAPH)
    first, second = ["model.x", "model.x", "source.old"], []
    cur_outs = [first, second]
    result = add_parents(
        g.reverse(), cur_outs=cur_outs, node_list=["model.a"], depth_increases=[1, 2], exclude_sources=[True, False]
    )
    assert result is cur_outs
    assert sorted(result[0]) == ["model.a", "model.b", "model.x"]
    assert sorted(result[1]) == ["model.a", "model.b", "model.c"]
    assert first[:3] == ["model.x", "model.x", "source.old"] and "model.b" in first  # appended before replaced


def test_add_parents_start_ids_and_empty_selection():
    g = digraph(*MODEL_GRAPH)
    (out,) = add_parents(g, cur_outs=[["a", "a", "seed.s"]], node_list=[], depth_increases=[1], exclude_sources=[True])
    assert out == ["a"]
    (out,) = add_parents(g, cur_outs=[[]], node_list=["source.raw", "nowhere"], depth_increases=[0],
                         exclude_sources=[True])
    assert out == ["nowhere"]  # depth 0 needs no node of the graph; a start id from a source is filtered too


def test_add_parents_errors():
    g = digraph(*MODEL_GRAPH)
    with pytest.raises(nx.NetworkXError):
        add_parents(g, cur_outs=[[]], node_list=["model.zz"], depth_increases=[1], exclude_sources=[False])
    outs = [[], []]
    with pytest.raises(IndexError):
        add_parents(g, cur_outs=outs, node_list=["model.d"], depth_increases=[1], exclude_sources=[False])
    assert sorted(outs[0]) == ["model.c", "model.d"]


def test_add_parents_matches_networkx_dfs_tree():
    # The search runs on the adjacency directly; it must select what networkx's dfs_tree selects.
    for seed in range(40):
        g = nx.gnp_random_graph(25, 0.12, directed=True, seed=seed)
        for depth in (None, 1, 2, 3, -2):
            starts = [seed % 25, (seed * 7) % 25]
            expected = set(starts)
            for s in starts:
                expected |= set(nx.dfs_tree(g, source=s, depth_limit=depth))
            out = add_parents(g, cur_outs=[[]], node_list=starts, depth_increases=[depth], exclude_sources=[False])
            assert set(out[0]) == expected, (seed, depth)


# --- sorting and labelling -------------------------------------------------------------------------------


def test_sort_graph_alphabetically():
    g = nx.DiGraph()
    g.add_nodes_from(["c", "a", "b"])
    g.add_edge("c", "a", w=1)
    view = sort_graph_alphabetically(g)
    assert list(view.nodes) == ["c", "a", "b"] and view.edges["c", "a"] == {"w": 1}
    with pytest.raises(nx.NetworkXError):
        view.add_node("d")
    assert len(sort_graph_alphabetically(nx.DiGraph())) == 0


@pytest.mark.parametrize(
    "edges, nodes, edge_labels, node_labels",
    [
        ([("x", "y"), ("y", "z")], [], {}, {}),
        (
            [("a", "b", {"k": 5}), ("b", "c"), ("c", "d", {"k": 7})],
            ["a"],
            {("a", "b"): 5, ("b", "c"): 5, ("c", "d"): 5},
            {"b": 5, "c": 5, "d": 5},
        ),
        (
            [("a", "w", {"k": 1}), ("w", "x"), ("w", "y"), ("x", "z"), ("y", "z")],
            ["a"],
            {("a", "w"): 1, ("w", "x"): 1, ("w", "y"): 1, ("x", "z"): 1, ("y", "z"): None},
            {"w": 1, "x": 1, "y": 1, "z": 1},
        ),
        ([("a", "b", {"k": False}), ("b", "c")], ["a"], {("a", "b"): False, ("b", "c"): False}, {"b": False, "c": False}),
        ([("x", "y"), ("y", "z", {"k": 0}), ("z", "t")], ["y"], {("y", "z"): 0, ("z", "t"): 0}, {"z": 0, "t": 0}),
    ],
)
def test_filter_and_apply_label(edges, nodes, edge_labels, node_labels):
    g = digraph(*edges)
    before = nx.node_link_data(g, edges="links")
    result = filter_and_apply_label_to_descendants(g, nodes, "k")
    assert nx.node_link_data(g, edges="links") == before
    assert set(result.edges) == set(edge_labels)
    assert {e: result.edges[e].get("k") for e in result.edges} == edge_labels
    assert {n: d["k"] for n, d in result.nodes(data=True) if "k" in d} == node_labels


def test_filter_and_apply_label_errors():
    with pytest.raises(nx.NetworkXError):
        filter_and_apply_label_to_descendants(digraph(("a", "b")), ["zz"], "k")
    cyclic = digraph(("a", "b", {"k": 1}), ("b", "a"))
    with pytest.raises(nx.NetworkXUnfeasible):
        filter_and_apply_label_to_descendants(cyclic, ["a"], "k")
    assert "k" not in cyclic.edges["b", "a"]


def test_interface():
    assert str(inspect.signature(remove_node_and_reconnect)) == (
        "(g: networkx.classes.digraph.DiGraph, node: str, preserve_ntype: bool = False)"
        " -> networkx.classes.digraph.DiGraph"
    )
    params = inspect.signature(add_parents).parameters
    assert list(params) == ["dag", "cur_outs", "node_list", "depth_increases", "exclude_sources"]
    assert all(p.default is inspect.Parameter.empty for p in params.values())
    assert list(inspect.signature(filter_and_apply_label_to_descendants).parameters) == ["g_orig", "nodes", "label"]
    import zolvane.cli.utils.graphs as module

    assert [n for n in vars(module) if not n.startswith("__")][-5:] == [
        "list_union",
        "remove_node_and_reconnect",
        "add_parents",
        "sort_graph_alphabetically",
        "filter_and_apply_label_to_descendants",
    ]
