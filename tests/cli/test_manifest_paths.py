"""A manifest names each node's SQL file by its `original_file_path`, and a downloaded manifest may say anything:
a path that is absolute or leads outside the project is refused with a record naming the node, never read."""
import json

import pytest

from .conftest import project_options
from .helpers import run_cli

CUSTOMERS = "model.shop.customers"


@pytest.mark.parametrize("form", ["absolute", "parent steps"])
def test_lineage_refuses_a_sql_file_outside_the_project(shop_copy, tmp_path, form):
    outside = tmp_path / "outside.sql"
    outside.write_text("select 1 as leaked_column")
    # From the compiled tree of the package, target/compiled/shop, four steps up is tmp_path.
    file_path = str(outside) if form == "absolute" else "../../../../outside.sql"
    manifest_file = shop_copy / "target" / "manifest.json"
    manifest = json.loads(manifest_file.read_text())
    manifest["nodes"][CUSTOMERS]["original_file_path"] = file_path
    manifest_file.write_text(json.dumps(manifest))

    done = run_cli("lineage", CUSTOMERS, *project_options(shop_copy), "--filter", "as_is")
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)["stdout"]
    assert {"node_id": CUSTOMERS, "type": "FileNotFoundError", "dialect": "duckdb", "context": None,
            "msg": f"File path of customers leads outside the project: {file_path}"} in out["errors"]
    assert "leaked_column" not in done.stdout
    # The path is still reported as the manifest gives it: refusing is about reading.
    assert out["original_file_paths"][CUSTOMERS] == file_path
