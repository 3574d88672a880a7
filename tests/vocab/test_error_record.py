import json
import pickle
import subprocess
import sys

import pytest
from sqlglot.optimizer.normalize import normalize
from sqlglot.optimizer.pushdown_projections import pushdown_projections

from zolvane.cli.dbt.dialect import DBTDialect
from zolvane.cli.lib.errors import ZolvaneCliError, ZolvaneErrorType, build_sqlglot_context, format_jinja_sql

def record(**overrides):
    fields = dict(node_id="model.shop.orders", type=ZolvaneErrorType.PARSE_ERROR, msg="bad token",
                  dialect=DBTDialect.BIGQUERY)
    fields.update(overrides)
    return ZolvaneCliError(**fields)


def test_to_dict_without_context():
    error = ZolvaneCliError("model.a.b", ZolvaneErrorType.FILE_NOT_FOUND, None, DBTDialect.DUCKDB)
    as_dict = error.to_dict()
    assert list(as_dict) == ["node_id", "type", "msg", "dialect", "context"]
    assert type(as_dict["type"]) is str and as_dict["type"] == "FileNotFoundError"
    assert json.dumps(as_dict) == ('{"node_id": "model.a.b", "type": "FileNotFoundError", "msg": null, '
                                   '"dialect": "duckdb", "context": null}')


def test_attach_context_replaces_and_to_dict_shares_it():
    error = record()
    error.attach_context("select 1", [pushdown_projections])
    error.attach_context("select 2\n\nfrom t", [pushdown_projections, normalize])
    assert error.context == {"sql": "select 2\nfrom t", "adj_rules": "[pushdown_projections, normalize]"}
    assert error.to_dict()["context"] is error.context
    assert repr(error) == str(error.to_dict())
    assert "'dialect': <DBTDialect.BIGQUERY: 'bigquery'>" in repr(error)


@pytest.mark.parametrize("sql, expected", [
    ("", ""),
    ("\n \t\n\r\n", ""),
    ("select a,\r\n  b\r\nfrom t\r\n", "select a,\n  b\nfrom t"),
    ("select a,\n  b\nfrom t\n", "select a,\n  b\nfrom t"),
    ("  select a  \n \t \n\n  from t\t", "  select a  \n  from t\t"),
    ("a\rb\x0bc\x0cd\x1ce\x85f\u2028g\u2029h", "a\nb\nc\nd\ne\nf\ng\nh"),
    ("a\n\u3000\u00a0\nb", "a\nb"),
])
def test_context_sql_drops_blank_lines_only(sql, expected):
    assert build_sqlglot_context(sql, [])["sql"] == expected


def rule_named(name):
    def rule(expression):
        return expression
    rule.__name__ = name
    return rule


@pytest.mark.parametrize("rules, expected", [
    ([], "[]"),
    ([pushdown_projections], "[pushdown_projections]"),
    ((normalize, pushdown_projections), "[normalize, pushdown_projections]"),
    # Quotes go even from inside a name; non-ASCII names keep their JSON escapes.
    ([rule_named('we"ird'), rule_named("r\u00e9gle")], r"[we\ird, r\u00e9gle]"),
])
def test_context_rule_names(rules, expected):
    context = build_sqlglot_context("select 1", rules)
    assert list(context) == ["sql", "adj_rules"]
    assert context["adj_rules"] == expected


def test_context_with_formatting():
    assert build_sqlglot_context("select   a,b\n\nfrom   t", [], format_sql=True)["sql"] == "select a, b from t\n"
    # Text the formatter rejects is kept as cleaned.
    assert build_sqlglot_context('select "abc\n\n', [], True)["sql"] == 'select "abc'
    assert format_jinja_sql("select 1)") == "select 1)"


def test_formatter_is_loaded_only_when_formatting(monkeypatch):
    for name in [m for m in sys.modules if m == "sqlfmt" or m.startswith("sqlfmt.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "sqlfmt", None)
    error = record()
    error.attach_context("select 1\n\n", [], format_sql=False)
    assert error.context == {"sql": "select 1", "adj_rules": "[]"}
    with pytest.raises(ImportError):
        error.attach_context("select 2", [], format_sql=True)
    assert error.context["sql"] == "select 1"


def test_records_travel_between_processes():
    error = record()
    error.attach_context("select 1", [normalize])
    payload = pickle.dumps([error, ZolvaneErrorType.CYCLE_ERROR, DBTDialect.DUCKDB])
    restored = pickle.loads(payload)
    assert restored[0] == error and restored[0].context == error.context
    assert restored[1] is ZolvaneErrorType.CYCLE_ERROR
    # A fresh interpreter resolves the classes by reference through the package's import.
    script = ("import pickle, sys, json; e, k, d = pickle.loads(sys.stdin.buffer.read()); "
              "print(json.dumps([e.to_dict(), k, d, type(e).__module__]))")
    done = subprocess.run([sys.executable, "-c", script], input=payload, capture_output=True, check=True,
                          timeout=60)
    assert json.loads(done.stdout) == [error.to_dict() | {"dialect": "bigquery"}, "CycleError", "duckdb",
                                       "zolvane.cli.lib.errors"]
