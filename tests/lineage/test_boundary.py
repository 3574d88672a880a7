"""What a Python caller may hand get_lineage: deep trees, expressions with a computed `args`, texts with lone
surrogates. Each behaves as the Python equivalent would; the cases that could end the process run in a child."""
import os
import subprocess
import sys
import textwrap

import pytest
from sqlglot import exp

from .conftest import Project
from .test_edges import short_edges

# A child process that runs get_lineage on one model whose projection is `projection`, built in code.
CHILD = """
import networkx as nx
from sqlglot import exp
import zolvane.cli.lineage.lineage as lineage

RAW = "db_____main_____raw"
{setup}
tree = exp.Select(expressions=[projection], **{{"from": exp.From(this=exp.to_table(RAW).as_("r"))}})
dag = nx.DiGraph([("model.p.m", "model.p.raw")])
parsed = ({{"db_____main_____m": ""}}, {{"db_____main_____m": tree}}, {{RAW: {{"x": "int"}}}}, dag.copy(), dag, [],
          {{"db.main.m": "db_____main_____m", "db.main.raw": RAW}},
          {{"model.p.m": "db.main.m", "model.p.raw": "db.main.raw"}}, {{}})
lineage.polyparse = lambda *a, **k: parsed
Proj = type("Proj", (), {{"dialect": "duckdb"}})
col = lineage.get_lineage(Proj(), None, 0, 1)[0]
print(sorted((l["source"], l["target"], tuple(l["ntype"])) for l in col["links"]))
"""


def run_child(setup):
    env = dict(os.environ, PYTHONMALLOC="debug")  # freed memory is overwritten, so a read of it shows
    return subprocess.run([sys.executable, "-c", CHILD.format(setup=textwrap.dedent(setup))], env=env,
                          capture_output=True, text=True, timeout=120)


def test_deep_projection_raises_recursion_error():
    done = run_child("""
        projection = exp.column("x", table="r")
        for i in range(100_000):
            projection = exp.Alias(this=projection, alias=exp.to_identifier(f"a{i}"))
    """)
    assert done.returncode == 1, done.stderr[-2000:]
    assert done.stderr.rstrip().splitlines()[-1].startswith("RecursionError: maximum recursion depth exceeded")


def test_expression_with_a_computed_args_mapping():
    # Each read of `args` gives a new mapping, as a property may (the class keeps the name of the one it extends).
    try:
        type("Probe", (exp.Alias,), {})(this=exp.column("x"))
    except TypeError:
        pytest.skip("the compiled sqlglot build forbids Python subclasses of its nodes")
    done = run_child("""
        class Args(dict):
            pass

        class Alias(exp.Alias):
            @property
            def args(self):
                return Args(self._kept)

            @args.setter
            def args(self, value):
                self._kept = value

        projection = Alias(this=exp.column("x", table="r"), alias=exp.to_identifier("y"))
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "[('model.p.raw.x', 'model.p.m.y', ('as_is',))]"


def test_names_with_lone_surrogates(run_lineage):
    p = Project()
    raw = p.relation("model.shop.raw\udcff", {"x\udcff": "int"})
    p.relation("model.shop.m\ud800", {}, parents=["model.shop.raw\udcff"],
               sql=f'select t."x\udcff" as "y\udcff", t."x\udcff" + 1 as z from {raw} as t')
    edges, nodes, _ = run_lineage(p)
    assert short_edges(edges) == {("raw\udcff.x\udcff", "m\ud800.y\udcff", ("as_is",)),
                                  ("raw\udcff.x\udcff", "m\ud800.z", ("transform",))}
