"""A pull request's id becomes the schema dbt builds into: a name that could end its identifier never reaches
dbt or the warehouse."""
import json
import re
import subprocess
import sys

import pytest
from typer.testing import CliRunner

import zolvane.cli.main as cli
from zolvane.cli.ci.checks.slim_ci import run_slim_ci
from zolvane.cli.project import DBTProject
from zolvane.cli.transition import DBTTransition

from .conftest import PAID_ONLY, change_customers, tables

INJECTION = 'x"; drop table main.raw_orders; --'


def slim_ci(main, pr, pr_id, dialect="duckdb"):
    return ["slim-ci", "--project-dir", str(pr), "--target-dir", str(pr / "zolvane-target"), "--artifacts-dir-main",
            str(main / "target"), "--dialect", dialect, "--version", "1.8", "--pr-id", pr_id]


def usage_error(stderr):
    """The text of a usage error, as one line: typer may wrap it in a panel."""
    return re.sub(r"[\s\u2502]+", " ", stderr)


def test_an_id_that_could_change_the_sql_is_a_usage_error_and_a_plain_one_builds(main_branch, pull_request_tree):
    main, pr = main_branch, pull_request_tree
    change_customers(pr, *PAID_ONLY)
    raw = tables(main, "main")

    def run(pr_id):
        return subprocess.run([sys.executable, "-m", "zolvane", *slim_ci(main, pr, pr_id)], capture_output=True,
                              text=True, timeout=600)

    refused = run(INJECTION)
    assert refused.returncode == 2 and refused.stdout == ""
    said = usage_error(refused.stderr)
    assert "Invalid value for '--pr-id'" in said
    assert "no quote character, backslash, semicolon, whitespace or control character" in said
    assert not (pr / "zolvane-target").exists()
    assert tables(main, "main") == raw and "raw_orders" in raw

    built = run("pr-12")
    assert built.returncode == 0, built.stderr
    assert json.loads(built.stdout)["success"] is True
    assert "customers" in tables(main, "pr-12")
    assert tables(main, "main") == raw


@pytest.mark.parametrize("pr_id, dialect, rule", [
    (INJECTION, "duckdb", "no quote character"),
    ("pr'12", "postgres", "no quote character"),
    ("pr`12", "bigquery", "no quote character"),
    ("pr\\12", "snowflake", "backslash"),
    ("pr;12", "duckdb", "semicolon"),
    ("pr 12", "duckdb", "whitespace"),
    ("pr\t12", "redshift", "whitespace"),
    ("pr\x0712", "duckdb", "control character"),
    ("", "duckdb", "is not empty"),
    ("a" * 64, "postgres", "on postgres is at most 63 bytes (UTF-8) long"),
    ("é" * 32, "postgres", "on postgres is at most 63 bytes (UTF-8) long"),
    ("a" * 128, "redshift", "on redshift is at most 127 bytes (UTF-8) long"),
    ("a" * 256, "snowflake", "on snowflake is at most 255 characters long"),
    ("pr-12", "bigquery", "a BigQuery dataset name holds only ASCII letters, digits and underscores"),
    ("pr.12", "bigquery", "a BigQuery dataset name holds only"),
    # what the warehouse takes goes on to the build (here: a project that is missing, status 1)
    ("pr-12", "duckdb", None),
    ("pr_12", "bigquery", None),
    ("a" * 63, "postgres", None),
    ("é" * 255, "snowflake", None),
    ("a" * 500, "duckdb", None),
])
def test_what_a_schema_name_may_be(tmp_path, pr_id, dialect, rule):
    result = CliRunner(mix_stderr=False).invoke(cli.app, slim_ci(tmp_path / "missing", tmp_path, pr_id, dialect))
    assert result.stdout == ""
    if rule is None:
        assert result.exit_code == 1 and "Project path do not exist" in str(result.exception)
    else:
        assert result.exit_code == 2
        said = usage_error(result.stderr)
        assert "Invalid value for '--pr-id'" in said and rule in said


def test_run_slim_ci_refuses_such_a_schema_before_dbt_runs(shop_fresh):
    after = DBTProject(dbt_root_path=str(shop_fresh), dialect="duckdb", version="1.8")
    after.run_dbt_command = lambda *args, **kwargs: pytest.fail("dbt must not run")
    profile = (shop_fresh / "profiles.yml").read_bytes()
    t = DBTTransition(before_project=after, after_project=after, defer=False)
    with pytest.raises(ValueError, match="cannot be a schema name: a schema name holds no quote character"):
        run_slim_ci(t, ci_schema=INJECTION)
    assert (shop_fresh / "profiles.yml").read_bytes() == profile
