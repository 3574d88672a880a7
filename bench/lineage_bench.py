"""Whole-project `zolvane lineage` against its floor and a user's recipe, as ratios taken in one run.

For each project size N the three measured things run one after the other, each as its own process, on the same
compiled SQL and catalog:
  zolvane  `python -m zolvane lineage` with every model's node id, every edge filter, predecessor depth 1 (the
           command passes 0 on) and successor depth 0: each model is analysed once, none twice
  floor    sqlglot alone: parse, qualify with the catalog schema and optimize with the same rule list
  recipe   sqlglot.lineage.lineage for every output column of every model (baselines.py)
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys

import harness

FILTERS = ["as_is", "transform", "filter", "group_by", "join_key"]


def zolvane_cmd(project: str) -> list:
    cmd = [sys.executable, "-m", "zolvane", "lineage", *harness.model_ids(project),
           "--project-dir", project, "--target-dir", os.path.join(project, "target"),
           "--dialect", "duckdb", "--version", "1.8", "--predecessor-depth", "1", "--successor-depth", "0"]
    for f in FILTERS:
        cmd += ["--filter", f]
    return cmd


def zolvane_env(project: str, sink: str) -> dict:
    env = harness.python_env()
    env.update(DBT_PROFILES_DIR=project, ZOLVANE_ANALYTICS_HOST=sink, ZOLVANE_ANALYTICS_API_KEY="bench",
               ZOLVANE_KEY="bench")
    env.pop("ZOLVANE_LOG_SOURCE_TOKEN", None)
    return env


def summary(kind: str, run: harness.Run) -> str:
    with open(run.out) as fh:
        text = fh.read()
    os.unlink(run.out)
    if kind != "zolvane":
        return text.strip()
    envelope = json.loads(text)
    if not envelope["success"]:
        raise SystemExit("zolvane lineage failed: " + envelope["stderr"][:2000])
    out = envelope["stdout"]
    kinds: dict = {}
    for err in out["errors"]:
        kinds[err["type"]] = kinds.get(err["type"], 0) + 1
    return json.dumps({"column_nodes": len(out["lineage"]["nodes"]), "edges": len(out["lineage"]["links"]),
                       "errors": kinds})


def best_of(cmd, env, repeat: int, kind: str):
    runs = [harness.measure(cmd, env) for _ in range(repeat)]
    note = summary(kind, runs[0])
    for r in runs[1:]:
        os.unlink(r.out)
    return statistics.median(r.wall for r in runs), max(r.rss_mb for r in runs), note


def main() -> None:
    parser = argparse.ArgumentParser(description="zolvane lineage vs sqlglot floor and recipe")
    parser.add_argument("sizes", nargs="*", type=int, default=[100, 500, 2000])
    parser.add_argument("--repeat", type=int, default=1, help="runs of each measured thing (median time)")
    parser.add_argument("--recipe", choices=["recipe", "naive"], default="recipe",
                        help="naive: lineage() on the SQL text for every column, without a shared scope")
    parser.add_argument("--no-zolvane", action="store_true", help="measure the baselines only")
    args = parser.parse_args()

    print(f"# python {sys.executable}; zolvane {harness.zolvane_location()}", flush=True)
    rows = []
    with harness.SinkServer() as sink:
        for n in args.sizes:
            project = harness.built_project(n)
            data = harness.baseline_input(project)
            measured = {}
            things = [("floor", [sys.executable, os.path.join(harness.BENCH_DIR, "baselines.py"), "floor", data], None),
                      ("recipe", [sys.executable, os.path.join(harness.BENCH_DIR, "baselines.py"), args.recipe, data],
                       None)]
            if not args.no_zolvane:
                things.append(("zolvane", zolvane_cmd(project), zolvane_env(project, sink)))
            for kind, cmd, env in things:
                wall, rss, note = best_of(cmd, env, args.repeat, kind)
                measured[kind] = (wall, rss)
                print(f"N={n:<5} {kind:8} {wall:8.2f} s {rss:8.0f} MB  {note}", flush=True)
            rows.append((n, measured))

    print()
    print(f"{'N':>5} {'zolvane s':>10} {'floor s':>8} {'recipe s':>9} {'z/floor':>8} {'z/recipe':>9}"
          f" {'zolvane MB':>11} {'floor MB':>9} {'recipe MB':>10} {'mem z/f':>8} {'mem z/r':>8}")
    for n, m in rows:
        fw, fr = m["floor"]
        rw, rr = m["recipe"]
        if "zolvane" not in m:
            print(f"{n:>5} {'-':>10} {fw:8.2f} {rw:9.2f} {'-':>8} {'-':>9} {'-':>11} {fr:9.0f} {rr:10.0f}")
            continue
        zw, zr = m["zolvane"]
        print(f"{n:>5} {zw:10.2f} {fw:8.2f} {rw:9.2f} {zw / fw:8.2f} {zw / rw:9.2f}"
              f" {zr:11.0f} {fr:9.0f} {rr:10.0f} {zr / fr:8.2f} {zr / rr:8.2f}")


if __name__ == "__main__":
    main()
