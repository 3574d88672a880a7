"""How `ci` and `refresh` fail: the log lines, the exit status, and a cloud token that never shows."""
import json
import socket
import urllib.parse

import pytest
from typer.testing import CliRunner

import zolvane.cli.main as cli
from support.log_intake import LogIntake

from .helpers import RUNNER_OPTIONS, in_order, run_runner

PREFIX = {"ci": "CI Failed: ", "refresh": "Refresh Failed: "}


@pytest.mark.parametrize(
    "command, settings, logged, failure",
    [
        ("ci", {"DIALECT": "duckdb"}, ["DBT_VERSION environment variable not set"], "DBT_VERSION environment variable not set"),
        ("refresh", {"DBT_VERSION": "", "DIALECT": "duckdb"}, ["DBT_VERSION environment variable not set"],
         "DBT_VERSION environment variable not set"),
        ("refresh", {"DBT_VERSION": "1.8"}, ["DIALECT environment variable not set"], "DIALECT environment variable not set"),
        # a refused workflow run is only logged
        ("refresh", {"REFUSE_WORKFLOW_RUN": "1"},
         ["Failed to create refresh artifacts workflow run", "DBT_VERSION environment variable not set"],
         "DBT_VERSION environment variable not set"),
        ("ci", {"REFUSE_WORKFLOW_RUN": "1"}, ["Failed to create CI workflow run", "DBT_VERSION environment variable not set"],
         "DBT_VERSION environment variable not set"),
        ("ci", {"ZOLVANE_VARS": "[1]"}, [], "ZOLVANE_VARS must hold a JSON object"),
        ("refresh", {"ZOLVANE_VARS": '{"DBT_VERSION": 1.8}'}, [], "str expected, not float"),
        # a version outside the supported ones fails when the adapter is to be set up
        ("ci", {"DBT_VERSION": "1.9", "DIALECT": "duckdb", "ARTIFACTS_PATH": "."}, ["setting up dbt..."],
         "'1.9' is not a valid DBTVersion"),
        # both wrong: the dialect is converted first
        ("ci", {"DBT_VERSION": "1.9", "DIALECT": "oracle", "ARTIFACTS_PATH": "."}, ["setting up dbt..."],
         "'oracle' is not a valid DBTDialect"),
        ("refresh", {"DBT_VERSION": "1.9", "DIALECT": "oracle"}, [], "'oracle' is not a valid DBTDialect"),
    ],
)
def test_settings_that_stop_a_runner(cloud, monkeypatch, tmp_path, command, settings, logged, failure):
    for name in ("DBT_VERSION", "DIALECT", "ZOLVANE_VARS", "ARTIFACTS_PATH"):
        monkeypatch.delenv(name, raising=False)
    settings = dict(settings)
    cloud.refuse_workflow_runs = bool(settings.pop("REFUSE_WORKFLOW_RUN", False))
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    monkeypatch.chdir(tmp_path)
    done = CliRunner(mix_stderr=False).invoke(cli.app, [command, *RUNNER_OPTIONS])
    assert done.exit_code == 1
    lines = done.stdout.splitlines()
    assert in_order(lines, [*logged, PREFIX[command] + failure])
    assert len(cloud.workflow_runs) == 1 and cloud.archives == []


# The workflow run is requested before the runner's first log line and outside its guarded steps: without the
# cloud service's address the runner ends there, with the error's traceback and status 1.
@pytest.mark.parametrize("command", ["ci", "refresh"])
def test_a_runner_without_the_cloud_address_ends_before_any_log_line(tmp_path, command):
    done = run_runner(command, tmp_path, {"DBT_VERSION": "1.8", "DIALECT": "duckdb"})  # the session unset it
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith("Traceback") and "set ZOLVANE_CLOUD_API_URL" in done.stderr


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_the_cloud_token_shows_nowhere_when_the_service_cannot_be_reached(cloud, tmp_path):
    token = cloud.token = "s3cr3t/to ken+&x"
    intake = LogIntake()
    # The workflow run reaches the service; the download, after ZOLVANE_VARS took effect, cannot.
    settings = {
        "ZOLVANE_LOG_SOURCE_TOKEN": "log-token",
        "ZOLVANE_LOG_HOST": intake.url,
        "ZOLVANE_VARS": json.dumps({"DBT_VERSION": "1.8", "DIALECT": "duckdb",
                                    "ZOLVANE_CLOUD_API_URL": f"http://127.0.0.1:{closed_port()}"}),
    }
    options = ["--org-id", "org-1", "--github-token", "gh", "--token", token]
    done = run_runner("ci", tmp_path, settings, options)
    intake.close()
    assert done.returncode == 1
    assert cloud.workflow_runs and cloud.workflow_runs[0][1] == ("token", token)
    [failed] = [line for line in done.stdout.splitlines() if line.startswith("CI Failed: ")]
    assert "/ci/job/artifacts/latest?token=***&org_id=org-1" in failed
    shipped = intake.frames()
    assert any(frame["message"].startswith("CI Failed: ") for frame in shipped)
    everything = done.stdout + done.stderr + json.dumps(shipped)
    for form in (token, urllib.parse.quote(token, safe=""), urllib.parse.quote_plus(token)):
        assert form not in everything
