"""Start-up: `python -m zolvane --version` against a bare interpreter importing the same dependencies.

The dependency set is found, not listed by hand: a helper process imports `zolvane.cli.main` and records every
module that came with it other than zolvane's own, in load order. The baseline imports exactly those, so the ratio
is zolvane's own loading (module bodies, function and class objects, the application) over the imports that it
cannot avoid. Runs alternate between the two commands; the figures are medians.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile

import harness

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


def dependency_modules() -> list:
    import subprocess

    res = subprocess.run([sys.executable, "-c", DISCOVER], env=harness.python_env(), capture_output=True, text=True)
    if res.returncode != 0:
        raise SystemExit("cannot import zolvane.cli.main:\n" + res.stderr[-3000:])
    return json.loads(res.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description="zolvane start-up vs its dependency imports")
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()

    print(f"# python {sys.executable}; zolvane {harness.zolvane_location()}", flush=True)
    mods = dependency_modules()
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as fh:
        json.dump(mods, fh)
    env = harness.python_env()
    zolvane = [sys.executable, "-m", "zolvane", "--version"]
    bare = [sys.executable, "-c", IMPORT_ALL, fh.name]
    harness.timed(zolvane, env), harness.timed(bare, env)  # warm the file cache
    z, b = [], []
    for _ in range(args.runs):
        z.append(harness.timed(zolvane, env))
        b.append(harness.timed(bare, env))
    os.unlink(fh.name)
    zm, bm = statistics.median(z), statistics.median(b)
    print(f"dependency modules imported: {len(mods)}")
    print(f"zolvane --version  {zm * 1000:7.0f} ms (median of {args.runs})")
    print(f"bare imports       {bm * 1000:7.0f} ms (median of {args.runs})")
    print(f"ratio              {zm / bm:7.2f}")


if __name__ == "__main__":
    main()
