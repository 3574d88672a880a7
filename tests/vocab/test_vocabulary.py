import enum
import json
import pickle

import pytest

from zolvane.cli.dbt.commands import DEFER_ELIGIBLE, NOT_TARGET_ELIGIBLE
from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.dbt.profile_helpers import MAXIMUM_BYTES_BILLED, SCHEMA_HELPER
from zolvane.cli.dbt.templates import BASIC_MACRO_TEMPLATE, QUERY_PREVIEW_TEMPLATE

ENUMS = [
    (DBTDialect, [("BIGQUERY", "bigquery"), ("SNOWFLAKE", "snowflake"), ("DATABRICKS", "databricks"),
                  ("REDSHIFT", "redshift"), ("POSTGRES", "postgres"), ("DUCKDB", "duckdb")]),
    (DBTVersion, [("v1_3", "1.3"), ("v1_4", "1.4"), ("v1_5", "1.5"), ("v1_6", "1.6"), ("v1_7", "1.7"),
                  ("v1_8", "1.8")]),
]


@pytest.mark.parametrize("cls, members", ENUMS, ids=["dialect", "version"])
def test_enumerations_are_text_enums_in_declaration_order(cls, members):
    assert cls.__mro__[1:] == (str, enum.Enum, object)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("zolvane.cli.dbt.dialect", cls.__name__, None)
    assert [(m.name, m.value) for m in cls] == members
    for name, value in members:
        member = cls[name]
        assert cls(value) is member
        assert member == value and hash(member) == hash(value)
        assert {value: 1}[member] == 1 and {member: 1}[value] == 1
        assert json.dumps(member) == json.dumps(value)
        assert str(member) == f"{member}" == f"{cls.__name__}.{name}"
        assert repr(member) == f"<{cls.__name__}.{name}: '{value}'>"
        assert pickle.loads(pickle.dumps(member)) is member


def test_members_act_as_their_text():
    assert DBTDialect.SNOWFLAKE != "Snowflake" and DBTDialect.SNOWFLAKE != DBTDialect.DATABRICKS
    assert "dbt-" + DBTDialect.DUCKDB == "dbt-duckdb"
    assert DBTVersion.v1_5.split(".") == ["1", "5"]
    assert DBTDialect.BIGQUERY in ("bigquery", "snowflake")
    assert str([DBTDialect.DUCKDB]) == "[<DBTDialect.DUCKDB: 'duckdb'>]"


@pytest.mark.parametrize("cls, text", [
    (DBTDialect, "BIGQUERY"), (DBTDialect, "Snowflake"), (DBTDialect, ""), (DBTDialect, "sqlite"),
    (DBTVersion, "1.2"), (DBTVersion, "1.9"), (DBTVersion, "1.8.0"), (DBTVersion, "v1_8"),
])
def test_lookup_of_an_unknown_text_fails(cls, text):
    with pytest.raises(ValueError, match=cls.__name__):
        cls(text)


def test_command_lists():
    assert DEFER_ELIGIBLE == ["run", "test", "build", "compile", "snapshot"]
    assert NOT_TARGET_ELIGIBLE == ["debug", "deps", "init"]
    assert "run-operation" not in DEFER_ELIGIBLE and "Run" not in DEFER_ELIGIBLE
    assert "parse" not in NOT_TARGET_ELIGIBLE


def test_schema_helper_table():
    schema_rule = {"schema": {"value": "", "add_if_missing": False}}
    assert list(SCHEMA_HELPER) == ["snowflake", "databricks", "redshift", "postgres", "duckdb", "bigquery"]
    assert list(SCHEMA_HELPER)[-1] is DBTDialect.BIGQUERY
    for dialect in ("snowflake", "databricks", "redshift", "postgres", "duckdb"):
        assert SCHEMA_HELPER[dialect] == schema_rule
        assert list(SCHEMA_HELPER[dialect]["schema"]) == ["value", "add_if_missing"]
    assert SCHEMA_HELPER[DBTDialect.DUCKDB] is SCHEMA_HELPER["duckdb"]
    bigquery = {"dataset": {"value": "", "alternative_keys": ["schema"], "add_if_missing": False}}
    assert SCHEMA_HELPER["bigquery"] == SCHEMA_HELPER[DBTDialect.BIGQUERY] == bigquery
    assert list(SCHEMA_HELPER["bigquery"]["dataset"]) == ["value", "alternative_keys", "add_if_missing"]
    # Each dialect has its own rule mapping, so filling one never fills another.
    rules = [entry["schema"] for key, entry in SCHEMA_HELPER.items() if key != "bigquery"]
    assert len({id(rule) for rule in rules}) == 5


def test_maximum_bytes_billed_table():
    assert MAXIMUM_BYTES_BILLED == {
        "bigquery": {"maximum_bytes_billed": {"value": 1, "alternative_keys": [], "add_if_missing": True}}}
    assert type(MAXIMUM_BYTES_BILLED["bigquery"]["maximum_bytes_billed"]["value"]) is int


def test_macro_templates():
    assert BASIC_MACRO_TEMPLATE == "{% macro <macro_name>() %}\n<macro_contents>\n{% endmacro %}"
    assert QUERY_PREVIEW_TEMPLATE.split("\n") == [
        "{% macro <macro_name>() %}",
        "{% set preview %}",
        "<macro_contents>",
        "{% endset %}",
        "{% set results = run_query(preview) %}",
        "{{ results.to_json('<save_path>') }}",
        "{% endmacro %}",
    ]
    assert (len(BASIC_MACRO_TEMPLATE), len(QUERY_PREVIEW_TEMPLATE)) == (58, 165)
    body = "select 1\nunion all\nselect 2"
    filled = BASIC_MACRO_TEMPLATE.replace("<macro_name>", "m_1").replace("<macro_contents>", body)
    assert filled == "{% macro m_1() %}\n" + body + "\n{% endmacro %}"
