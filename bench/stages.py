"""Where the time of a whole-project lineage goes: `get_lineage` run in-process on a generated project, with the
collaborators that the lineage modules look up at call time wrapped in timers.

    python bench/stages.py 500              stage table
    python bench/stages.py 500 --profile    also cProfile's view of the same call (the dependency functions that
                                            the C++ code calls show up as called from C)

Times are inclusive (a wrapped function called by another wrapped one counts in both); `nx.*` rows are the
networkx calls made by the column-lineage builder. The row "get_lineage outside polyparse" is the graph
building of the column lineage itself.
"""

from __future__ import annotations

import argparse
import cProfile
import os
import pstats
import sys
import time
from collections import defaultdict

import harness

TOTALS: dict = defaultdict(float)
CALLS: dict = defaultdict(int)

PARSE_NAMES = ["maybe_parse", "qualify", "optimize", "traverse_scope", "filter_model_graph", "filter_schema",
               "qualify_sql_item", "optimize_sql_item", "validate_qualify_columns_errors", "adj_sqlglot_transform",
               "process_qualification_errors", "process_sql_item"]
LINEAGE_NAMES = ["polyparse", "revert_names", "build_scope", "find_characters_between_equal_and_parenthesis"]


def timed(label, fn):
    def wrapper(*args, **kwargs):
        started = time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            TOTALS[label] += time.perf_counter() - started
            CALLS[label] += 1

    return wrapper


class TimedModule:
    """Stands in for a module global (networkx) and times every function taken from it."""

    def __init__(self, module, prefix):
        self._module, self._prefix = module, prefix

    def __getattr__(self, name):
        value = getattr(self._module, name)
        if callable(value) and not isinstance(value, type):
            return timed(f"{self._prefix}.{name}", value)
        return value


def main() -> None:
    parser = argparse.ArgumentParser(description="stage timings of a whole-project lineage")
    parser.add_argument("size", type=int)
    parser.add_argument("--profile", action="store_true", help="run get_lineage under cProfile as well")
    args = parser.parse_args()
    project = harness.built_project(args.size)
    sys.path[:0] = [p for p in harness.python_env().get("PYTHONPATH", "").split(os.pathsep) if p]
    os.environ["DBT_PROFILES_DIR"] = project

    started = time.perf_counter()
    from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
    from zolvane.cli.lineage import lineage as lineage_mod
    from zolvane.cli.lineage import parse as parse_mod
    from zolvane.cli.project import DBTProject

    imported = time.perf_counter()
    proj = DBTProject(dbt_root_path=project, target_path=os.path.join(project, "target"),
                      dialect=DBTDialect("duckdb"), version=DBTVersion("1.8"), manifest_req=True, catalog_req=True)
    opened = time.perf_counter()

    for name in PARSE_NAMES:
        setattr(parse_mod, name, timed(name, getattr(parse_mod, name)))
    for name in LINEAGE_NAMES:
        setattr(lineage_mod, name, timed(name, getattr(lineage_mod, name)))
    lineage_mod.nx = TimedModule(lineage_mod.nx, "nx")

    ids = harness.model_ids(project)
    profiler = cProfile.Profile() if args.profile else None
    before = time.perf_counter()
    if profiler:
        profiler.enable()
    col, _, errors, _ = lineage_mod.get_lineage(proj, ids, 0, 0, ["as_is", "transform", "filter", "group_by",
                                                                 "join_key"])
    if profiler:
        profiler.disable()
    total = time.perf_counter() - before

    print(f"N={args.size}: imports {imported - started:.2f} s, project {opened - imported:.2f} s, "
          f"get_lineage {total:.2f} s ({len(col['links'])} edges, {len(errors)} error records)")
    TOTALS["get_lineage outside polyparse"] = total - TOTALS["polyparse"]
    CALLS["get_lineage outside polyparse"] = 1
    print(f"{'stage':48} {'calls':>8} {'seconds':>9} {'share':>6}")
    for label, secs in sorted(TOTALS.items(), key=lambda kv: -kv[1]):
        print(f"{label:48} {CALLS[label]:8} {secs:9.2f} {secs / total:6.1%}")
    if profiler:
        print()
        pstats.Stats(profiler).sort_stats("cumulative").print_stats(r"^(?!.*stages\.py)", 60)


if __name__ == "__main__":
    main()
