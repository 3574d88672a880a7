import os
import stat
import textwrap

import pytest


@pytest.fixture(autouse=True)
def _own_profiles_dir(monkeypatch):
    # Each test's project finds the profiles.yml of its own root.
    for name in ("DBT_PROFILES_DIR", "DBT_TARGET_PATH", "SHOP_DUCKDB_PATH"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def shop_db(shop_copy, monkeypatch):
    """The built shop copy with dbt pointed at its own DuckDB file by absolute path: in-process dbt runs of one
    process share the DuckDB environment of a database path, so a relative one would reach another copy's file."""
    monkeypatch.setenv("SHOP_DUCKDB_PATH", str(shop_copy / "shop.duckdb"))
    return shop_copy


@pytest.fixture
def fake_dbt(tmp_path, monkeypatch):
    """A `dbt` executable on PATH that records its arguments and prints what the test asks for."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "dbt_calls"
    script = bin_dir / "dbt"
    script.write_text(
        textwrap.dedent(
            f"""\
            #!/bin/sh
            printf '%s\\n' "$@" > {log}
            printf '%s' "$FAKE_DBT_STDOUT"
            printf '%s' "$FAKE_DBT_STDERR" >&2
            exit ${{FAKE_DBT_STATUS:-0}}
            """
        )
    )
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")

    def calls():
        return log.read_text().splitlines() if log.exists() else None

    return calls
