"""`zolvane write-yaml` describing every column of one model of N columns, against the floor of the same edit: a
bare ruamel.yaml round trip (load, set each description through a name index, dump) of the same file. The ratio
falls towards 1 as N grows (start-up weighs less) when the edit is linear in the number of columns; a quadratic
edit makes it grow. Runs alternate; the figures are medians.
"""

from __future__ import annotations

import argparse
import base64
import json
import os
import statistics
import sys
import tempfile

import harness

FLOOR = """
import json, sys
from ruamel.yaml import YAML
yaml = YAML()
with open(sys.argv[1]) as f:
    doc = yaml.load(f)
changes = json.load(open(sys.argv[2]))["changes"]
columns = {c["name"]: c for c in doc["models"][0]["columns"]}
for name, text in changes.items():
    columns[name]["description"] = text
yaml.indent(mapping=2, sequence=4, offset=2)
with open(sys.argv[1], "w") as f:
    yaml.dump(doc, f)
"""


def schema_text(n: int) -> str:
    return "version: 2\nmodels:\n  - name: wide\n    columns:\n" + "".join(f"      - name: c{i}\n" for i in range(n))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("columns", nargs="*", type=int, default=[2000, 10000, 20000])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    env = harness.python_env()
    print(f"zolvane: {harness.zolvane_location()}")
    print(f"{'columns':>8} {'write-yaml s':>13} {'floor s':>8} {'ratio':>6}")
    with tempfile.TemporaryDirectory() as tmp:
        schema, changes = os.path.join(tmp, "schema.yml"), os.path.join(tmp, "changes.json")
        encoded = os.path.join(tmp, "changes.b64")
        for n in args.columns:
            change_set = {"modelName": "wide", "changes": {f"c{i}": f"column {i}" for i in range(n)}}
            with open(changes, "w") as f:
                json.dump(change_set, f)
            with open(encoded, "w") as f:
                f.write(base64.b64encode(json.dumps(change_set).encode()).decode())
            ours, floor = [], []
            for _ in range(args.repeat):
                with open(schema, "w") as f:
                    f.write(schema_text(n))
                ours.append(harness.timed([sys.executable, "-m", "zolvane", "write-yaml", "--yaml-file-path", schema,
                                           "--file", encoded], env))
                with open(schema, "w") as f:
                    f.write(schema_text(n))
                floor.append(harness.timed([sys.executable, "-c", FLOOR, schema, changes], env))
            a, b = statistics.median(ours), statistics.median(floor)
            print(f"{n:>8} {a:>13.2f} {b:>8.2f} {a / b:>6.2f}")


if __name__ == "__main__":
    main()
