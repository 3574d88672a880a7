"""The slim CI build with real dbt on DuckDB: the main branch built with its artifacts, a pull request that
changes one model, deferral to the main branch and a schema of the pull request's own."""
import json
import shutil

import pytest

from zolvane.cli.ci.checks.slim_ci import get_slim_ci_success, get_slim_ci_summary, run_slim_ci
from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.project import DBTProject
from zolvane.cli.transition import DBTTransition

from .conftest import PAID_ONLY, change_customers, run_results, tables

CUSTOMERS_AND_TESTS = ["model.shop.customers", "test.shop.not_null_customers_customer_id",
                       "test.shop.unique_customers_customer_id"]
MARTS = ["model.shop.int_order_payments", "model.shop.order_history", "model.shop.payment_flows"]


def transition_for(main, pr, version=DBTVersion.v1_8, **kwargs):
    return DBTTransition.create_for_ci(project_dir=str(pr), target_dir=str(pr / "zolvane-target"),
                                       artifacts_dir_main=str(main / "target"), dialect=DBTDialect.DUCKDB,
                                       version=version, deps=False, **kwargs)


def ran(t):
    """The nodes of the results that the build wrote, without the hash of test ids, and the dbt command."""
    results = t.after.get_run_results()
    return sorted(r["unique_id"].rsplit(".", 1)[0] if r["unique_id"].startswith("test.") else r["unique_id"]
                  for r in results["results"]), results["args"]["which"]


def test_deferred_build_of_the_changed_model_in_the_schema_of_the_pull_request(main_branch, pull_request_tree,
                                                                                tmp_path, monkeypatch):
    main, pr = main_branch, pull_request_tree
    change_customers(pr, *PAID_ONLY)
    t = transition_for(main, pr)
    # DBT_PROFILES_DIR names another profile by now: the schema must still change in the one the build reads.
    decoy = tmp_path / "decoy"
    decoy.mkdir()
    shutil.copy(pr / "profiles.yml", decoy / "profiles.yml")
    monkeypatch.setenv("DBT_PROFILES_DIR", str(decoy))
    profiles, decoy_profiles = (pr / "profiles.yml").read_bytes(), (decoy / "profiles.yml").read_bytes()
    main_tables = tables(main, "main")

    out, err, ok = run_slim_ci(t, ci_schema="zolvane_ci_octo_7", retry=False)
    assert (ok, err) == (True, ""), out
    assert ran(t) == (CUSTOMERS_AND_TESTS, "build")
    assert get_slim_ci_success(t) is True
    assert tables(main, "zolvane_ci_octo_7") == ["customers"]  # its parents came from the main branch
    assert tables(main, "main") == main_tables
    assert (pr / "profiles.yml").read_bytes() == profiles and (decoy / "profiles.yml").read_bytes() == decoy_profiles


def test_a_profiles_folder_relative_to_the_caller_gets_the_schema_of_the_pull_request(main_branch,
                                                                                      pull_request_tree, tmp_path,
                                                                                      monkeypatch):
    main, pr = main_branch, pull_request_tree
    change_customers(pr, *PAID_ONLY)
    # DBT_PROFILES_DIR=profs names a folder beside the job, not inside the project folder dbt works in.
    caller = tmp_path / "job"
    (caller / "profs").mkdir(parents=True)
    (pr / "profiles.yml").rename(caller / "profs" / "profiles.yml")
    monkeypatch.chdir(caller)
    monkeypatch.setenv("DBT_PROFILES_DIR", "profs")
    profiles = (caller / "profs" / "profiles.yml").read_bytes()

    out, err, ok = run_slim_ci(transition_for(main, pr), ci_schema="zolvane_ci_octo_8", retry=False)
    assert (ok, err) == (True, ""), out
    assert tables(main, "zolvane_ci_octo_8") == ["customers"]
    assert (caller / "profs" / "profiles.yml").read_bytes() == profiles


def test_a_pull_request_that_changes_no_model_builds_nothing_and_succeeds(main_branch, pull_request_tree):
    t = transition_for(main_branch, pull_request_tree)
    out, err, ok = run_slim_ci(t, ci_schema="zolvane_ci_same", retry=False)
    assert ok, out
    assert ran(t) == ([], "build")
    report = get_slim_ci_summary(t)
    assert report.startswith("> [!Note]\n> - Run succeeded in") and "No nodes were selected to run." in report
    assert tables(main_branch, "zolvane_ci_same") == []


def test_retry_picks_up_where_the_earlier_run_stopped(main_branch, pull_request_tree, tmp_path):
    main, pr = main_branch, pull_request_tree
    # The pull request touches the payments of orders (all three marts below it build) and breaks customers.
    payments = pr / "models" / "intermediate" / "int_order_payments.sql"
    payments.write_text("-- one row per payment\n" + payments.read_text())
    change_customers(pr, "co.lifetime_value", "co.lifetime_valu")
    t = transition_for(main, pr)
    out, _, ok = run_slim_ci(t, ci_schema="zolvane_ci_retry", retry=False)
    assert not ok and "lifetime_valu" in out
    assert ran(t) == (sorted(CUSTOMERS_AND_TESTS + MARTS), "build")
    last_run = tmp_path / "last_run"
    last_run.mkdir()
    shutil.copy(pr / "zolvane-target" / "run_results.json", last_run)
    change_customers(pr, "co.lifetime_valu", "co.lifetime_value")

    # dbt before 1.6 has no retry: the whole deferred build runs again
    t = transition_for(main, pr, version=DBTVersion.v1_5, artifacts_dir_last_run=str(last_run))
    assert run_slim_ci(t, ci_schema="zolvane_ci_retry", retry=True)[2]
    assert ran(t) == (sorted(CUSTOMERS_AND_TESTS + MARTS), "build")

    # from 1.6 on only what failed or was skipped runs again
    t = transition_for(main, pr, artifacts_dir_last_run=str(last_run))
    out, err, ok = run_slim_ci(t, ci_schema="zolvane_ci_retry", retry=True)
    assert (ok, err) == (True, ""), out
    assert ran(t) == (CUSTOMERS_AND_TESTS, "build")


@pytest.mark.parametrize("defer, command", [(True, ["build", "-s", "state:modified+", "--defer", "--state"]),
                                            (False, ["build"])])
def test_the_one_dbt_command_and_the_profile_it_reads(shop_fresh, tmp_path, profile_schema_dbt, defer, command):
    # dbt 1.4 runs as a process (the recording one here) and has no retry, whatever the caller asks.
    main = tmp_path / "main"
    (main / "target").mkdir(parents=True)
    shutil.copy(shop_fresh / "profiles.yml", main)
    (main / "target" / "manifest.json").write_text('{"nodes": {}}')
    before = DBTProject(dbt_root_path=str(main), target_path=str(main / "target"), dialect="duckdb", version="1.4")
    after = DBTProject(dbt_root_path=str(shop_fresh), target_path=str(shop_fresh / "t"), dialect="duckdb",
                       version="1.4")
    after.run_results = run_results(["error"])
    profiles = (shop_fresh / "profiles.yml").read_bytes()
    t = DBTTransition(before_project=before, after_project=after, defer=defer)

    assert run_slim_ci(t, ci_schema="ci_9", retry=True) == ("", "", True)
    [(cwd, _, words, schema)] = profile_schema_dbt()
    start = words.index("build")
    assert words[start:start + len(command)] == command
    assert "--write-json" not in words and "--no-write-json" not in words  # dbt writes its run results
    assert words[-2:] == ["--target-path", str(shop_fresh / "t")]
    if defer:
        assert words[start + len(command)] == str(main / "target")
    assert (cwd, schema) == (str(shop_fresh), "schema:ci_9")
    assert (shop_fresh / "profiles.yml").read_bytes() == profiles


def test_the_schema_is_required(shop_fresh):
    after = DBTProject(dbt_root_path=str(shop_fresh), dialect="duckdb", version="1.8")
    t = DBTTransition(before_project=after, after_project=after, defer=False)
    with pytest.raises(ValueError, match="^ci_schema argument is required$"):
        run_slim_ci(t, ci_schema=None)
