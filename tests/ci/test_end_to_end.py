"""A pull request from end to end: `zolvane slim-ci` as a calling tool runs it, then the CI bot's steps on the
local GitHub API, twice, as two CI runs of the same pull request."""
import json
import re
import subprocess
import sys

import duckdb
import pytest
from typer.testing import CliRunner

import zolvane.cli.main as cli
from zolvane.cli.ci.checks.slim_ci import ERROR_EMOJI
from zolvane.cli.ci.github_bot import CIConfig, GithubCIBot
from zolvane.cli.ci.steps.breaking_changes import BreakingChangesCheck
from zolvane.cli.ci.steps.cost_optimization import CostOptimizationCheck
from zolvane.cli.ci.steps.slim_ci import SlimCICheck
from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.transition import DBTTransition

from .conftest import NUMBER, OWNER, PAID_ONLY, REPO, change_customers, customers_sql, duplicate_customers

HEADER = "# Zolvane CI \U0001F4BF\n\n"


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "zolvane", *args], capture_output=True, text=True, timeout=600)


def slim_ci_options(main, pr, pr_id):
    return ["--project-dir", str(pr), "--target-dir", str(pr / "zolvane-target"), "--artifacts-dir-main",
            str(main / "target"), "--dialect", "duckdb", "--version", "1.8", "--pr-id", pr_id]


def ci_run(github, main, pr):
    """One CI run of the pull request, as the CI runner drives the bot."""
    bot = GithubCIBot(token=github.token, config=CIConfig([SlimCICheck, BreakingChangesCheck, CostOptimizationCheck]),
                      github_api_url=github.url, dialect=DBTDialect.DUCKDB)
    transition = DBTTransition.create_for_ci(project_dir=str(pr), target_dir=str(pr / "zolvane-target"),
                                             artifacts_dir_main=str(main / "target"), dialect=DBTDialect.DUCKDB,
                                             version=DBTVersion.v1_8)
    bot.run_steps(transition=transition, retry=False, create_comment=bot.create_or_update_comment)
    return bot


def test_a_pull_request_through_slim_ci_and_the_bot(main_branch, pull_request_tree, github, event_file):
    main, pr = main_branch, pull_request_tree
    change_customers(pr, *PAID_ONLY)
    paid_only = customers_sql(pr).read_text()

    out = run_cli("slim-ci", *slim_ci_options(main, pr, "pr_7"))
    assert out.returncode == 0, out.stderr
    [line] = out.stdout.splitlines()
    envelope = json.loads(line)
    assert list(envelope) == ["success", "stdout", "stderr"]
    assert (envelope["success"], envelope["stderr"]) == (True, ""), envelope["stdout"]
    assert "OK created sql table model pr_7.customers" in envelope["stdout"]

    # Someone quoted the bot's header in a comment of their own: that one is never edited.
    github.add_comment(OWNER, REPO, NUMBER, HEADER + "> quoting the bot", user="mara-dev")
    event_file(github.url)

    duplicate_customers(pr)  # the unique test of customers fails
    bot = ci_run(github, main, pr)
    runs = [(r["name"], r["status"], r["conclusion"]) for r in github.check_runs]
    assert runs == [("Slim CI", "completed", "failure"), ("Breaking Changes", "completed", "skipped"),
                    ("Cost Optimization", "completed", "skipped")]
    slim = github.check_run("Slim CI")
    assert slim["output"]["title"] == "Slim CI failed"
    summary = slim["output"]["summary"]
    assert summary.startswith("```") and "Failure in test unique_customers_customer_id" in summary
    [theirs, ours] = github.comments_on(OWNER, REPO, NUMBER)
    assert ours["user"] == github.login and theirs["body"] == HEADER + "> quoting the bot"
    assert ours["body"].startswith(HEADER + "Slim CI Results:\n> [!Warning]\n> - Run failed in ")
    assert f"<td>{ERROR_EMOJI}</td><td>fail</td><td>test</td><td>unique_customers_customer_id</td>" in ours["body"]
    first_comment = ours["id"]

    customers_sql(pr).write_text(paid_only)
    bot = ci_run(github, main, pr)
    runs = [(r["name"], r["status"], r["conclusion"]) for r in github.check_runs[3:]]
    assert runs == [("Slim CI", "completed", "success"), ("Breaking Changes", "completed", "skipped"),
                    ("Cost Optimization", "completed", "skipped")]
    assert github.check_runs[3]["output"]["title"] == "Slim CI"
    [theirs, ours] = github.comments_on(OWNER, REPO, NUMBER)
    assert ours["id"] == first_comment and theirs["body"] == HEADER + "> quoting the bot"
    assert ours["body"] == HEADER + "Slim CI Results:\n" + github.check_runs[3]["output"]["summary"]
    assert ours["body"].startswith(HEADER + "Slim CI Results:\n> [!Note]\n> - Run succeeded in ")

    # The pull request's schema: its owner's "-" replaced, so a hash of the repository keeps it apart.
    assert re.fullmatch(r"zolvane_ci_octo_org_shop_analytics_[0-9a-f]{8}_7", bot.ci_schema)
    with duckdb.connect(str(main / "shop.duckdb"), read_only=True) as con:
        schemas = {r[0] for r in con.execute(
            "select table_schema from information_schema.tables where table_name = 'customers'").fetchall()}
    assert schemas == {"main", "pr_7", bot.ci_schema}


@pytest.mark.parametrize(
    "drop, status, says",
    [
        ("--pr-id", 2, "Missing option '--pr-id'"),
        ("--dialect", 2, "Missing option '--dialect'"),
        (None, 1, "Project path do not exist"),
    ],
)
def test_slim_ci_command_refusals(tmp_path, monkeypatch, drop, status, says):
    monkeypatch.setenv("DBT_PROFILES_DIR", str(tmp_path))
    (tmp_path / "profiles.yml").write_text("{}")
    words = slim_ci_options(tmp_path / "missing", tmp_path, "pr_1")
    if drop:
        i = words.index(drop)
        del words[i:i + 2]
    result = CliRunner(mix_stderr=False).invoke(cli.app, ["slim-ci", *words])
    assert result.exit_code == status
    assert result.stdout == ""
    assert says in (result.stderr if status == 2 else str(result.exception))
