"""Row previews through generated dbt macros: on the DuckDB shop in this process, on PostgreSQL in worker
processes."""
import json
import os
import subprocess
import sys

import pytest

from zolvane.cli.dbt.dialect import DBTDialect
from zolvane.cli.preview.query import query_preview, query_preview_parallel
from support.warehouse_projects import generated_files, open_project

ORDERS = 7  # rows of the shop's raw_orders seed


def rows(record):
    assert record["errors"] == []
    return json.loads(record["preview"])


def test_previews_and_failures_come_back_per_model_in_order(shop_db):
    proj = open_project(shop_db, manifest_req=True)
    literal = "select '{{ 1 + 1 }}' as braces, '{% endraw %}{%- endmacro %}' as tags, '{# x' as comment"
    env = query_preview_parallel(
        proj,
        ["model.shop.customers", "model.shop.missing", "model.shop.stg_orders", "model.shop.stg_customers"],
        [None, None, "select * from nowhere", literal],
        limit=2,
    )
    assert (env["success"], env["stderr"]) == (True, "")
    customers, missing, rejected, literals = env["stdout"]
    assert [r["customer_id"] for r in rows(customers)] == [1, 2]
    assert missing == {"errors": [{"node_id": "model.shop.missing", "type": "FileNotFoundError",
                                   "msg": "Could not get compiled sql for model", "dialect": "duckdb",
                                   "context": None}], "preview": None}
    (error,) = rejected["errors"]
    assert (error["type"], rejected["preview"]) == ("DatabaseError", None)
    assert error["msg"].startswith("Catalog Error: Table with name nowhere does not exist!")
    # Text that looks like Jinja reaches the warehouse as written.
    assert rows(literals) == [{"braces": "{{ 1 + 1 }}", "tags": "{% endraw %}{%- endmacro %}", "comment": "{# x"}]
    assert generated_files(shop_db) == []


# Runs under an ASCII locale: opens the project, reads its profile and previews three statements (the source is
# ASCII, so no text passes through the locale on its way in).
ASCII_LOCALE_PREVIEWS = """
import json, sys
from zolvane.cli.preview.query import query_preview
from zolvane.cli.project import DBTProject
proj = DBTProject(dbt_root_path=sys.argv[1], dialect="duckdb", version="1.8", dbt_profiles_dir=sys.argv[1])
assert proj.get_profile_target()[1]["schema"] == "main"
sql = ["select 'caf\\u00e9' as x", "select chr(233) as x", "select 'plain' as x"]
print(json.dumps([query_preview(proj, "model.shop.stg_orders", s, 1).to_dict() for s in sql]))
"""


def test_previews_under_an_ascii_locale(shop_db):
    # dbt's files are UTF-8 whatever the locale; a row that the locale cannot write is an error, never a row cut
    # short.
    with open(shop_db / "profiles.yml", "a", encoding="utf-8") as f:
        f.write("# caf\u00e9\n")
    done = subprocess.run([sys.executable, "-c", ASCII_LOCALE_PREVIEWS, str(shop_db)], capture_output=True,
                          text=True, env={**os.environ, "LC_ALL": "C", "PYTHONUTF8": "0"})
    assert done.returncode == 0, done.stderr
    accented, computed, plain = json.loads(done.stdout)
    for record in (accented, computed):
        (error,) = record["errors"]
        assert record["preview"] is None and "'ascii' codec can't encode character" in error["msg"]
    assert rows(plain) == [{"x": "plain"}]
    assert generated_files(shop_db) == []


@pytest.mark.parametrize("limit, count", [(None, ORDERS), (0, 0), (3, 3)])
def test_limit_cuts_the_rows(shop_db, limit, count):
    record = query_preview(open_project(shop_db), "model.shop.stg_orders", None, limit).to_dict()
    assert len(rows(record)) == count


def test_a_limit_that_is_no_whole_number_is_refused(shop_db):
    with pytest.raises(TypeError):
        query_preview(open_project(shop_db), "model.shop.stg_orders", None, "1; drop table main.raw_orders")
    assert generated_files(shop_db) == []


@pytest.mark.parametrize("sql_list", [["select 1"], ["select 1", "select 2", "select 3"]])
def test_sql_texts_must_pair_with_the_node_ids(shop_db, sql_list):
    proj = open_project(shop_db)
    proj.run_dbt_command = lambda *args, **kwargs: pytest.fail("dbt must not run")
    with pytest.raises(ValueError, match=f"holds {len(sql_list)} SQL texts for 2 node ids"):
        query_preview_parallel(proj, ["model.shop.customers", "model.shop.stg_orders"], sql_list, recompile=True)


def test_a_failed_compile_returns_dbt_output_and_previews_nothing(shop_db):
    (shop_db / "models" / "staging" / "stg_orders.sql").write_text("select {{ nonsense( }}")
    proj = open_project(shop_db)
    env = query_preview_parallel(proj, ["model.shop.customers", "model.shop.stg_orders"], recompile=True)
    assert env["success"] is False and list(env) == ["success", "stdout", "stderr"]
    assert "Compilation Error" in env["stdout"]
    assert generated_files(shop_db) == []


def test_postgres_previews_run_in_worker_processes(shop_postgres, worker_pools):
    proj = open_project(shop_postgres, DBTDialect.POSTGRES, manifest_req=True)
    models = ["model.shop.customers", "model.shop.latest_orders", "model.shop.stg_customers", "model.shop.stg_orders",
              "model.shop.stg_payments"]
    env = query_preview_parallel(proj, models, limit=1)
    # No more workers than the project allows.
    assert worker_pools == [{"n_jobs": 4, "start_method": "spawn"}]
    records = dict(zip(models, env["stdout"]))
    assert len(env["stdout"]) == len(models)
    # latest_orders filters with QUALIFY, which PostgreSQL rejects.
    (error,) = records.pop("model.shop.latest_orders")["errors"]
    assert error["type"] == "DatabaseError" and 'syntax error at or near "row_number"' in error["msg"]
    assert all(len(rows(r)) == 1 for r in records.values())
    assert rows(records["model.shop.stg_orders"]) == [{"order_id": 1, "customer_id": 1, "order_date": "2024-01-01",
                                                       "status": "completed"}]
    assert generated_files(shop_postgres) == []
