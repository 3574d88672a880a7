import json
import os
import pathlib
import shutil
import stat
import textwrap

import duckdb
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


# The placeholder checks' own waits, before the tests shorten them.
PLACEHOLDER_WAITS = {BreakingChangesCheck: BreakingChangesCheck.wait_seconds,
                     CostOptimizationCheck: CostOptimizationCheck.wait_seconds}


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
    once = path.read_text()
    path.write_text(f"select * from (\n{once}\n) as once\nunion all\nselect * from (\n{once}\n) as twice\n")


def tables(main, schema):
    """The tables of `schema` in the warehouse of the main branch `main` (see main_branch), sorted."""
    with duckdb.connect(str(main / "shop.duckdb"), read_only=True) as con:
        return sorted(r[0] for r in con.execute(
            "select table_name from information_schema.tables where table_schema = ?", [schema]).fetchall())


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
def profile_schema_dbt(tmp_path, monkeypatch):
    """A `dbt` executable on PATH (projects of dbt 1.4 run dbt as a process) that records each call: its folder,
    its words and the schema line of the profile it would read; `parse` writes an empty manifest."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "dbt_calls"
    script = bin_dir / "dbt"
    script.write_text(textwrap.dedent(f"""\
        #!/bin/sh
        echo "$(pwd)|$*|$(grep -h 'schema:' "$DBT_PROFILES_DIR/profiles.yml" | tr -d ' ')" >> {log}
        case " $* " in
          *" parse "*) mkdir -p "$DBT_TARGET_PATH" && echo '{{"nodes": {{}}}}' > "$DBT_TARGET_PATH/manifest.json" ;;
        esac
        """))
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")

    def calls():
        """(folder, command words without global flags and paths, all words, schema line) per call."""
        if not log.exists():
            return []
        out = []
        for line in log.read_text().splitlines():
            cwd, words, schema = line.split("|")
            command = [w for w in words.split() if not w.startswith(("-", "/"))]
            out.append((cwd, command, words.split(), schema))
        return out

    return calls

def run_results(statuses, elapsed_time=1.23, **entry):
    """dbt's run_results.json of a run whose nodes ended with these statuses."""
    return {
        "metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/run-results/v6.json",
                     "dbt_version": "1.8.10", "generated_at": "2024-05-01T10:00:00Z",
                     "invocation_id": f"run-{len(statuses)}-{elapsed_time}", "env": {}},
        "results": [dict({"status": status, "timing": [], "thread_id": "Thread-1", "execution_time": 0.4567,
                          "adapter_response": {"_message": "OK"}, "message": None if status == "pass" else "OK",
                          "failures": 0 if status in ("pass", "fail") else None,
                          "unique_id": f"model.shop.model_{i}"}, **entry)
                     for i, status in enumerate(statuses)],
        "elapsed_time": elapsed_time,
        "args": {"which": "build", "select": ["state:modified+"], "defer": True},
    }


@pytest.fixture
def check_run(github):
    """A queued check run on the local server, through real PyGithub; `updates()` reads back what it received."""
    import github as pygithub

    client = pygithub.Github(auth=pygithub.Auth.Token(github.token), base_url=github.url,
                             **GithubCIBot.client_options)
    run = client.get_repo(f"{OWNER}/{REPO}", lazy=True).create_check_run(name="Check", head_sha="abc",
                                                                        status="queued")
    run.updates = lambda: github.check_runs[-1]["updates"]
    return run
