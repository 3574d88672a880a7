import os
import pathlib

import pytest

# The shared dbt project and the dbt runs of the fixtures.
from support.dbt_projects import SHOP, copy_project, run_dbt

# Settings read from the environment by dbt (DBT_*, including DBT_PROFILES_DIR and DBT_TARGET_PATH), by zolvane
# (ZOLVANE_*, the CI runner's DIALECT, DBT_VERSION, DBT_ROOT_PATH, ARTIFACTS_PATH and GitHub's GITHUB_*) and by the
# profiles of the shop and example projects (SHOP_*, BAKERY_*). A developer's shell may hold any of them.
SETTING_PREFIXES = ("DBT_", "ZOLVANE_", "GITHUB_", "SHOP_", "BAKERY_")
SETTING_NAMES = ("DIALECT", "ARTIFACTS_PATH")


@pytest.fixture(scope="session", autouse=True)
def _no_settings_from_the_shell():
    """Runs the whole session, session fixtures included, without the developer's settings; keeps analytics and
    log shipping off unless a test points them at a local server, and keeps dbt's own usage tracking from
    reaching out. A child started in another folder (a project's) imports the zolvane under test: a relative
    entry of PYTHONPATH (`build/dev`) is made absolute."""
    with pytest.MonkeyPatch.context() as mp:
        for name in list(os.environ):
            if name.startswith(SETTING_PREFIXES) or name in SETTING_NAMES:
                mp.delenv(name)
        mp.setenv("DO_NOT_TRACK", "1")
        if os.environ.get("PYTHONPATH"):
            entries = os.environ["PYTHONPATH"].split(os.pathsep)
            mp.setenv("PYTHONPATH", os.pathsep.join(os.path.abspath(entry) if entry else entry for entry in entries))
        yield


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


@pytest.fixture
def shop_db(shop_copy, monkeypatch):
    """The built shop copy with dbt pointed at its own DuckDB file by absolute path: in-process dbt runs of one
    process share the DuckDB environment of a database path, so a relative one would reach another copy's file."""
    monkeypatch.setenv("SHOP_DUCKDB_PATH", str(shop_copy / "shop.duckdb"))
    return shop_copy


FAKE_DBT = """\
#!{python}
import json, os, shutil, sys
argv = sys.argv[1:]
with open({log!r}, "a") as log:
    log.write(json.dumps({{"argv": argv, "cwd": os.getcwd(),
                          "env": {{k: v for k, v in os.environ.items() if k.startswith(("DBT_", "EXTRA"))}}}}) + "\\n")
if "parse" in argv and os.environ.get("FAKE_DBT_MANIFEST"):
    target = argv[argv.index("--target-path") + 1] if "--target-path" in argv else os.environ["DBT_TARGET_PATH"]
    os.makedirs(target, exist_ok=True)
    shutil.copy(os.environ["FAKE_DBT_MANIFEST"], os.path.join(target, "manifest.json"))
sys.stdout.write(os.environ.get("FAKE_DBT_STDOUT", ""))
sys.stderr.write(os.environ.get("FAKE_DBT_STDERR", ""))
sys.exit(int(os.environ.get("FAKE_DBT_EXIT", "0")))
"""


@pytest.fixture
def scripted_dbt(tmp_path, monkeypatch):
    """A `dbt` executable first on PATH that notes each call (argv, working directory, DBT_*/EXTRA* settings) and
    answers with $FAKE_DBT_STDOUT, $FAKE_DBT_STDERR and exit status $FAKE_DBT_EXIT; a parse writes the manifest
    named by $FAKE_DBT_MANIFEST, when set, to the target path. Returns the calls so far."""
    import json
    import sys

    bin_dir = tmp_path / "fake_bin"
    bin_dir.mkdir()
    log = tmp_path / "fake_dbt_calls.jsonl"
    script = bin_dir / "dbt"
    script.write_text(FAKE_DBT.format(python=sys.executable, log=str(log)))
    script.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")

    def calls():
        return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []

    return calls


# A PostgreSQL server and the shop project built on it: see tests/postgres.py.
from postgres import postgres_server, shop_postgres, shop_postgres_built  # noqa: E402,F401
