import inspect

import pytest
import sqlglot
from sqlglot import exp
from sqlglot.errors import OptimizeError
from sqlglot.optimizer.qualify_columns import Resolver
from sqlglot.optimizer.scope import build_scope
from sqlglot.schema import ensure_schema

import zolvane.cli.lineage.custom_qualify as cq

ABC = {"a": {"id": "int", "k": "int", "x": "int"}, "b": {"id": "int", "k": "int"}, "c": {"id": "int"}}


def qualified(sql, schema=ABC, **kwargs):
    return cq.qualify(sqlglot.parse_one(sql), schema=schema, quote_identifiers=False, **kwargs).sql()


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT id FROM a JOIN b USING (id)",
         "SELECT COALESCE(a.id, b.id) AS id FROM a AS a JOIN b AS b ON a.id = b.id"),
        # The earliest source listing the column is the left side; the coalesce covers every source.
        ("SELECT id FROM a JOIN b USING (id) JOIN c USING (id) WHERE id > 1",
         "SELECT COALESCE(a.id, b.id, c.id) AS id FROM a AS a JOIN b AS b ON a.id = b.id "
         "JOIN c AS c ON a.id = c.id WHERE COALESCE(a.id, b.id, c.id) > 1"),
        # Several columns: AND in USING order; qualified references stay; no alias inside expressions.
        ("SELECT b.id, ABS(k) AS m FROM a JOIN b USING (id, k)",
         "SELECT b.id AS id, ABS(COALESCE(a.k, b.k)) AS m FROM a AS a JOIN b AS b ON a.id = b.id AND a.k = b.k"),
        # The joined source need not list the column.
        ("SELECT a.x FROM a JOIN c USING (k)", "SELECT a.x AS x FROM a AS a JOIN c AS c ON a.k = c.k"),
        ("SELECT a.x FROM a JOIN b ON a.k = b.k", "SELECT a.x AS x FROM a AS a JOIN b AS b ON a.k = b.k"),
    ],
)
def test_using_expansion(sql, expected):
    assert qualified(sql) == expected


@pytest.mark.parametrize(
    "sql, schema",
    [
        ("SELECT id FROM a JOIN b USING (id)", {}),
        # The source of a join without USING never counts as an earlier source.
        ("SELECT a.x FROM a JOIN b ON a.k = b.k JOIN c USING (id)", {"a": {"x": "int", "k": "int"},
                                                                     "b": {"k": "int", "id": "int"},
                                                                     "c": {"id": "int"}}),
    ],
)
def test_using_column_missing_before_the_join(sql, schema):
    with pytest.raises(OptimizeError) as raised:
        qualified(sql, schema)
    assert str(raised.value) == "Cannot automatically join: id."


def test_expand_using_returns_ordered_sources_per_column():
    tree = sqlglot.parse_one("SELECT id FROM a JOIN b USING (id) JOIN c USING (id)")
    tree = sqlglot.optimizer.qualify_tables.qualify_tables(tree)
    scope = build_scope(tree)
    column_tables = cq._expand_using(scope, Resolver(scope, ensure_schema(ABC)))
    assert {k: list(v) for k, v in column_tables.items()} == {"id": ["a", "b", "c"]}
    plain = build_scope(sqlglot.parse_one("SELECT x FROM a"))
    assert cq._expand_using(plain, Resolver(plain, ensure_schema(ABC))) == {}


def test_qualify_switches():
    # Unresolved columns raise only with validation on.
    with pytest.raises(OptimizeError):
        qualified("SELECT t.z FROM a")
    assert qualified("SELECT t.z FROM a", validate_qualify_columns=False) == "SELECT t.z AS z FROM a AS a"
    assert cq.qualify(sqlglot.parse_one("SELECT x FROM a"), schema=ABC).sql() == 'SELECT "a"."x" AS "x" FROM "a" AS "a"'
    assert qualified("SELECT id FROM a JOIN b USING (id)", qualify_columns=False,
                     validate_qualify_columns=False) == "SELECT id FROM a AS a JOIN b AS b USING (id)"
    assert qualified("SELECT a.x FROM a JOIN c ON a.k = c.id", isolate_tables=True) == (
        "SELECT a.x AS x FROM (SELECT a.id AS id, a.k AS k, a.x AS x FROM a AS a) AS a "
        "JOIN (SELECT c.id AS id FROM c AS c) AS c ON a.k = c.id")


def test_signatures_and_docs():
    params = inspect.signature(cq.qualify).parameters
    assert list(params) == ["expression", "dialect", "db", "catalog", "schema", "expand_alias_refs", "infer_schema",
                            "isolate_tables", "qualify_columns", "validate_qualify_columns", "quote_identifiers",
                            "identify"]
    assert inspect.getdoc(cq.qualify).startswith(
        "Rewrite sqlglot AST to have normalized and qualified tables and columns.")
    assert inspect.getdoc(cq.qualify_columns_func_custom).startswith(
        "Rewrite sqlglot AST to have fully qualified columns.")
    assert list(inspect.signature(cq._expand_using).parameters) == ["scope", "resolver"]
