import pytest
import sqlglot
from sqlglot import exp

from zolvane.cli.dbt.dialect import DBTDialect
from zolvane.cli.lib.errors import ZolvaneErrorType
from zolvane.cli.lineage.parse import (
    RULES,
    adj_sqlglot_transform,
    filter_schema,
    optimize_sql_item,
    process_sql_item,
    qualify_sql_item,
    remove_comments,
    unquote_identifier,
    unquote_table_identifier,
)

K = '"db"."main"."orders"'
FIND_REPLACE = {K: "db_____main_____orders", '"db"."main"."items"': "db_____main_____items"}
SCHEMA = {"db_____main_____items": {"id": "int", "order_id": "int"}}
INV = {K: "model.shop.orders"}


def run(v, dialect=DBTDialect.DUCKDB, k=K, find_replace=FIND_REPLACE, inv=INV, schema=SCHEMA, **kwargs):
    errors = []
    asts, sqls, returned = process_sql_item(k, v, dialect, find_replace, schema, errors, inv, **kwargs)
    assert returned is errors
    return asts, sqls, errors


@pytest.mark.parametrize(
    "v, dialect, kind, msg, context_sql",
    [
        ("", DBTDialect.DUCKDB, ZolvaneErrorType.NO_CONTENTS_ERROR, "Model has no contents", ""),
        # Blanks are not empty: the parser decides (the context drops blank lines).
        ("   ", DBTDialect.DUCKDB, ZolvaneErrorType.PARSE_ERROR, None, ""),
        # The parse of the rewritten (replaced, lower-cased) text fails: that text is the context.
        ('SELECT ( FROM "db"."main"."items"', DBTDialect.POSTGRES, ZolvaneErrorType.PARSE_ERROR, None,
         "select ( from db_____main_____items"),
        # Snowflake's first parse of the unchanged text fails: the unchanged text is the context.
        ('SELECT ( FROM "db"."main"."items"', DBTDialect.SNOWFLAKE, ZolvaneErrorType.PARSE_ERROR, None,
         'SELECT ( FROM "db"."main"."items"'),
        # A plain text is no dialect member.
        ("select 1 as a", "duckdb", ZolvaneErrorType.MISCELLANEOUS_ERROR,
         "'str' object has no attribute 'value'", "select 1 as a"),
    ],
)
def test_failures_become_one_record(v, dialect, kind, msg, context_sql):
    asts, sqls, errors = run(v, dialect)
    assert asts == {} and sqls == {}
    [record] = errors
    assert (record.node_id, record.type, record.dialect) == ("model.shop.orders", kind, dialect)
    if msg is not None:
        assert record.msg == msg
    assert record.context["sql"] == context_sql
    assert record.context["adj_rules"] == "[" + ", ".join(r.__name__ for r in RULES) + "]"


def test_optimizer_failure_and_missing_node_id():
    asts, _, errors = run('select * from "db"."main"."items" join "db"."main"."items" as b using (nope)',
                          inv={K: ""})
    assert asts == {}
    assert [(e.node_id, e.type, e.msg) for e in errors] == [
        ("", ZolvaneErrorType.OPTIMIZE_ERROR, "Cannot automatically join: nope")]
    # No star stands: the optimizer's refusal is the model's record (the warehouse refuses this union too).
    asts, _, errors = run('select id from "db"."main"."items" union all select id, order_id from "db"."main"."items"')
    assert asts == {}
    assert [(e.type, e.msg.split(":")[0]) for e in errors] == [
        (ZolvaneErrorType.OPTIMIZE_ERROR, "Invalid set operation due to column mismatch")]


def test_parse_error_messages_are_plain_text():
    # sqlglot underlines the offending token with terminal escape codes; a record holds the text alone.
    _, _, [error] = run("select ( from x where y")
    assert error.msg == "Expecting ). Line 1, Col: 23.\n  select ( from x where y"


def test_key_without_replacement_is_filed_under_itself():
    asts, sqls, errors = run("select 1 as a", k="plain", inv={"plain": "model.p.plain"})
    assert list(asts) == list(sqls) == ["plain"] and errors == []


def test_longer_relation_name_wins_over_its_prefix():
    # Every relation name is replaced by its own identifier, whatever the order of the mapping.
    find_replace = {'"db"."s".orders': "r_____short", '"db"."s".orders_v2': "r_____long"}
    _, sqls, _ = run('select a from "db"."s".orders_v2 union all select a from "db"."s".orders', k="x",
                     find_replace=find_replace, inv={"x": "model.p.x"})
    assert "r_____long" in sqls["x"] and "r_____short" in sqls["x"] and "_v2" not in sqls["x"]


def test_snowflake_unquotes_every_identifier():
    # Table parts lose their quotes before the names are replaced, so the quoted reference meets the key.
    _, sqls, errors = run('select "Id" as "MyId" from "DB"."MAIN"."ITEMS"', DBTDialect.SNOWFLAKE,
                          find_replace={"DB.MAIN.ITEMS": "DB_____MAIN_____ITEMS"})
    assert errors == []
    assert sqls[K] == "SELECT DB_____MAIN_____ITEMS.ID AS MYID FROM DB_____MAIN_____ITEMS AS DB_____MAIN_____ITEMS"


@pytest.mark.parametrize(
    "dialect, relation, replaced, sql",
    [
        (DBTDialect.DUCKDB, '"db"."main"."items"', "db_____main_____items",
         'select items.id, main.items.order_id, "Items".id as i2 from "db"."main"."items" where db.main.items.id > 0'),
        (DBTDialect.POSTGRES, '"db"."main"."items"', "db_____main_____items",
         'select items.id from "db"."main"."items" where exists (select 1 from "db"."main"."orders" as o '
         "where o.id = items.order_id)"),
        (DBTDialect.SNOWFLAKE, "DB.MAIN.ITEMS", "DB_____MAIN_____ITEMS", "select Items.id from DB.MAIN.ITEMS"),
        (DBTDialect.BIGQUERY, "`proj`.`ds`.`Items`", "ds_____items", "select Items.id from `proj`.`ds`.`Items`"),
    ],
)
def test_a_relation_named_by_its_own_name(dialect, relation, replaced, sql):
    # The replacement leaves no source of the relation's own name: its columns still reach it, by any spelling.
    columns = {"id": "int", "order_id": "int"}
    schema = {replaced: {k.upper(): v for k, v in columns.items()} if dialect == DBTDialect.SNOWFLAKE else columns}
    asts, _, errors = run(sql, dialect, find_replace={K: "db_____main_____orders", relation: replaced},
                          schema=schema)
    [tree] = asts.values()
    assert errors == []
    assert {c.table.lower() for c in tree.find_all(exp.Column)} - {"o"} == {replaced.lower()}


# --- steps ---------------------------------------------------------------------------------------------------


def test_unquoting_callbacks():
    identifier = exp.Identifier(this="My Col", quoted=True)
    assert (unquote_identifier(identifier).name, unquote_identifier(identifier).quoted) == ("My Col", False)
    literal = exp.Literal.number(1)
    assert unquote_identifier(literal) is literal and unquote_table_identifier(literal) is literal

    tree = sqlglot.parse_one('select "Col" as "Al" from "Sch"."Tab" as "T"')
    adj_sqlglot_transform(tree, unquote_table_identifier)
    assert tree.sql() == 'SELECT "Col" AS "Al" FROM Sch.Tab AS "T"'


def test_transform_of_nothing_and_comment_removal():
    assert adj_sqlglot_transform(None, lambda n: 1 / 0) is None
    tree = sqlglot.parse_one("select a /* x */ from t -- y")
    adj_sqlglot_transform(tree, remove_comments)
    assert all(not n.comments for n in tree.walk())


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("select * from s_____a join s_____a on true join s_____missing on true join plain on true", ["s_____a"]),
        ("with c as (select * from s_____b) select * from (select * from s_____a) as q, c", ["s_____a", "s_____b"]),
        ("select * from S_____A", []),  # case-sensitive
        ("select * from x.y.s_____a", ["s_____a"]),  # the table's own name counts
        ("select 1", []),
        ("select * from s_____b, s_____a", ["s_____a", "s_____b"]),  # in the schema's order
    ],
)
def test_filter_schema(sql, expected):
    schema = {"s_____a": {"a": "int"}, "s_____b": {"b": "int"}, "s_____unused": {}}
    filtered = filter_schema(sqlglot.parse_one(sql), schema)
    assert list(filtered) == expected
    assert all(filtered[k] is schema[k] for k in filtered)


def test_qualify_retries_without_schema_and_optimize_without_rules():
    # The catalog lists no column `b`; the second, schema-less pass binds it to the only source.
    tree = sqlglot.parse_one("select a, b from s_____a", dialect="duckdb")
    qualified, diagnostics = qualify_sql_item(tree, {"s_____a": {"a": "int"}, "s_____other": {"b": "int"}},
                                              DBTDialect.DUCKDB)
    assert diagnostics == [] and qualified.sql() == "SELECT s_____a.a AS a, s_____a.b AS b FROM s_____a AS s_____a"
    assert optimize_sql_item(qualified, {}, DBTDialect.DUCKDB, ()) is qualified
    optimized = optimize_sql_item(sqlglot.parse_one("select x.a from (select a from s_____a) as x"),
                                  {"s_____a": {"a": "int"}}, DBTDialect.DUCKDB, RULES)
    assert optimized.sql() == 'SELECT "a" FROM "s_____a"'  # the subquery is merged


def test_columns_the_catalog_lacks():
    # A qualified column its relation's catalog entry lacks: the model fails with sqlglot's message.
    asts, _, errors = run('select i.zz from "db"."main"."items" as i')
    assert asts == {} and [(e.type, e.msg) for e in errors] == [(ZolvaneErrorType.OPTIMIZE_ERROR, "Unknown column: zz")]
    # An unqualified one inside a correlated subquery: a diagnostic that says it stands there, and the model is
    # still processed (the schema-less second attempt cannot qualify a correlated subquery at all, so the first
    # one stands).
    asts, _, errors = run('select i.id from "db"."main"."items" as i where exists '
                          '(select 1 from "db"."main"."items" as j where j.id = i.order_id and zz = 1)')
    assert list(asts) == ["db_____main_____orders"]
    assert {e.msg for e in errors} == {
        "Ambiguous column 'zz' in a subquery of the main clause. Please qualify this column.",
        "Column 'zz' could not be resolved in a subquery of the main clause. Please qualify this column."}


def test_columns_of_table_functions():
    # Nothing lists a file's columns: a column no listed relation has is the file's, and the optimizer, which needs
    # every star expanded, leaves the model its qualified tree; no record.
    asts, sqls, errors = run("with src as (select *, 1 as idx from read_csv('f.csv')) select c1, i.id "
                             'from src join "db"."main"."items" as i on src.c2 = i.id')
    assert list(asts) == ["db_____main_____orders"] and errors == []
    assert "src.c1 as c1" in sqls["db_____main_____orders"].lower()
    # A star over a relation nothing lists fails as before.
    asts, _, errors = run('select * from "db"."main"."unknown"')
    assert asts == {} and [e.type for e in errors] == [ZolvaneErrorType.OPTIMIZE_ERROR]
