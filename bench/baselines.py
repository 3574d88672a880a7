"""The two baselines of bench/lineage, each run as its own process on the file written by harness.baseline_input.

    python bench/baselines.py floor  INPUT   sqlglot alone: parse, qualify with the catalog schema and optimize
                                             with the lineage rule list, for every model
    python bench/baselines.py recipe INPUT   sqlglot.lineage.lineage for every output column of every model, each
                                             model parsed, qualified and scoped once and the scope handed to
                                             every call (lineage's `scope` argument)
    python bench/baselines.py naive  INPUT   the same calls with the SQL text, so every call parses and
                                             qualifies the model again (about 5 times slower)

Each prints one JSON line: models, failures and a count of the work done (nodes or lineage edges).
"""

from __future__ import annotations

import json
import sys

from sqlglot import maybe_parse
from sqlglot.lineage import lineage
from sqlglot.optimizer import optimize
from sqlglot.optimizer.eliminate_ctes import eliminate_ctes
from sqlglot.optimizer.eliminate_joins import eliminate_joins
from sqlglot.optimizer.eliminate_subqueries import eliminate_subqueries
from sqlglot.optimizer.merge_subqueries import merge_subqueries
from sqlglot.optimizer.normalize import normalize
from sqlglot.optimizer.optimize_joins import optimize_joins
from sqlglot.optimizer.pushdown_predicates import pushdown_predicates
from sqlglot.optimizer.pushdown_projections import pushdown_projections
from sqlglot.optimizer.qualify import qualify
from sqlglot.optimizer.qualify_columns import quote_identifiers
from sqlglot.optimizer.scope import build_scope
from sqlglot.optimizer.unnest_subqueries import unnest_subqueries
from sqlglot.schema import MappingSchema

# The rule list zolvane's lineage optimizes with, in its order.
RULES = (
    pushdown_projections,
    normalize,
    unnest_subqueries,
    pushdown_predicates,
    optimize_joins,
    eliminate_subqueries,
    merge_subqueries,
    eliminate_joins,
    eliminate_ctes,
    quote_identifiers,
)


def floor(data: dict) -> dict:
    dialect = data["dialect"]
    schema = MappingSchema(data["schema"], dialect=dialect)
    nodes = failures = 0
    for model in data["models"]:
        try:
            tree = maybe_parse(model["sql"], dialect=dialect)
            tree = qualify(tree, dialect=dialect, schema=schema, validate_qualify_columns=False,
                           quote_identifiers=False, identify=False)
            tree = optimize(tree, schema=schema, dialect=dialect, rules=RULES)
            nodes += sum(1 for _ in tree.walk())
        except Exception:
            failures += 1
    return {"models": len(data["models"]), "failures": failures, "nodes": nodes}


def recipe(data: dict, reuse_scope: bool = True) -> dict:
    # One schema object for all calls: handing lineage() the raw mapping would rebuild it for every column.
    dialect = data["dialect"]
    schema = MappingSchema(data["schema"], dialect=dialect)
    edges = failures = columns = 0
    for model in data["models"]:
        sql, scope = model["sql"], None
        columns += len(model["columns"])
        try:
            if reuse_scope:
                sql = qualify(maybe_parse(sql, dialect=dialect), dialect=dialect, schema=schema,
                              validate_qualify_columns=False, identify=False)
                scope = build_scope(sql)
        except Exception:
            failures += len(model["columns"])
            continue
        for column in model["columns"]:
            try:
                root = lineage(column, sql, schema=schema, dialect=dialect, scope=scope)
                edges += sum(len(node.downstream) for node in root.walk())
            except Exception:
                failures += 1
    return {"models": len(data["models"]), "columns": columns, "failures": failures, "edges": edges}


def main() -> None:
    kind, path = sys.argv[1], sys.argv[2]
    with open(path) as fh:
        data = json.load(fh)
    runs = {"floor": floor, "recipe": recipe, "naive": lambda d: recipe(d, reuse_scope=False)}
    print(json.dumps(runs[kind](data)))


if __name__ == "__main__":
    main()
