"""What loading `zolvane.cli.main` binds, and what a command loads: an editor calls `lineage` on every save, so
neither it nor `--version` may pay for the CI, preview and cloud subsystems' libraries."""
import importlib
import json
import subprocess
import sys

import pytest

import zolvane.cli.main as cli
from .conftest import project_options

# The imported names of the module, each with the module it comes from, in the module's order.
IMPORTED = [
    ("Posthog", "posthog"),
    ("run_slim_ci", "zolvane.cli.ci.checks.slim_ci"),
    ("CIConfig", "zolvane.cli.ci.github_bot"),
    ("GithubCIBot", "zolvane.cli.ci.github_bot"),
    ("BreakingChangesCheck", "zolvane.cli.ci.steps.breaking_changes"),
    ("CostOptimizationCheck", "zolvane.cli.ci.steps.cost_optimization"),
    ("SlimCICheck", "zolvane.cli.ci.steps.slim_ci"),
    ("DBTDialect", "zolvane.cli.dbt.dialect"),
    ("DBTVersion", "zolvane.cli.dbt.dialect"),
    ("DBTError", "zolvane.cli.dbt.errors"),
    ("delete_schema", "zolvane.cli.dbt.utils"),
    ("setup_dbt", "zolvane.cli.lib.install"),
    ("Logger", "zolvane.cli.lib.logger"),
    ("get_lineage", "zolvane.cli.lineage.lineage"),
    ("get_table_lineage_only", "zolvane.cli.lineage.parse"),
    ("modify_yaml", "zolvane.cli.modify_yaml"),
    ("query_preview_parallel", "zolvane.cli.preview.query"),
    ("get_validation_parallel", "zolvane.cli.preview.validate"),
    ("DBTProject", "zolvane.cli.project"),
    ("DBTTransition", "zolvane.cli.transition"),
    ("get_artifacts", "zolvane.cloud.artifacts"),
    ("save_artifacts", "zolvane.cloud.artifacts"),
    ("create_ci_workflow_run", "zolvane.cloud.workflows"),
    ("create_refresh_artifacts_workflow_run", "zolvane.cloud.workflows"),
]

COMMANDS = ["lineage", "validate", "describe", "preview", "parse", "compile", "docs_generate", "get", "write_yaml",
            "dbt", "install_dbt", "ci", "refresh", "slim_ci"]


@pytest.mark.parametrize("name, module", IMPORTED)
def test_an_imported_name_is_the_object_its_module_holds(name, module):
    assert name in dir(cli)
    assert getattr(cli, name) is getattr(importlib.import_module(module), name)


def test_the_module_binds_its_commands_in_order_and_knows_no_other_name():
    assert [name for name in vars(cli) if name in COMMANDS] == COMMANDS
    with pytest.raises(AttributeError, match="module 'zolvane.cli.main' has no attribute 'get_lineages'"):
        cli.get_lineages


# Runs the application with the given arguments and reports which of the heavy libraries it loaded.
LOADED_AFTER = """
import json, sys
from zolvane.cli.main import app
try:
    app(sys.argv[1:])
except SystemExit:
    pass
heavy = ["pandas", "numpy", "github", "posthog", "google.cloud.bigquery", "requests", "rich", "dbt.cli.main",
         "zolvane.cloud.artifacts", "zolvane.cli.ci.github_bot", "zolvane.cli.preview.query"]
print(json.dumps(sorted(name for name in heavy if name in sys.modules)), file=sys.stderr)
"""


def loaded_after(*args):
    out = subprocess.run([sys.executable, "-c", LOADED_AFTER, *map(str, args)], capture_output=True, text=True,
                         timeout=120)
    return out.stdout, json.loads(out.stderr.strip().splitlines()[-1])


def test_version_and_lineage_load_none_of_the_other_commands_libraries(shop_built):
    assert loaded_after("--version") == ("Zolvane CLI Version: 0.4.9\n", [])
    out, loaded = loaded_after("lineage", "model.shop.customers", *project_options(shop_built), "--filter", "as_is")
    assert out.startswith('{"success": true') and '"errors": []' in out
    assert loaded == []
