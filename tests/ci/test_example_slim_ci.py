"""slim-ci on the bundled example project as the README shows it: the example's main build is the main branch and
a copy of the project with one model changed is the pull request's tree, reaching the same DuckDB file."""
import json
import os
import pathlib
import subprocess
import sys

import duckdb

from support.dbt_projects import copy_project, run_dbt

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "bakery"


def test_slim_ci_builds_the_changed_model_of_the_example_in_the_schema_of_the_pull_request(tmp_path):
    main = copy_project(EXAMPLE, tmp_path / "main")
    run_dbt(main, "seed")
    run_dbt(main, "run")
    pr = copy_project(EXAMPLE, tmp_path / "pr")
    model = pr / "models" / "marts" / "dim_customers.sql"
    model.write_text(model.read_text().replace("coalesce(customer_orders.order_count, 0) as order_count",
                                               "coalesce(customer_orders.order_count, 0) + 0 as order_count"))

    done = subprocess.run(
        [sys.executable, "-m", "zolvane", "slim-ci", "--project-dir", str(pr), "--target-dir",
         str(pr / "zolvane-target"), "--artifacts-dir-main", str(main / "target"), "--dialect", "duckdb",
         "--version", "1.8", "--pr-id", "pr_12"],
        cwd=tmp_path, env={**os.environ, "BAKERY_DUCKDB_PATH": str(main / "bakery.duckdb")}, capture_output=True,
        text=True, timeout=600)

    assert done.returncode == 0, done.stderr
    envelope = json.loads(done.stdout)
    assert envelope["success"] is True, envelope["stdout"] + envelope["stderr"]
    results = json.loads((pr / "zolvane-target" / "run_results.json").read_text())["results"]
    assert [(r["unique_id"], r["status"]) for r in results] == [("model.bakery.dim_customers", "success")]
    with duckdb.connect(str(main / "bakery.duckdb"), read_only=True) as con:
        built = con.execute("select table_name from information_schema.tables where table_schema = ?",
                            ["pr_12"]).fetchall()
    assert built == [("dim_customers",)]
