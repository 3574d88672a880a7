"""The GitHub and cloud tokens that `refresh` and `ci` take on their command line reach no file, no archive and
no request but the ones they authenticate: whatever dbt records of the command line shows "***"."""
import io
import json
import os
import pathlib
import subprocess
import sys
import zipfile

from .helpers import run_runner
from .test_ci import github, job  # noqa: F401

GITHUB_TOKEN = "ghs_githubTokenAtRest0001"
CLOUD_TOKEN = "cloudTokenAtRest0002"


def options(github_token=GITHUB_TOKEN, cloud_token=CLOUD_TOKEN):
    return ["--org-id", "org-1", "--github-token", github_token, "--token", cloud_token]


# `zolvane ci` as a process, with the placeholder checks' waits and the GitHub client's pacing off.
QUICK_CI = """
import sys
import zolvane.cli.main as cli
from zolvane.cli.ci.github_bot import GithubCIBot
from zolvane.cli.ci.steps.breaking_changes import BreakingChangesCheck
from zolvane.cli.ci.steps.cost_optimization import CostOptimizationCheck
BreakingChangesCheck.wait_seconds = CostOptimizationCheck.wait_seconds = 0
GithubCIBot.client_options = {"seconds_between_requests": None, "seconds_between_writes": None, "retry": None,
                              "timeout": 5}
cli.app()
"""


def holding(root, secrets):
    """The files under `root` whose bytes hold one of `secrets`."""
    return sorted(str(p) for p in pathlib.Path(root).rglob("*")
                  if p.is_file() and any(s.encode() in p.read_bytes() for s in secrets))


def test_refresh_writes_and_uploads_no_token(cloud, shop_copy, tmp_path):
    cloud.token = CLOUD_TOKEN
    work = tmp_path / "job"
    work.mkdir()
    settings = {"DBT_ROOT_PATH": str(shop_copy), "DIALECT": "duckdb", "DBT_VERSION": "1.8"}
    done = run_runner("refresh", work, settings, options())
    assert done.returncode == 0, done.stdout + done.stderr

    assert holding(tmp_path, [GITHUB_TOKEN, CLOUD_TOKEN]) == []
    [stored] = cloud.archives
    archive = zipfile.ZipFile(io.BytesIO(stored["data"]))
    assert [n for n in archive.namelist() if CLOUD_TOKEN.encode() in archive.read(n)
            or GITHUB_TOKEN.encode() in archive.read(n)] == []
    # dbt still records the command, with the secrets masked.
    recorded = json.loads(archive.read("run_results.json"))["args"]["invocation_command"]
    assert "--github-token *** --token ***" in recorded
    assert "--github-token *** --token ***" in (shop_copy / "logs" / "dbt.log").read_text()
    assert GITHUB_TOKEN not in done.stdout + done.stderr


def test_ci_writes_no_token_and_sends_each_only_where_it_belongs(job, tmp_path):  # noqa: F811
    job.cloud.token = CLOUD_TOKEN
    done = subprocess.run([sys.executable, "-c", QUICK_CI, "ci", *options(github_token=job.github.token)],
                          cwd=job.root, capture_output=True, text=True, env=dict(os.environ), timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert holding(tmp_path, [job.github.token, CLOUD_TOKEN]) == []
    run_results = json.loads((job.tree / "zolvane-target" / "run_results.json").read_text())
    assert "--github-token *** --token ***" in run_results["args"]["invocation_command"]
    # GitHub never sees the cloud token, nor the cloud service the GitHub token.
    assert job.github.requests and CLOUD_TOKEN not in json.dumps(job.github.requests)
    assert job.cloud.workflow_runs and job.github.token not in json.dumps([job.cloud.requests, job.cloud.workflow_runs])
