"""dbt reads schema files as YAML 1.1, where yes, off or 12:30:45 standing plain are a boolean or a number, not the
text: every text the edit writes, and every text the file quoted, reads back in dbt's reader as that text, and the
project still parses."""
import base64
import json
import os
import subprocess
import sys
import textwrap

import pytest
from dbt.clients.yaml_helper import load_yaml_text

from support.dbt_projects import run_dbt
from zolvane.cli.modify_yaml import modify_yaml

# Each of these stands plain for a boolean or a number in YAML 1.1, and for itself in YAML 1.2.
MISREAD_PLAIN = ["yes", "no", "on", "off", "Yes", "NO", "12:30:45", "1:30.5"]

BEFORE = textwrap.dedent("""\
    models:
      - name: customers
        description: Old text
        columns:
          - name: customer_id
            description: key
      - name: orders  # left alone: quoted texts stay texts, plain scalars stay what dbt made of them
        description: 'yes'
        meta: {shipped: no, since: "12:30:45"}
""")


def encoded(change_set):
    return base64.b64encode(json.dumps(change_set).encode()).decode()


@pytest.mark.parametrize("text", MISREAD_PLAIN)
def test_dbt_reads_back_every_text_written(tmp_path, text):
    path = tmp_path / "schema.yml"
    path.write_text(BEFORE)
    modify_yaml(str(path), encoded({"modelName": "customers", "description": text,
                                    "changes": {"customer_id": text, text: text}}))
    modify_yaml(str(path), encoded({"modelName": text, "description": text, "changes": {text: text}}))

    before, after = load_yaml_text(BEFORE)["models"], load_yaml_text(path.read_text())["models"]
    assert after == [
        {"name": "customers", "description": text,
         "columns": [{"name": "customer_id", "description": text}, {"name": text, "description": text}]},
        before[1],
        {"name": text, "description": text, "columns": [{"name": text, "description": text}]},
    ]
    assert before[1] == {"name": "orders", "description": "yes", "meta": {"shipped": False, "since": "12:30:45"}}


def write_yaml(project, change_set):
    done = subprocess.run([sys.executable, "-m", "zolvane", "write-yaml", "--yaml-file-path",
                           str(project / "models" / "marts" / "schema.yml"), "--data", encoded(change_set)],
                          capture_output=True, text=True, env=os.environ)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def test_the_project_parses_after_the_edits(shop_fresh):
    (shop_fresh / "models" / "marts" / "yes.sql").write_text("select 1 as id\n")
    write_yaml(shop_fresh, {"modelName": "customers", "description": "yes",
                            "changes": {"customer_id": "12:30:45", "on": "off"}})
    write_yaml(shop_fresh, {"modelName": "yes", "description": "NO", "changes": {"id": "On"}})

    run_dbt(shop_fresh, "parse")

    nodes = json.loads((shop_fresh / "target" / "manifest.json").read_text())["nodes"]
    customers, yes = nodes["model.shop.customers"], nodes["model.shop.yes"]
    assert customers["description"] == "yes"
    assert {name: c["description"] for name, c in customers["columns"].items()} == {"customer_id": "12:30:45",
                                                                                   "on": "off"}
    assert (yes["description"], yes["columns"]["id"]["description"]) == ("NO", "On")
