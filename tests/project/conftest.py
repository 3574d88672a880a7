import pytest

from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.project import DBTProject


@pytest.fixture(autouse=True)
def _clean_dbt_env(monkeypatch):
    # The project model reads these; a developer's own settings must not leak into the tests.
    for name in ("DBT_TARGET_PATH", "DBT_PROFILES_DIR", "SHOP_DUCKDB_PATH"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def open_project():
    """Opens a dbt project on dbt 1.8 / DuckDB with its own profiles.yml unless told otherwise."""

    def make(root, version=DBTVersion.v1_8, dialect=DBTDialect.DUCKDB, **kwargs):
        kwargs.setdefault("dbt_profiles_dir", str(root))
        return DBTProject(dbt_root_path=str(root), dialect=dialect, version=version, **kwargs)

    return make
