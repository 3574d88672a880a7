import os
import re

import pytest

from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.project import DBTProject


@pytest.fixture(autouse=True)
def _clean_dbt_env(monkeypatch):
    # Each project finds the profiles.yml of its own root; a developer's own dbt settings must not leak in.
    for name in ("DBT_PROFILES_DIR", "DBT_TARGET_PATH", "SHOP_DUCKDB_PATH"):
        monkeypatch.delenv(name, raising=False)


def open_project(root, dialect=DBTDialect.DUCKDB, **kwargs):
    return DBTProject(dbt_root_path=str(root), dialect=dialect, version=DBTVersion.v1_8,
                      dbt_profiles_dir=str(root), **kwargs)


@pytest.fixture
def shop_duckdb(shop_copy, monkeypatch):
    """A private built shop on DuckDB. In-process dbt runs of one process share the DuckDB environment of a
    database path, so the profile gets this copy's file by absolute path."""
    monkeypatch.setenv("SHOP_DUCKDB_PATH", str(shop_copy / "shop.duckdb"))
    return shop_copy


GENERATED = re.compile(r"\w+_\d+\.zolvane\.sql|test_\d+\.json")


def generated_files(root):
    """Every generated macro and result file left anywhere under the project."""
    found = []
    for folder, _, files in os.walk(root):
        found += [os.path.join(folder, f) for f in files if GENERATED.fullmatch(f)]
    return sorted(found)
