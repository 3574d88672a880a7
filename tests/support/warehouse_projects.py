"""What the warehouse tests (macros, schema deletion, describe, preview, validation, clones) share of their dbt
projects: `open_project` and `generated_files`. The private DuckDB shop is the root conftest's `shop_db`.
"""
import os
import re

from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.project import DBTProject


def open_project(root, dialect=DBTDialect.DUCKDB, **kwargs):
    return DBTProject(dbt_root_path=str(root), dialect=dialect, version=DBTVersion.v1_8, dbt_profiles_dir=str(root),
                      **kwargs)


# The generated macros ("<prefix>_<clock>.zolvane.sql") and the result files they write ("<prefix>_<clock>.json").
GENERATED = re.compile(r"\w+_\d+\.(zolvane\.sql|json)")


def generated_files(root):
    """Every generated macro and result file left anywhere under the project."""
    found = []
    for folder, _, files in os.walk(root):
        found += [os.path.join(folder, f) for f in files if GENERATED.fullmatch(f)]
    return sorted(found)
