"""Where the time of a whole-project lineage goes: `get_lineage` run in-process on a generated project, with the
collaborators that the lineage modules look up at call time wrapped in timers.

    python bench/stages.py 500              stage table
    python bench/stages.py 500 --profile    also cProfile's view of the same call (the dependency functions that
                                            the C++ code calls show up as called from C)
    python bench/stages.py 500 --polyparse  the road through `polyparse` (every model prepared before the first is
                                            walked), which selections below the workers' threshold take

By default the call takes the road of the command on one core: each model prepared and walked before the next.
Times are inclusive (a wrapped function called by another wrapped one counts in both); `nx.*` rows are the
networkx calls made by the column-lineage builder. The row "get_lineage outside the preparation" is what the
timed preparation steps leave: the models' SQL read, the column walks and the column graph.
"""

from __future__ import annotations

import argparse
import cProfile
import gc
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
LINEAGE_NAMES = ["revert_names", "build_scope", "find_characters_between_equal_and_parenthesis"]
# The per-model preparation steps that no other timed step calls.
PREPARATION = ["maybe_parse", "filter_schema", "qualify_sql_item", "optimize_sql_item", "adj_sqlglot_transform",
               "process_qualification_errors"]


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
    parser.add_argument("--polyparse", action="store_true", help="time the road through polyparse")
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
    # As the command: the project's artifacts are set apart from the cycle collector, and one process works.
    gc.freeze()
    os.environ["ZOLVANE_LINEAGE_WORKERS"] = "1"

    for name in PARSE_NAMES:
        setattr(parse_mod, name, timed(name, getattr(parse_mod, name)))
    for name in LINEAGE_NAMES + (["polyparse"] if args.polyparse else []):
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
    if args.polyparse:
        TOTALS["get_lineage outside polyparse"] = total - TOTALS["polyparse"]
        CALLS["get_lineage outside polyparse"] = 1
    else:
        TOTALS["get_lineage outside the preparation"] = total - sum(TOTALS[name] for name in PREPARATION)
        CALLS["get_lineage outside the preparation"] = 1
    print(f"{'stage':48} {'calls':>8} {'seconds':>9} {'share':>6}")
    for label, secs in sorted(TOTALS.items(), key=lambda kv: -kv[1]):
        print(f"{label:48} {CALLS[label]:8} {secs:9.2f} {secs / total:6.1%}")
    if profiler:
        print()
        pstats.Stats(profiler).sort_stats("cumulative").print_stats(r"^(?!.*stages\.py)", 60)


if __name__ == "__main__":
    main()
