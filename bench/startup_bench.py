"""Start-up and the editor's call, each against a bare interpreter importing what it cannot avoid.

- `python -m zolvane --version` against the imports of its dependency set. The set is found, not listed by hand:
  a helper process imports `zolvane.cli.main` and records every module that came with it other than zolvane's
  own, in load order; the baseline imports exactly those.
- The call an editor makes when a file is opened or saved: one model's `lineage` (depths 1/1, every edge filter)
  on a generated project (bench/generate.py), with its usage event going to a local sink, and without an
  analytics key. Baseline: `python -c "import sqlglot, networkx"`.

Runs alternate between the commands; the figures are medians. `others` is the cores the rest of the machine kept
busy meanwhile (the machine may be shared).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile

import harness
from lineage_bench import FILTERS, zolvane_env

DISCOVER = """
import json, sys
before = set(sys.modules)
import zolvane.cli.main
print(json.dumps([m for m in sys.modules if m not in before and m.split(".")[0] != "zolvane"]))
"""

IMPORT_ALL = """
import importlib, json, sys
for name in json.load(open(sys.argv[1])):
    try:
        importlib.import_module(name)
    except Exception:
        pass  # aliases that exist only as sys.modules entries (six.moves and the like)
"""

VERSION_TARGET, EDITOR_TARGET, EDITOR_RATIO_TARGET = 0.2, 0.4, 2.0


def dependency_modules() -> list:
    import subprocess

    res = subprocess.run([sys.executable, "-c", DISCOVER], env=harness.python_env(), capture_output=True, text=True)
    if res.returncode != 0:
        raise SystemExit("cannot import zolvane.cli.main:\n" + res.stderr[-3000:])
    return json.loads(res.stdout.strip().splitlines()[-1])


def editor_model(project: str) -> str:
    """An intermediate model with the median number of readers (the first by id among those): the call analyses
    the model and its readers, and lists its parents."""
    manifest = harness.load_json(os.path.join(project, "target", "manifest.json"))
    readers = {uid: len(children) for uid, children in manifest["child_map"].items() if ".int_" in uid}
    typical = statistics.median_low(readers.values())
    return min(uid for uid, count in readers.items() if count == typical)


def editor_cmd(project: str, model: str) -> list:
    cmd = [sys.executable, "-m", "zolvane", "lineage", model, "--project-dir", project,
           "--target-dir", os.path.join(project, "target"), "--dialect", "duckdb", "--version", "1.8",
           "--predecessor-depth", "1", "--successor-depth", "1"]
    for f in FILTERS:
        cmd += ["--filter", f]
    return cmd


def alternate(commands: dict, runs: int) -> dict:
    """Each command `runs` times, in turns after one warm-up round; every run's harness.Run, by label."""
    for cmd, env in commands.values():
        os.unlink(harness.measure(cmd, env).out)
    results: dict = {label: [] for label in commands}
    for _ in range(runs):
        for label, (cmd, env) in commands.items():
            run = harness.measure(cmd, env)
            os.unlink(run.out)
            results[label].append(run)
    return results


def median(runs: list) -> float:
    return statistics.median(r.wall for r in runs)


def median_cpu(runs: list) -> float:
    return statistics.median(r.cpu for r in runs)


def main() -> None:
    parser = argparse.ArgumentParser(description="zolvane start-up and the editor's call vs bare imports")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--size", type=int, default=2000, help="models of the generated project (default 2000)")
    args = parser.parse_args()

    print(f"# python {sys.executable}; zolvane {harness.zolvane_location()}; "
          f"load average {os.getloadavg()[0]:.2f}", flush=True)
    mods = dependency_modules()
    project = harness.built_project(args.size)
    model = editor_model(project)
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as fh:
        json.dump(mods, fh)
    env = harness.python_env()
    no_key = {k: v for k, v in env.items() if not k.startswith("ZOLVANE_ANALYTICS")}
    no_key["DBT_PROFILES_DIR"] = project
    with harness.SinkServer() as sink:
        results = alternate({
            "version": ([sys.executable, "-m", "zolvane", "--version"], env),
            "version_bare": ([sys.executable, "-c", IMPORT_ALL, fh.name], env),
            "editor": (editor_cmd(project, model), zolvane_env(project, sink)),
            "editor_no_key": (editor_cmd(project, model), no_key),
            "editor_bare": ([sys.executable, "-c", "import sqlglot, networkx"], env),
        }, args.runs)
    os.unlink(fh.name)
    m = {label: median(runs) for label, runs in results.items()}
    others = max(r.others for runs in results.values() for r in runs)

    print(f"dependency modules of zolvane.cli.main: {len(mods)}")
    print(f"editor call: {model} on N={args.size}, depths 1/1, every edge filter")
    print(f"\n{'command':44} {'median ms':>9} {'CPU ms':>7}   (of {args.runs} runs; others at most {others:.1f} cores; "
          f"CPU of the process and its children)")
    rows = [("zolvane --version", "version"), ("bare imports of its dependencies", "version_bare"),
            ("editor call, usage event to a local sink", "editor"), ("editor call, no analytics key", "editor_no_key"),
            ('python -c "import sqlglot, networkx"', "editor_bare")]
    for text, label in rows:
        print(f"{text:44} {m[label] * 1000:9.0f} {median_cpu(results[label]) * 1000:7.0f}")
    print(f"\n--version: {m['version']:.3f} s (target {VERSION_TARGET} s), "
          f"{m['version'] / m['version_bare']:.2f}x its bare imports")
    for label in ("editor", "editor_no_key"):
        print(f"{label}: {m[label]:.3f} s (target {EDITOR_TARGET} s), {m[label] / m['editor_bare']:.2f}x the bare "
              f"sqlglot and networkx imports (target {EDITOR_RATIO_TARGET}x)")


if __name__ == "__main__":
    main()
