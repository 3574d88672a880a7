"""The dbt projects of the warehouse tests (macros, schema deletion, describe, preview, validation, clones).

Use it from a test folder's conftest: `from support.warehouse_projects import clean_dbt_env, shop_duckdb` (the
environment cleanup applies to the whole folder), and `open_project` and `generated_files` in the tests.
"""
import os
import re

import pytest

from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.project import DBTProject


@pytest.fixture(autouse=True)
def clean_dbt_env(monkeypatch):
    # Each project finds the profiles.yml of its own root; a developer's own dbt settings must not leak in.
    for name in ("DBT_TARGET_PATH", "DBT_PROFILES_DIR", "SHOP_DUCKDB_PATH"):
        monkeypatch.delenv(name, raising=False)


def open_project(root, dialect=DBTDialect.DUCKDB, **kwargs):
    return DBTProject(dbt_root_path=str(root), dialect=dialect, version=DBTVersion.v1_8, dbt_profiles_dir=str(root),
                      **kwargs)


@pytest.fixture
def shop_duckdb(shop_copy, monkeypatch):
    """A private built shop on DuckDB. In-process dbt runs of one process share the DuckDB environment of a
    database path, so the profile gets this copy's file by absolute path."""
    monkeypatch.setenv("SHOP_DUCKDB_PATH", str(shop_copy / "shop.duckdb"))
    return shop_copy


# The generated macros ("<prefix>_<clock>.zolvane.sql") and the result files they write ("<prefix>_<clock>.json").
GENERATED = re.compile(r"\w+_\d+\.(zolvane\.sql|json)")


def generated_files(root):
    """Every generated macro and result file left anywhere under the project."""
    found = []
    for folder, _, files in os.walk(root):
        found += [os.path.join(folder, f) for f in files if GENERATED.fullmatch(f)]
    return sorted(found)
