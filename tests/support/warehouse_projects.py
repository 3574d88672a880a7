"""What the warehouse tests (macros, schema deletion, describe, preview, validation, clones) share of their dbt
projects: `open_project` and `generated_files`. The private DuckDB shop is the root conftest's `shop_db`.
"""
import os
import re
import shutil

from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.project import DBTProject


def open_project(root, dialect=DBTDialect.DUCKDB, **kwargs):
    return DBTProject(dbt_root_path=str(root), dialect=dialect, version=DBTVersion.v1_8, dbt_profiles_dir=str(root),
                      **kwargs)


# The generated macros ("<prefix>_<clock>.zolvane.sql") and the result files they write ("<prefix>_<clock>.json").
GENERATED = re.compile(r"\w+_\d+\.(zolvane\.sql|json)")


def without_macro_folder(root, folder="macros"):
    """Makes the project keep its macros in lib/ and name `folder`, which does not exist, first: generated macros
    go to a folder that is not there."""
    (root / "lib").mkdir()
    shutil.move(root / "macros" / "cents_to_dollars.sql", root / "lib")
    shutil.rmtree(root / "macros")
    project_yml = root / "dbt_project.yml"
    project_yml.write_text(project_yml.read_text().replace('macro-paths: ["macros"]',
                                                           f'macro-paths: ["{folder}", "lib"]'))


def generated_files(root):
    """Every generated macro and result file left anywhere under the project."""
    found = []
    for folder, _, files in os.walk(root):
        found += [os.path.join(folder, f) for f in files if GENERATED.fullmatch(f)]
    return sorted(found)
