import json
import pickle

import pytest

from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.dbt.templates import BASIC_MACRO_TEMPLATE, QUERY_PREVIEW_TEMPLATE


@pytest.mark.parametrize("cls", [DBTDialect, DBTVersion])
def test_members_are_their_texts(cls):
    for member in cls:
        assert cls(member.value) is member and cls[member.name] is member
        assert member == member.value and hash(member) == hash(member.value)
        assert {member.value: 1}[member] == 1 and {member: 1}[member.value] == 1
        assert json.dumps(member) == json.dumps(member.value)
        assert str(member) == f"{member}" == f"{cls.__name__}.{member.name}"
        assert repr(member) == f"<{cls.__name__}.{member.name}: '{member.value}'>"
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


def test_filled_templates_are_macros_that_dbt_runs(shop_db, tmp_path):
    from zolvane.cli.project import DBTProject

    saved = tmp_path / "preview.json"
    macros = shop_db / "macros"
    (macros / "zv_basic.sql").write_text(
        BASIC_MACRO_TEMPLATE.replace("<macro_name>", "zv_basic")
        .replace("<macro_contents>", "{% do log('the basic macro ran', info=True) %}"))
    (macros / "zv_preview.sql").write_text(
        QUERY_PREVIEW_TEMPLATE.replace("<macro_name>", "zv_preview")
        .replace("<macro_contents>", "select customer_id from main.customers order by 1 limit 2")
        .replace("<save_path>", str(saved)))
    project = DBTProject(dbt_root_path=str(shop_db), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8,
                         dbt_profiles_dir=str(shop_db))
    out, err, ok = project.run_dbt_command(["run-operation", "zv_basic"])
    assert ok and "the basic macro ran" in out, out + err
    out, err, ok = project.run_dbt_command(["run-operation", "zv_preview"])
    assert ok, out + err
    assert json.loads(saved.read_text()) == [{"customer_id": 1}, {"customer_id": 2}]
