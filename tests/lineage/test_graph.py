"""Model sources, graph reduction, cycle records and the lineage result, through a patched polyparse."""
import json

import networkx as nx
import pytest
import sqlglot

from .conftest import Project
from .test_edges import short, short_edges


def names(sources):
    return [(name, tree.sql()) for name, tree in sources]


@pytest.mark.parametrize("sql, name_override, expected", [
    ("select a from t", "m", [("m", "SELECT a FROM t")]),
    # Every branch of a chain of unions, outer union first; equal branches once.
    ("select a from t union all select b from u union all select a from t", "m",
     [("m", "SELECT a FROM t"), ("m", "SELECT b FROM u")]),
    # A union inside a subquery takes the place of the outer query.
    ("select a from t where a in (select b from u union select c from v)", "m",
     [("m", "SELECT b FROM u"), ("m", "SELECT c FROM v")]),
])
def test_union_helper_on_queries(lineage_mod, sql, name_override, expected):
    assert names(lineage_mod.union_helper(sqlglot.parse_one(sql), name_override)) == expected


def test_union_helper_on_ctes(lineage_mod):
    tree = sqlglot.parse_one("with a as (select x from t), b as (select y from u union all select z from v) "
                             "select * from b")
    a, b = tree.find_all(sqlglot.exp.CTE)
    assert names(lineage_mod.union_helper(a)) == [("a", "SELECT x FROM t")]
    assert names(lineage_mod.union_helper(b)) == [("b", "SELECT y FROM u"), ("b", "SELECT z FROM v")]


@pytest.fixture
def raw_project():
    p = Project()
    raw = p.relation("model.shop.raw", {"x": "int", "y": "int", "z": "int"})
    return p, raw


def test_cte_chain_reduces_to_relation_columns(run_lineage, raw_project):
    p, raw = raw_project
    # out.v <- b.v (as_is) <- a.v (transform) <- raw.x (as_is): a computed value passed on by copies stays a
    # transform. a.w feeds two outputs and reads two columns; a.unused feeds nothing.
    p.relation("model.shop.out", {}, parents=["model.shop.raw"], prepared=False, sql=f"""
        with a as (select r.x as v, r.y + r.z as w, r.z as unused from {raw} as r),
        b as (select a.v + 0 as v, a.w as w from a)
        select b.v as v, b.w as w1, b.w + 1 as w2 from b""")
    edges, nodes, _ = run_lineage(p)
    assert short_edges(edges) == {
        ("raw.x", "out.v", ("transform",)),
        ("raw.y", "out.w1", ("transform",)), ("raw.z", "out.w1", ("transform",)),
        ("raw.y", "out.w2", ("transform",)), ("raw.z", "out.w2", ("transform",)),
    }
    assert not any(n.startswith(("a.", "b.")) for n in nodes)


@pytest.mark.parametrize("path, expected", [
    # Only as_is steps: as_is.
    ("with a as (select r.x as c from {raw} as r) select a.c as c from a", {("raw.x", ("as_is",))}),
    # A clause step anywhere on the path gives its kind, and neither as_is nor transform.
    ("with a as (select r.x as c from {raw} as r where r.y > 0) select a.c + 1 as c from a",
     {("raw.x", ("transform",)), ("raw.y", ("filter",))}),
    ("with a as (select r.x as c, r.y as k from {raw} as r) "
     "select a.c as c from a join {raw} as q on a.k = q.y where q.z > 0",
     {("raw.x", ("as_is",)), ("raw.y", ("join_key",)), ("raw.z", ("filter",))}),
    # Two paths to one column: the union of their kinds.
    ("with a as (select r.x as c, r.x + 1 as d from {raw} as r) select a.c + a.d as c from a",
     {("raw.x", ("transform",))}),
    ("with a as (select r.x as c from {raw} as r group by r.x having count(*) > 1) select a.c as c from a",
     {("raw.x", ("as_is", "group_by"))}),
])
def test_kinds_compose_along_paths(run_lineage, raw_project, path, expected):
    p, raw = raw_project
    p.relation("model.shop.out", {}, parents=["model.shop.raw"], prepared=False, sql=path.format(raw=raw))
    edges, _, _ = run_lineage(p)
    assert {(s, kinds) for s, t, kinds in short_edges(edges)} == expected


def test_dotless_columns_are_dropped(run_lineage, raw_project):
    p, raw = raw_project
    p.relation("model.shop.out", {}, parents=["model.shop.raw"], prepared=False,
               sql=f"select r.x + y as v from {raw} as r")
    edges, _, _ = run_lineage(p)
    assert short_edges(edges) == {("raw.x", "out.v", ("transform",))}


def test_cycle_becomes_a_record_and_the_next_model_goes_on(run_lineage, raw_project):
    p, raw = raw_project
    cyclic_sql = (f"with recursive a(x, y) as (select r.x, r.y from {raw} as r union all select a.y, a.x from a) "
                  "select a.x as x from a")
    cyclic = p.relation("model.shop.cyclic", {}, parents=["model.shop.raw"], prepared=False, sql=cyclic_sql)
    p.relation("model.shop.fine", {}, parents=["model.shop.raw"], prepared=False,
               sql=f"select r.x as x from {raw} as r")
    edges, _, (_, _, errors, _) = run_lineage(p)
    assert short_edges(edges) == {("raw.x", "fine.x", ("as_is",))}
    [error] = errors
    assert error.node_id == cyclic
    assert error.type.value == "CycleError" and error.dialect == "duckdb"
    assert error.msg in ("Cycle detected: [('a.x', 'a.y'), ('a.y', 'a.x')]",
                         "Cycle detected: [('a.y', 'a.x'), ('a.x', 'a.y')]")
    assert error.context == {"sql": cyclic_sql, "adj_rules": "[]"}


def test_result_shapes_and_project_names(lineage_mod, monkeypatch):
    dag = nx.DiGraph([("model.p.m", "model.p.r"), ("model.p.m", "source.p.s.t")])
    dag.add_node("model.p.outside")
    ast = sqlglot.parse_one("select R.ID as ID, U.K as K from DB_____R as R cross join UNKNOWN_____REL as U")
    parse_result = (
        {"DB_____M": "select ..."}, {"DB_____M": ast},
        {"DB_____R": {"ID": "NUMBER", "NAME": "TEXT", "A.B": "TEXT"}, "DB_____M": {"ID": "NUMBER", "K": "NUMBER"},
         "DB_____T": {"C": "TEXT"}, "DB_____O": {"Z": "TEXT"}},
        dag.copy(), dag, ["earlier"],
        {"r": "DB_____R", "m": "DB_____M", "t": "DB_____T", "o": "DB_____O"},
        # The source and a seed share relation "t"; the source is in the graph, so the later entry wins.
        {"model.p.r": "r", "model.p.m": "m", "source.p.s.t": "t", "seed.p.t": "t", "source.p.x.o": "o"},
        {"model.p.m": "models/m.sql"},
    )
    monkeypatch.setattr(lineage_mod, "polyparse", lambda *args, **kwargs: parse_result)
    proj = type("Proj", (), {"dialect": "snowflake"})()
    col, table, errors, paths = lineage_mod.get_lineage(proj, ["model.p.m"], 2, 3, ["as_is"], False)

    assert errors == ["earlier"] and errors is parse_result[5] and paths is parse_result[8]
    assert list(col) == ["directed", "multigraph", "graph", "nodes", "links"]
    assert (col["directed"], col["multigraph"], col["graph"]) == (True, False, {})
    # Column parts lower-cased; qualifiers without a node id keep the replaced name; catalog columns of the
    # graph's relations only, never dotted ones; the source's relation outside the graph gets no node.
    assert [n["id"] for n in col["nodes"]] == [
        "model.p.m.id", "model.p.r.id", "model.p.m.k", "UNKNOWN_____REL.k", "model.p.r.name", "seed.p.t.c"]
    assert col["links"] == [
        {"ntype": ["as_is"], "source": "model.p.r.id", "target": "model.p.m.id"},
        {"ntype": ["as_is"], "source": "UNKNOWN_____REL.k", "target": "model.p.m.k"},
    ]
    assert table == {"directed": True, "multigraph": False, "graph": {},
                     "nodes": [{"id": "model.p.m"}, {"id": "model.p.r"}, {"id": "source.p.s.t"},
                               {"id": "model.p.outside"}],
                     "links": [{"source": "model.p.r", "target": "model.p.m"},
                               {"source": "source.p.s.t", "target": "model.p.m"}]}
    json.dumps(col), json.dumps(table)


def test_a_cycle_of_models_raises_networkx_error(run_lineage):
    p = Project()
    p.relation("model.shop.a", {"x": "int"}, parents=["model.shop.b"], sql="select 1 as x")
    p.relation("model.shop.b", {"x": "int"}, parents=["model.shop.a"], sql="select 1 as x")
    with pytest.raises(nx.NetworkXUnfeasible, match="^Graph contains a cycle or graph changed during iteration$"):
        run_lineage(p)


def test_no_model_analysed(run_lineage):
    p = Project()
    p.relation("model.shop.raw", {"ID": "int"})
    edges, nodes, (col, _, errors, _) = run_lineage(p)
    assert (edges, nodes, col["links"], errors) == (set(), ["model.shop.raw.id"], [], [])


def test_models_before_their_parents_and_smaller_names_first(run_lineage):
    p = Project()
    raw = p.relation("model.shop.raw", {"x": "int"})
    mid = p.relation("model.shop.mid", {}, parents=["model.shop.raw"], prepared=False,
                     sql=f"select r.x as x from {raw} as r")
    for name in ("zeta", "alpha"):
        p.relation(f"model.shop.{name}", {}, parents=["model.shop.mid"], prepared=False,
                   sql=f"select m.x as x from {mid} as m")
    edges, nodes, (col, _, _, _) = run_lineage(p)
    # The output lists what each model adds in the order the models are taken: alpha, zeta, then mid.
    assert nodes == ["model.shop.alpha.x", "model.shop.mid.x", "model.shop.zeta.x", "model.shop.raw.x"]
    assert [(link["source"], link["target"]) for link in col["links"]] == [
        ("model.shop.mid.x", "model.shop.alpha.x"), ("model.shop.mid.x", "model.shop.zeta.x"),
        ("model.shop.raw.x", "model.shop.mid.x")]
