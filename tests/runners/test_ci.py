"""`zolvane ci` end to end on the DuckDB shop: the main branch's artifacts from the local cloud service, the slim
CI build of a pull request, its check runs and comment on the local GitHub, and the CI schema dropped."""
import io
import json
import pathlib
import shutil
import zipfile

import duckdb
import pytest
from typer.testing import CliRunner

import zolvane.cli.main as cli
from support.github_server import GithubServer, pull_request_event
from zolvane.cli.ci.github_bot import GithubCIBot
from zolvane.cli.ci.steps.breaking_changes import BreakingChangesCheck
from zolvane.cli.ci.steps.cost_optimization import CostOptimizationCheck

from .helpers import in_order

OWNER, REPO, NUMBER = "octo-org", "shop-analytics", 7
HEADER = "# Zolvane CI \U0001F4BF\n\n"


@pytest.fixture
def github(monkeypatch):
    # The GitHub client's pacing and the placeholder checks' waits are settings: off here.
    monkeypatch.setattr(GithubCIBot, "client_options",
                        {"seconds_between_requests": None, "seconds_between_writes": None, "retry": None, "timeout": 5})
    monkeypatch.setattr(BreakingChangesCheck, "wait_seconds", 0)
    monkeypatch.setattr(CostOptimizationCheck, "wait_seconds", 0)
    server = GithubServer()
    server.add_pull(OWNER, REPO, NUMBER)
    yield server
    server.close()


def zipped(folder):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for path in sorted(pathlib.Path(folder).rglob("*")):
            if path.is_file():
                archive.write(path, path.relative_to(folder).as_posix())
    return buffer.getvalue()


class Job:
    """The CI job of pull request 7: the main branch's project (its DuckDB file is the warehouse), the pull
    request's working tree, and the job's working directory."""

    def __init__(self, root, main, tree, github, cloud):
        self.root, self.main, self.tree, self.github, self.cloud = root, main, tree, github, cloud

    def run(self):
        options = ["--org-id", "org-1", "--github-token", self.github.token, "--token", self.cloud.token]
        return CliRunner(mix_stderr=False).invoke(cli.app, ["ci", *options])

    def ci_schemas(self):
        with duckdb.connect(str(self.main / "shop.duckdb"), read_only=True) as db:
            rows = db.execute("select schema_name from information_schema.schemata").fetchall()
        return [name for (name,) in rows if name.startswith("zolvane_ci")]

    def built_schemas(self):
        """The schemas of the relations that the pull request's build wrote."""
        results = json.loads((self.tree / "zolvane-target" / "run_results.json").read_text())["results"]
        return {r["relation_name"].split(".")[1].strip('"') for r in results if r.get("relation_name")}

    def states(self):
        return [(r["name"], r["status"], r["conclusion"]) for r in self.github.check_runs]


@pytest.fixture
def job(shop_built, shop_fresh, tmp_path, monkeypatch, cloud, github):
    main = pathlib.Path(shutil.copytree(shop_built, tmp_path / "main"))
    cloud.store("org-1", zipped(main / "target"))
    customers = shop_fresh / "models" / "marts" / "customers.sql"
    customers.write_text(customers.read_text().replace("where status <> 'returned'",
                                                       "where status not in ('returned', 'placed')"))
    event = tmp_path / "event.json"
    event.write_text(json.dumps(pull_request_event("pull_request_synchronize", github.url)))
    settings = {
        "SHOP_DUCKDB_PATH": str(main / "shop.duckdb"),
        "GITHUB_EVENT_PATH": str(event),
        "GITHUB_API_URL": github.url,
        "DBT_ROOT_PATH": str(shop_fresh),
        "DBT_PROFILES_DIR": str(shop_fresh),
        "DBT_VERSION": "1.8",
        "DIALECT": "duckdb",
    }
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    for name in ("ARTIFACTS_PATH", "ZOLVANE_VARS", "ZOLVANE_DELETE_CI_SCHEMA", "ZOLVANE_ARTIFACTS_DIR_LAST_RUN"):
        monkeypatch.delenv(name, raising=False)
    work = tmp_path / "job"
    work.mkdir()
    monkeypatch.chdir(work)
    return Job(work, main, shop_fresh, github, cloud)


def test_ci_checks_a_pull_request_end_to_end(job):
    done = job.run()
    assert done.exit_code == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert in_order(lines, ["setting up dbt...", "", "dbt-duckdb 1.8 is already installed",
                            "Hydrating dev environment...", "Running CI Checks...", "CI Checks Done",
                            "Deleting ci schema in database..."])
    assert job.cloud.workflow_runs[0][2] == ("job_key", "CI_JOB")
    # The main branch's artifacts came from the cloud service.
    assert (job.root / "artifacts/root/target/manifest.json").exists()
    assert job.states() == [("Slim CI", "completed", "success"), ("Breaking Changes", "completed", "skipped"),
                            ("Cost Optimization", "completed", "skipped")]
    [comment] = job.github.comments
    assert comment["body"].startswith(HEADER + "Slim CI Results:\n") and "customers" in comment["body"]
    # The build wrote into the pull request's own schema, which is gone afterwards.
    [schema] = job.built_schemas()
    assert schema.startswith("zolvane_ci_octo_org_shop_analytics_") and schema.endswith("_7")
    assert job.ci_schemas() == []
    assert job.cloud.token not in done.stdout and job.github.token not in done.stdout


def test_the_ci_schema_name_follows_the_warehouses_limit(job):
    # 63 characters is PostgreSQL's limit; DuckDB sets none, so a long repository name is kept whole.
    long_repo = "shop-analytics-" + "x" * 60
    event = job.root.parent / "event.json"
    event.write_text(event.read_text().replace(REPO, long_repo))
    job.github.add_pull(OWNER, long_repo, NUMBER)
    done = job.run()
    assert done.exit_code == 0, done.stdout + done.stderr
    [schema] = job.built_schemas()
    assert schema.startswith("zolvane_ci_octo_org_" + long_repo.replace("-", "_") + "_") and schema.endswith("_7")


def test_the_ci_schema_is_dropped_also_when_a_check_fails(job):
    # The build runs, then the comment with its results cannot be written.
    job.github.fail("POST", r"/repos/.*/issues/\d+/comments", 500)
    done = job.run()
    assert done.exit_code == 1
    lines = done.stdout.splitlines()
    failed = [line for line in lines if line.startswith("CI Checks Failed ")]
    assert failed and in_order(lines, ["Running CI Checks...", failed[0], "Deleting ci schema in database..."])
    assert "CI Checks Done" not in lines
    assert [line for line in lines if line.startswith("CI Failed: ")] == ["CI Failed: " + failed[0][len("CI Checks Failed "):]]
    assert job.states()[0] == ("Slim CI", "completed", "failure")
    assert job.built_schemas() and job.ci_schemas() == []


def test_a_drop_that_fails_fails_the_run(job, monkeypatch):
    # The main branch's artifacts are at hand: no download, the main project is built first instead.
    monkeypatch.setenv("ARTIFACTS_PATH", str(job.main / "target"))
    dropped = []
    monkeypatch.setattr(cli, "delete_schema", lambda proj, schema: dropped.append(schema) or ("", "permission denied", False))
    done = job.run()
    assert done.exit_code == 1
    assert job.cloud.requests == [("POST", "/workflow/run")]
    lines = done.stdout.splitlines()
    assert in_order(lines, ["Hydrating dev environment...", "CI Checks Done", "Deleting ci schema in database...",
                            "Failed to delete ci schema in database"])
    assert f"CI Failed: Could not drop schema {dropped[0]}: permission denied" in lines
