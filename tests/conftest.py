import os
import pathlib

import pytest

PROJECTS = pathlib.Path(__file__).parent / "projects"


@pytest.fixture(autouse=True)
def _no_outside_services(monkeypatch):
    # No test may reach an outside service: analytics and log shipping stay off unless a test points them at a
    # local server.
    for name in ("ZOLVANE_ANALYTICS_API_KEY", "ZOLVANE_ANALYTICS_HOST", "ZOLVANE_LOG_SOURCE_TOKEN"):
        monkeypatch.delenv(name, raising=False)


# The shared dbt project: tests/projects/shop, a small dbt-duckdb shop (seeds, a source, staging, intermediate and
# mart models, schema tests, a macro and an analysis). Its profile keeps the DuckDB file relative to the project
# root (or at $SHOP_DUCKDB_PATH), so a copied project is self-contained.
SHOP = PROJECTS / "shop"


def dbt_executable():
    """The venv's dbt: next to the interpreter, else whatever PATH finds."""
    import shutil
    import sys

    beside = pathlib.Path(sys.executable).parent / "dbt"
    return str(beside) if beside.exists() else shutil.which("dbt")


def run_dbt(project_dir, *args):
    """Runs dbt in `project_dir` as a subprocess with the project's own profiles.yml; fails the test on error."""
    import subprocess

    env = {k: v for k, v in os.environ.items() if not k.startswith("DBT_")}
    env["DBT_PROFILES_DIR"] = str(project_dir)
    done = subprocess.run(
        [dbt_executable(), "--no-use-colors", *args], cwd=project_dir, env=env, capture_output=True, text=True
    )
    if done.returncode != 0:
        raise RuntimeError(f"dbt {' '.join(args)} failed:\n{done.stdout}\n{done.stderr}")
    return done


def copy_project(source, dest):
    import shutil

    shutil.copytree(source, dest, ignore=shutil.ignore_patterns("target", "logs", "*.duckdb", "*.duckdb.wal"))
    return dest


@pytest.fixture(scope="session")
def shop_built(tmp_path_factory):
    """A copy of the shop project after `dbt seed`, `dbt run` and `dbt docs generate`: target/ holds the manifest,
    catalog, run results and compiled/run SQL, and shop.duckdb the built tables. Read-only: copy it to change it."""
    root = copy_project(SHOP, tmp_path_factory.mktemp("shop_built") / "shop")
    run_dbt(root, "seed")
    run_dbt(root, "run")
    run_dbt(root, "docs", "generate")
    return root


@pytest.fixture
def shop_copy(shop_built, tmp_path):
    """A private copy of the built shop project (artifacts and database included) that a test may change."""
    import shutil

    return pathlib.Path(shutil.copytree(shop_built, tmp_path / "shop"))


@pytest.fixture
def shop_fresh(tmp_path):
    """A private copy of the shop project sources alone: no target/, no database."""
    return copy_project(SHOP, tmp_path / "shop")


# A PostgreSQL server and the shop project built on it: see tests/postgres.py.
from postgres import postgres_server, shop_postgres, shop_postgres_built  # noqa: E402,F401
