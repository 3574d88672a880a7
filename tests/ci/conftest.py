import json
import os
import pathlib
import shutil
import stat
import textwrap

import pytest

from support.github_server import GithubServer, pull_request_event
from zolvane.cli.ci.github_bot import GithubCIBot
from zolvane.cli.ci.steps.breaking_changes import BreakingChangesCheck
from zolvane.cli.ci.steps.cost_optimization import CostOptimizationCheck

OWNER, REPO, NUMBER = "octo-org", "shop-analytics", 7


@pytest.fixture(autouse=True)
def _clean_env(monkeypatch):
    # The project model and the bot read these; a developer's own settings must not leak into the tests.
    for name in ("DBT_TARGET_PATH", "DBT_PROFILES_DIR", "SHOP_DUCKDB_PATH", "GITHUB_EVENT_PATH"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture(autouse=True)
def _no_waiting(monkeypatch):
    # The GitHub client paces its requests and the placeholder checks wait: both are settings, off in tests.
    monkeypatch.setattr(GithubCIBot, "client_options",
                        {"seconds_between_requests": None, "seconds_between_writes": None, "retry": None,
                         "timeout": 5})
    monkeypatch.setattr(BreakingChangesCheck, "wait_seconds", 0)
    monkeypatch.setattr(CostOptimizationCheck, "wait_seconds", 0)


@pytest.fixture
def github():
    """The local GitHub API with pull request 7 of octo-org/shop-analytics."""
    server = GithubServer()
    server.add_pull(OWNER, REPO, NUMBER)
    yield server
    server.close()


@pytest.fixture
def event_file(tmp_path, monkeypatch):
    """Writes a stored GitHub event, pointed at the given API address, and names it in GITHUB_EVENT_PATH."""

    def write(api_url, name="pull_request_synchronize", **changes):
        path = tmp_path / f"{name}.json"
        path.write_text(json.dumps(pull_request_event(name, api_url, **changes)))
        monkeypatch.setenv("GITHUB_EVENT_PATH", str(path))
        return path

    return write


# --- dbt projects of a pull request ------------------------------------------------------------------------------

PAID_ONLY = ("where status <> 'returned'", "where status not in ('returned', 'placed')")


def customers_sql(root):
    return pathlib.Path(root) / "models" / "marts" / "customers.sql"


def change_customers(root, old, new):
    path = customers_sql(root)
    text = path.read_text()
    assert old in text
    path.write_text(text.replace(old, new))


def duplicate_customers(root):
    """Every customer twice: the model builds and its unique test fails."""
    path = customers_sql(root)
    path.write_text(f"select * from (\n{path.read_text()}\n) as once\nunion all\nselect * from (\n{path.read_text()}\n) as twice\n")


@pytest.fixture
def main_branch(shop_built, tmp_path, monkeypatch):
    """A private copy of the built shop project: its target/ is the main branch's stored artifacts and its DuckDB
    file the warehouse (main models in the schema "main"). Every project of the test reaches that file."""
    root = pathlib.Path(shutil.copytree(shop_built, tmp_path / "main" / "shop"))
    monkeypatch.setenv("SHOP_DUCKDB_PATH", str(root / "shop.duckdb"))
    return root


@pytest.fixture
def pull_request_tree(shop_fresh):
    """The working tree of a pull request: the shop sources alone, changed by the test."""
    return shop_fresh


@pytest.fixture
def fake_dbt(tmp_path, monkeypatch):
    """A `dbt` executable on PATH (used by projects of dbt 1.4, which run dbt as a subprocess) that records the
    folder and words of each call; `parse` writes an empty manifest into the target path it is given."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "dbt_calls"
    script = bin_dir / "dbt"
    script.write_text(textwrap.dedent(f"""\
        #!/bin/sh
        echo "$(pwd)|$*" >> {log}
        case " $* " in
          *" parse "*) mkdir -p "$DBT_TARGET_PATH" && echo '{{"nodes": {{}}}}' > "$DBT_TARGET_PATH/manifest.json" ;;
        esac
        """))
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")

    def calls():
        if not log.exists():
            return []
        return [(line.split("|")[0], [w for w in line.split("|")[1].split() if not w.startswith("--")])
                for line in log.read_text().splitlines()]

    return calls
