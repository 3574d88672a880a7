"""Whole-project `zolvane lineage` against its floor and a user's recipe, as ratios taken in one run.

For each project size N the measured things run one after the other, each as its own process, on the same
compiled SQL and catalog:
  floor    sqlglot alone: parse, qualify with the catalog schema and optimize with the same rule list
  recipe   sqlglot.lineage.lineage for every output column of every model (baselines.py)
  zolvane  `python -m zolvane lineage` with every model's node id, every edge filter, predecessor depth 1 (the
           command passes 0 on) and successor depth 0: each model is analysed once, none twice; once for each
           core count of --cores, the process held to that many cores (taskset) so that the worker count it
           picks by itself (the cores it may use) is the one measured
  compared the same command run by another interpreter's zolvane (--compare), e.g. one with main installed, on
           each core count of --cores right after ours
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
    if kind == "zolvane":
        text = json.dumps(harness.in_child("lineage_summary", run.out))
    else:
        with open(run.out) as fh:
            text = fh.read().strip()
    os.unlink(run.out)
    return text


def best_of(runs: list, kind: str):
    """The median wall time of the runs of one thing, the largest of each memory figure, and what the first did."""
    note = summary(kind, runs[0])
    for r in runs[1:]:
        os.unlink(r.out)
    return (statistics.median(r.wall for r in runs), max(r.rss_mb for r in runs), max(r.all_mb for r in runs),
            max(r.child_mb for r in runs), max(r.others for r in runs), note)


def core_counts(text: str) -> list:
    cores = len(os.sched_getaffinity(0))
    return [cores if c == "all" else int(c) for c in text.split(",")]


def on_cores(cores: int, cmd: list) -> list:
    """The command held to the first `cores` of the cores this process may use."""
    allowed = sorted(os.sched_getaffinity(0))[:cores]
    return ["taskset", "--cpu-list", ",".join(map(str, allowed)), *cmd]


def sqlglot_version(python: str) -> str:
    import subprocess

    return subprocess.run([python, "-c", "import sqlglot; print(sqlglot.__version__)"], capture_output=True,
                          text=True, check=True).stdout.strip()


def main() -> None:
    parser = argparse.ArgumentParser(description="zolvane lineage vs sqlglot floor and recipe")
    parser.add_argument("sizes", nargs="*", type=int, default=[100, 500, 2000])
    parser.add_argument("--repeat", type=int, default=1, help="runs of each measured thing (median time)")
    parser.add_argument("--recipe", choices=["recipe", "naive", "none"], default="recipe",
                        help="naive: lineage() on the SQL text for every column, without a shared scope")
    parser.add_argument("--cores", default="all",
                        help="comma-separated core counts for the zolvane runs, 'all' for every core (default all)")
    parser.add_argument("--compare", metavar="PYTHON",
                        help="also run the zolvane of this interpreter, on each core count after ours")
    parser.add_argument("--no-zolvane", action="store_true", help="measure the baselines only")
    parser.add_argument("--baselines-python", metavar="PYTHON",
                        help="also run the floor (and the recipe) with this interpreter's sqlglot, e.g. an older one")
    args = parser.parse_args()

    print(f"# python {sys.executable}; zolvane {harness.zolvane_location()}; "
          f"{len(os.sched_getaffinity(0))} cores; load average {os.getloadavg()[0]:.2f}", flush=True)
    rows = []
    with harness.SinkServer() as sink:
        for n in args.sizes:
            project = harness.built_project(n)
            data = harness.baseline_input(project)
            things = []
            for python in [sys.executable] + ([args.baselines_python] if args.baselines_python else []):
                suffix = "" if python == sys.executable else " " + sqlglot_version(python)
                baselines = [python, os.path.join(harness.BENCH_DIR, "baselines.py")]
                things.append(("floor" + suffix, "floor", [*baselines, "floor", data], None))
                if args.recipe != "none":
                    things.append(("recipe" + suffix, "recipe", [*baselines, args.recipe, data], None))
            if not args.no_zolvane:
                for cores in core_counts(args.cores):
                    on = f" {cores} core" + ("s" if cores > 1 else "")
                    cmd = on_cores(cores, zolvane_cmd(project))
                    things.append(("zolvane" + on, "zolvane", cmd, zolvane_env(project, sink)))
                    if args.compare:
                        env = zolvane_env(project, sink)
                        env.pop("PYTHONPATH", None)
                        cmd = on_cores(cores, [args.compare, *zolvane_cmd(project)[1:]])
                        things.append(("compared" + on, "zolvane", cmd, env))
            # With --repeat the things take turns, so that a slower spell of the machine falls on all of them.
            runs = {label: [] for label, *_ in things}
            for _ in range(args.repeat):
                for label, kind, cmd, env in things:
                    runs[label].append(harness.measure(cmd, env))
            for label, kind, cmd, env in things:
                wall, rss, all_mb, child_mb, others, note = best_of(runs[label], kind)
                rows.append((n, label, wall, rss, all_mb, child_mb, others))
                print(f"N={n:<5} {label:17} {wall:8.2f} s {rss:8.0f} MB  {note}", flush=True)

    print(f"\n# load average after the runs {os.getloadavg()[0]:.2f}")
    print("# peak MB: the process's own peak RSS; all MB: peak PSS of the process and its workers together "
          "(shared pages counted once); worker MB: the largest worker's peak RSS; others: cores that the rest of "
          "the machine kept busy meanwhile")
    print(f"{'N':>5}  {'run':17} {'wall s':>8} {'/floor':>7} {'peak MB':>8} {'all MB':>7} {'worker MB':>9}"
          f" {'others':>6}")
    floor = {n: wall for n, label, wall, *_ in rows if label == "floor"}
    for n, label, wall, rss, all_mb, child_mb, others in rows:
        worker = f"{child_mb:9.0f}" if child_mb else f"{'-':>9}"
        print(f"{n:>5}  {label:17} {wall:8.2f} {wall / floor[n]:7.2f} {rss:8.0f} {all_mb:7.0f} {worker}"
              f" {others:6.1f}")
    print_serial_and_parallel(rows)


def print_serial_and_parallel(rows: list) -> None:
    """The least-squares fit of T = S + P / W over the runs on W >= 2 cores of each N and build: S, the serial
    part (what more cores do not shorten), and P, the work that spreads over them."""
    for n in sorted({row[0] for row in rows}):
        for build in ("zolvane", "compared"):
            points = [(int(label.split()[1]), wall) for m, label, wall, *_ in rows
                      if m == n and label.split()[0] == build and int(label.split()[1]) >= 2]
            if len({w for w, _ in points}) < 2:
                continue
            xs, ts = [1 / w for w, _ in points], [t for _, t in points]
            mean_x, mean_t = statistics.fmean(xs), statistics.fmean(ts)
            p = (sum((x - mean_x) * (t - mean_t) for x, t in zip(xs, ts))
                 / sum((x - mean_x) ** 2 for x in xs))
            s = mean_t - p * mean_x
            cores = ", ".join(str(w) for w, _ in points)
            print(f"# N={n} {build}: serial part S = {s:.2f} s, parallel part P = {p:.2f} s "
                  f"(T = S + P / W over {cores} cores)")


if __name__ == "__main__":
    main()
