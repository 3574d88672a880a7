"""Typed column edges and lineage filters, on hand-written trees fed through a patched polyparse."""
import networkx as nx
import pytest
import sqlglot
from sqlglot import exp

from .conftest import Project

ORDERS, CUSTOMERS = "db_____main_____raw_orders", "db_____main_____raw_customers"


def short(name):
    return ".".join(name.split(".")[-2:])


def short_edges(edges):
    return {(short(s), short(t), types) for s, t, types in edges}


@pytest.fixture
def clauses_project():
    """Three models over two relations: a join with WHERE, GROUP BY and HAVING; a named window with QUALIFY; a
    UNION whose second branch projects a constant."""
    p = Project()
    p.relation("model.shop.raw_orders", {"id": "int", "cust": "int", "amount": "int", "status": "text", "ts": "int"})
    p.relation("model.shop.raw_customers", {"id": "int", "region": "text"})
    both = ["model.shop.raw_orders", "model.shop.raw_customers"]
    p.relation("model.shop.m1", {}, parents=both, prepared=False, sql=f"""
        select c.region as region, sum(o.amount) as total
        from {ORDERS} as o join {CUSTOMERS} as c on o.cust = c.id
        where o.status = 'paid' group by c.region having count(o.id) > 1""")
    p.relation("model.shop.m2", {}, parents=both[:1], prepared=False, sql=f"""
        select o.cust as cust, sum(o.amount) over w as running from {ORDERS} as o
        window w as (partition by o.cust order by o.ts)
        qualify row_number() over (partition by o.cust order by o.ts) = 1""")
    p.relation("model.shop.m3", {}, parents=both, prepared=False, sql=f"""
        select o.id as id, o.amount as amount from {ORDERS} as o where o.ts > 0
        union all select c.id as id, 0 as amount from {CUSTOMERS} as c""")
    return p


# Every edge of clauses_project with all kinds enabled: (input column, output column, sorted ntype).
ALL_EDGES = {
    ("raw_customers.id", "m1.region", ("join_key",)),
    ("raw_customers.region", "m1.region", ("as_is", "group_by")),
    ("raw_orders.cust", "m1.region", ("join_key",)),
    ("raw_orders.id", "m1.region", ("having",)),
    ("raw_orders.status", "m1.region", ("filter",)),
    ("raw_customers.id", "m1.total", ("join_key",)),
    ("raw_customers.region", "m1.total", ("group_by",)),
    ("raw_orders.amount", "m1.total", ("transform",)),
    ("raw_orders.cust", "m1.total", ("join_key",)),
    ("raw_orders.id", "m1.total", ("having",)),
    ("raw_orders.status", "m1.total", ("filter",)),
    ("raw_orders.cust", "m2.cust", ("as_is", "qualify")),
    ("raw_orders.ts", "m2.cust", ("qualify",)),
    ("raw_orders.amount", "m2.running", ("transform",)),
    ("raw_orders.cust", "m2.running", ("qualify", "transform")),
    ("raw_orders.ts", "m2.running", ("qualify", "transform")),
    ("raw_orders.amount", "m3.amount", ("as_is",)),
    ("raw_orders.ts", "m3.amount", ("filter",)),
    ("raw_customers.id", "m3.id", ("as_is",)),
    ("raw_orders.id", "m3.id", ("as_is",)),
    ("raw_orders.ts", "m3.id", ("filter",)),
}

KINDS = {"as_is": {"as_is"}, "transform": {"transform"}, "filter": {"filter", "having", "qualify"},
         "group_by": {"group_by"}, "join_key": {"join_key"}}


def restricted(filters):
    """ALL_EDGES cut down to the edge types the filters enable (the models have no intermediate columns)."""
    enabled = set().union(*(KINDS.get(f, set()) for f in filters))
    out = set()
    for s, t, types in ALL_EDGES:
        kept = tuple(x for x in types if x in enabled)
        if kept:
            out.add((s, t, kept))
    return out


@pytest.mark.parametrize("filters", [
    ["as_is"], ["transform"], ["filter"], ["group_by"], ["join_key"], ["filter", "join_key"],
    ["as_is", "transform", "filter", "group_by", "join_key"],
])
def test_each_filter_builds_only_its_kinds(run_lineage, clauses_project, filters):
    edges, _, _ = run_lineage(clauses_project, filters)
    assert short_edges(edges) == restricted(filters)


@pytest.mark.parametrize("filters", [None, []])
def test_no_filter_builds_every_kind(run_lineage, clauses_project, filters):
    edges, _, _ = run_lineage(clauses_project, filters)
    assert short_edges(edges) == ALL_EDGES


@pytest.mark.parametrize("filters", [["having"], ["qualify"], ["bogus"]])
def test_values_that_enable_nothing(run_lineage, clauses_project, filters):
    edges, nodes, _ = run_lineage(clauses_project, filters)
    assert edges == set()
    # Only the catalog columns of the relations remain.
    assert {short(n) for n in nodes} == {"raw_orders.id", "raw_orders.cust", "raw_orders.amount",
                                         "raw_orders.status", "raw_orders.ts", "raw_customers.id",
                                         "raw_customers.region"}


@pytest.mark.parametrize("projection, expected", [
    ("t.a as b", ("as_is",)),
    ("t.a", ("as_is",)),
    ("cast(t.a as int) as b", ("transform",)),
    ("t.a + 1 as b", ("transform",)),
    ("sum(t.a) over (partition by t.a) as b", ("transform",)),
    ("coalesce(t.a, t.a) as b", ("transform",)),
    # Names and comments never decide, whatever characters they hold.
    ('t."we(ird" as b', ("as_is",)),
    ('t."plain=name" as b', ("as_is",)),
    ('t.a as "  (x"', ("as_is",)),
    ("t.a /* see f(x) */ as b", ("as_is",)),
])
def test_projection_classes(run_lineage, projection, expected):
    p = Project()
    raw = p.relation("model.shop.raw", {"a": "int"})
    p.relation("model.shop.m", {}, parents=["model.shop.raw"], prepared=False,
               sql=f"select {projection} from {raw} as t")
    edges, _, _ = run_lineage(p)
    assert {types for _, _, types in edges} == {expected}


# A star the preparation left standing reads the columns the catalog lists for its relation, as they are; with
# none listed it stays one projection, a transform reading the relation's star.
@pytest.mark.parametrize("columns, expected", [
    ({"a": "int", "b": "int"}, {("raw.a", "m.a", ("as_is",)), ("raw.b", "m.b", ("as_is",))}),
    ({}, {("raw.*", "m.*", ("transform",))}),
])
def test_a_star_left_standing(run_lineage, columns, expected):
    p = Project()
    raw = p.relation("model.shop.raw", columns)
    p.relation("model.shop.m", {}, parents=["model.shop.raw"], prepared=False, sql=f"select t.* from {raw} as t")
    edges, _, _ = run_lineage(p)
    assert short_edges(edges) == expected


def test_columns_come_in_the_order_of_each_projections_edges(run_lineage):
    # Per projection: its output column, its own columns, its named window's, then its scope's clause columns.
    p = Project()
    raw = p.relation("model.shop.raw", {"a": "int", "f": "int", "z": "int", "p": "int", "unread": "int"})
    p.relation("model.shop.m", {}, parents=["model.shop.raw"], prepared=False, sql=f"""
        select t.a as a, sum(t.f) over w as s from {raw} as t where t.z > 0 window w as (partition by t.p)""")
    _, nodes, result = run_lineage(p)
    assert [short(n) for n in nodes] == ["m.a", "raw.a", "raw.z", "m.s", "raw.f", "raw.p", "raw.unread"]
    assert [(short(l["source"]), short(l["target"])) for l in result[0]["links"]] == [
        ("raw.a", "m.a"), ("raw.z", "m.a"), ("raw.z", "m.s"), ("raw.f", "m.s"), ("raw.p", "m.s")]


def test_named_windows_that_build_on_each_other_are_read_once(run_lineage):
    # Warehouses refuse such a cycle, but a window read again for each turn would never end.
    p = Project()
    raw = p.relation("model.shop.raw", {"f": "int", "p": "int", "o": "int"})
    p.relation("model.shop.m", {}, parents=["model.shop.raw"], prepared=False, sql=f"""
        select sum(t.f) over w1 as s from {raw} as t window w1 as (w2 partition by t.p), w2 as (w1 order by t.o)""")
    edges, _, _ = run_lineage(p)
    assert short_edges(edges) == {(f"raw.{c}", "m.s", ("transform",)) for c in "fpo"}


@pytest.mark.parametrize("dialect", ["bigquery", "databricks", "duckdb", "snowflake"])
def test_node_names_are_plain_in_every_dialect(run_lineage, dialect):
    # Projection columns render in the model's dialect (backticks on BigQuery and Databricks) and clause columns
    # in sqlglot's own: both must name the same node.
    p = Project(dialect)
    raw = p.relation("model.shop.raw", {"a": "int"})
    p.relation("model.shop.m", {}, parents=["model.shop.raw"], sql=f"select t.a as a from {raw} as t where t.a > 0")
    edges, _, _ = run_lineage(p)
    assert short_edges(edges) == {("raw.a", "m.a", ("as_is", "filter"))}


def test_add_sel_edge(lineage_mod):
    g = nx.DiGraph()
    sel = sqlglot.parse_one('select "t"."a" as "b"').selects[0]
    lineage_mod.add_sel_edge(g, "m", sel, "t.a", ["as_is"], "duckdb")
    lineage_mod.add_sel_edge(g, "m", sel, "t.a", ["filter"], "duckdb")
    lineage_mod.add_sel_edge(g, "m", sel, "t.a", ["as_is"], "duckdb")
    lineage_mod.add_sel_edge(g, "m", sel, "m.b", ["as_is"], "duckdb")  # a column reading itself: no edge
    assert list(g.nodes) == ["m.b", "t.a"]
    assert sorted(g.edges["m.b", "t.a"]["ntype"]) == ["as_is", "filter"]


def test_lineage_select(lineage_mod):
    select = sqlglot.parse_one("select a, b from t")
    b = select.selects[1]
    assert lineage_mod.lineage_select(select, b) is select
    assert select.selects == [b]
    union = sqlglot.parse_one("select a from t union select c from u")
    assert lineage_mod.lineage_select(union, b) is union.expression
    assert lineage_mod.lineage_select(exp.column("a"), b) is None


def test_find_characters_between_equal_and_parenthesis(lineage_mod):
    text = repr(sqlglot.parse_one("select cast(t.a as int) as b").selects[0])
    assert lineage_mod.find_characters_between_equal_and_parenthesis(text) == [
        "Alias", "Cast", "Column", "Identifier", "Identifier", "DataType", "DataType", "Identifier"]


@pytest.mark.parametrize("dialect, sql", [
    ("duckdb", "select a.id as id, e.val as val from {t} as a cross join unnest(a.arr) as e(val)"),
    ("duckdb", "select a.id as id, unnest(a.arr) as val from {t} as a"),
    ("bigquery", "select a.id as id, e as val from {t} as a cross join unnest(a.arr) as e"),
    ("bigquery", "select a.id as id, e + o as val from {t} as a, unnest(a.arr) as e with offset as o"),
    ("snowflake", "select a.id as id, f.value as val from {t} as a, lateral flatten(input => a.arr) as f"),
    ("snowflake", "select a.id as id, f.value:x::int as val from {t} as a, table(flatten(a.arr)) as f"),
    ("postgres", "select a.id as id, e.v as val from {t} as a cross join lateral jsonb_array_elements(a.arr) as e(v)"),
    ("duckdb", "select a.id as id, l.v as val from {t} as a, lateral (select a.arr[1] as v) as l"),
])
def test_table_functions_compute_from_their_arguments(run_lineage, dialect, sql):
    p = Project(dialect)
    t = p.relation("model.shop.raw", {"id": "int", "arr": "int[]"})
    p.relation("model.shop.m", {}, parents=["model.shop.raw"], sql=sql.format(t=t))
    edges, _, _ = run_lineage(p)
    assert {(short(s).lower(), short(t).lower(), kinds) for s, t, kinds in edges} == {
        ("raw.id", "m.id", ("as_is",)), ("raw.arr", "m.val", ("transform",))}
