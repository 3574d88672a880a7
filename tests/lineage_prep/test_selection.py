import networkx as nx
import pytest

from zolvane.cli.dbt.dialect import DBTDialect
from zolvane.cli.lineage.parse import filter_model_graph, get_table_lineage_only, revert_names

from .fakes import FakeProject, node

# Edges run from child to parent:  source.raw <- model.stg <- model.mid <- model.top <- model.leaf
#                                  seed.countries <- model.mid
CHAIN = {
    "model.p.stg": ["source.p.raw"],
    "model.p.mid": ["model.p.stg", "seed.p.countries"],
    "model.p.top": ["model.p.mid"],
    "model.p.leaf": ["model.p.top"],
}


@pytest.fixture
def dag():
    graph = nx.DiGraph()
    for child, parents in CHAIN.items():
        graph.add_edges_from((child, parent) for parent in parents)
    return graph


@pytest.mark.parametrize(
    "node_ids, pred, succ, full, with_parents, of_children",
    [
        # Depths 0/0: the selected models; one more level of parents in the second list.
        (["model.p.mid"], 0, 0, {"model.p.mid"}, {"model.p.mid", "model.p.stg", "seed.p.countries"},
         {"model.p.mid", "model.p.stg", "seed.p.countries"}),
        # Ancestors and descendants; sources and seeds only where parents are kept.
        (["model.p.mid"], 1, 1, {"model.p.stg", "model.p.mid", "model.p.top"},
         {"source.p.raw", "model.p.stg", "seed.p.countries", "model.p.mid", "model.p.top"},
         {"source.p.raw", "model.p.stg", "seed.p.countries", "model.p.mid", "model.p.top"}),
        # -1 (table-only lineage of a command depth 0): direct parents in the first list, none in the second.
        (["model.p.top"], -1, 1, {"model.p.mid", "model.p.top", "model.p.leaf"}, {"model.p.top", "model.p.leaf"},
         {"model.p.stg", "seed.p.countries", "model.p.mid", "model.p.top", "model.p.leaf"}),
        # A selected seed is no processed model; unknown ids drop out; duplicates are held once.
        (["seed.p.countries", "model.p.top", "model.p.top", "model.p.nope"], 0, 0, {"model.p.top"},
         {"seed.p.countries", "model.p.top", "model.p.mid"}, {"model.p.top", "model.p.mid"}),
        ([], 2, 2, set(), set(), set()),
        (["model.p.nope"], 0, 0, set(), set(), set()),
    ],
)
def test_filter_model_graph_selections(dag, node_ids, pred, succ, full, with_parents, of_children):
    table_dag, table_dag_with_parents, full_list, with_parents_list, of_children_list = filter_model_graph(
        dag, node_ids, pred, succ)
    for lst, expected in ((full_list, full), (with_parents_list, with_parents), (of_children_list, of_children)):
        assert sorted(lst) == sorted(expected)
    assert set(table_dag) == full and set(table_dag_with_parents) == with_parents
    assert set(table_dag_with_parents.edges) == {e for e in dag.edges if set(e) <= with_parents}
    assert set(dag) == set(CHAIN) | {"source.p.raw", "seed.p.countries"}  # the input graph is left alone


def test_filter_model_graph_without_selection_is_the_whole_graph(dag):
    table_dag, table_dag_with_parents, *lists = filter_model_graph(dag, None)
    assert table_dag is dag and table_dag_with_parents is dag
    assert all(lst == list(dag.nodes) for lst in lists)
    assert lists[0] is not lists[1] and lists[1] is not lists[2]


def test_filter_model_graph_defaults_to_depth_zero(dag):
    assert sorted(filter_model_graph(dag, ["model.p.mid"])[2]) == ["model.p.mid"]


def _project():
    nodes = [node(n, None) for n in CHAIN] + [node("seed.p.countries", None)]
    project = FakeProject(DBTDialect.DUCKDB, nodes, sources=[node("source.p.raw", None)], parents=CHAIN)
    return project


def test_table_lineage_only_reverses_the_selection_and_maps_paths():
    project = _project()
    col_graph, table_graph, errors, paths = get_table_lineage_only(project, ["model.p.mid"], 0, 1)
    assert col_graph == {"directed": True, "multigraph": False, "graph": {}, "nodes": [], "links": []}
    assert errors == {}
    expected = {"model.p.stg", "seed.p.countries", "model.p.mid", "model.p.top"}
    assert {n["id"] for n in table_graph["nodes"]} == expected
    # Parent -> child after the reversal.
    assert {(l["source"], l["target"]) for l in table_graph["links"]} == {
        ("model.p.stg", "model.p.mid"), ("seed.p.countries", "model.p.mid"), ("model.p.mid", "model.p.top")}
    assert paths == {"model.p.stg": "stg.sql", "seed.p.countries": "countries.sql", "model.p.mid": "mid.sql",
                     "model.p.top": "top.sql"}
    assert set(project.model_graph.edges) == {(c, p) for c, ps in CHAIN.items() for p in ps}


def test_table_lineage_only_whole_graph_maps_sources_to_none():
    _, table_graph, _, paths = get_table_lineage_only(_project())
    assert len(table_graph["nodes"]) == 6
    assert paths["source.p.raw"] is None and paths["model.p.leaf"] == "leaf.sql"


def test_table_lineage_only_command_depth_zero_takes_no_parents():
    _, table_graph, _, paths = get_table_lineage_only(_project(), ["model.p.top"], -1, 1)
    assert {n["id"] for n in table_graph["nodes"]} == {"model.p.top", "model.p.leaf"}
    assert set(paths) == {"model.p.top", "model.p.leaf"}


FIND_REPLACE = {"shop_____main_____orders": '"shop"."main"."orders"', "only_____replace": "unknown.relation"}
LOOKUP = {'"shop"."main"."orders"': "model.shop.orders"}


@pytest.mark.parametrize(
    "name, lower, expected",
    [
        ("shop_____main_____orders.Amount", True, "model.shop.orders.amount"),
        ("shop_____main_____orders.Amount", False, "model.shop.orders.Amount"),
        ("only_____replace.ID", True, "only_____replace.id"),  # mapped relation without node id
        ("other.ID", True, "other.id"),
        ("shop_____main_____orders", True, "model.shop.orders"),  # one part: the mapped value is lower-cased
        ("shop_____main_____orders.Mid.Col", True, "model.shop.orders.Mid.col"),
        ("other.@AZ[`az{09", True, "other.@az[`az{09"),  # only the letters around the ASCII ranges' edges fold
        ("other.ÄBC_İ", True, "other.äbc_i\u0307"),  # beyond ASCII, as Python folds it
    ],
)
def test_revert_names(name, lower, expected):
    assert revert_names([name], FIND_REPLACE, LOOKUP, lower) == [expected]


def test_revert_names_keeps_order_and_accepts_node_views():
    graph = nx.DiGraph([("shop_____main_____orders.A", "x.B")])
    assert revert_names(graph.nodes, FIND_REPLACE, LOOKUP) == ["model.shop.orders.a", "x.b"]
    assert revert_names([], FIND_REPLACE, LOOKUP) == []
