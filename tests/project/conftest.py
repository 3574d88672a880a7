import pytest

from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.project import DBTProject


@pytest.fixture
def open_project():
    """Opens a dbt project on dbt 1.8 / DuckDB with its own profiles.yml unless told otherwise."""

    def make(root, version=DBTVersion.v1_8, dialect=DBTDialect.DUCKDB, **kwargs):
        kwargs.setdefault("dbt_profiles_dir", str(root))
        return DBTProject(dbt_root_path=str(root), dialect=dialect, version=version, **kwargs)

    return make
