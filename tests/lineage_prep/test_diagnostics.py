import pytest
import sqlglot
from sqlglot.errors import OptimizeError

from zolvane.cli.dbt.dialect import DBTDialect
from zolvane.cli.lib.errors import ZolvaneErrorType
from zolvane.cli.lineage.parse import (
    VALIDATE_RULES,
    get_lowest_cte,
    get_parents,
    process_qualification_errors,
    process_sql_item,
    validate_qualify_columns_errors,
)

UNRESOLVED = "Column '{}' could not be resolved{}. Please qualify this column."
AMBIGUOUS = "Ambiguous column '{}' {}. Please qualify this column."


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("select t.id from a", [UNRESOLVED.format("t.id", " in main clause")]),
        ("with orders as (select t.id from a) select * from orders",
         [UNRESOLVED.format("t.id", " in cte: 'orders'")]),
        # The nearest enclosing CTE names the place, through subqueries.
        ("with outer_cte as (select * from (with inner_cte as (select t.id from a) select * from inner_cte) as q) "
         "select * from outer_cte", [UNRESOLVED.format("t.id", " in cte: 'inner_cte'")]),
        ("with c as (select * from (select t.id from a) as q) select * from c",
         [UNRESOLVED.format("t.id", " in cte: 'c'")]),
        # A column left without table is also ambiguous; two blanks inside a CTE.
        ("select a.x, id from a join b on a.x = b.y",
         [UNRESOLVED.format("id", " in main clause"), AMBIGUOUS.format("id", "in main clause")]),
        ("with c as (select id from a join b on true) select * from c",
         [UNRESOLVED.format("id", " in cte: 'c'"), AMBIGUOUS.format("id", " in cte: 'c'")]),
        # Unresolved before ambiguous within one scope, each in column order.
        ("select t.one, u, t.two, v from a join b on true",
         [UNRESOLVED.format(c, " in main clause") for c in ("t.one", "u", "t.two", "v")]
         + [AMBIGUOUS.format("u", "in main clause"), AMBIGUOUS.format("v", "in main clause")]),
        # Correlated subqueries and pivots report no unresolved columns.
        ("select a.x from a where exists (select 1 from b where b.y = a.x)", []),
        ("select t.z from a pivot (sum(a.v) for a.k in ('x')) as p", []),
        ("select a.x from a", []),
    ],
)
def test_validate_qualify_columns_errors(sql, expected):
    diagnostics = validate_qualify_columns_errors(sqlglot.parse_one(sql))
    assert all(type(d) is OptimizeError for d in diagnostics)
    assert [str(d) for d in diagnostics] == expected


def test_cte_lookup_walks_up_from_the_column():
    tree = sqlglot.parse_one("with c as (select t.id from a) select * from c")
    column = tree.find(sqlglot.exp.Column)
    chain = get_parents((column,))
    assert chain[0] is column and chain[-1] is tree and chain[-1].parent is None
    assert get_lowest_cte((column,)) == "c"
    assert get_lowest_cte((tree,)) is None and get_parents((tree,)) == (tree,)


def test_diagnostics_become_records_and_the_model_is_kept():
    errors = []
    sql = 'with c as (select id from "db"."main"."a" join "db"."main"."b" on true) select * from c'
    find_replace = {'"db"."main"."a"': "db_____main_____a", '"db"."main"."b"': "db_____main_____b"}
    schema = {"db_____main_____a": {"id": "int"}, "db_____main_____b": {"id": "int"}}
    asts, sqls, errors = process_sql_item("m", sql, DBTDialect.POSTGRES, find_replace, schema, errors,
                                          {"m": "model.p.m"}, full_optimize=False)
    assert list(asts) == ["m"]
    rewritten = "with c as (select id from db_____main_____a join db_____main_____b on true) select * from c"
    assert [(e.node_id, e.type, e.msg, e.context["sql"]) for e in errors] == [
        ("model.p.m", ZolvaneErrorType.OPTIMIZE_ERROR, UNRESOLVED.format("id", " in cte: 'c'"), rewritten),
        ("model.p.m", ZolvaneErrorType.OPTIMIZE_ERROR, AMBIGUOUS.format("id", " in cte: 'c'"), rewritten),
    ]


def test_process_qualification_errors_extends_the_same_list():
    errors = ["earlier"]
    assert process_qualification_errors(errors, [], "k", "sql", DBTDialect.DUCKDB, VALIDATE_RULES, {"k": "x"}) is errors
    result = process_qualification_errors(errors, iter([OptimizeError("one")]), "k", "sql", DBTDialect.DUCKDB,
                                          VALIDATE_RULES, {"k": None})
    assert result is errors and errors[0] == "earlier"
    assert (errors[1].node_id, errors[1].msg, errors[1].dialect) == ("", "one", DBTDialect.DUCKDB)
