"""Helpers of the project-operation tests, on the shared shop project."""
import json
import os
import pathlib
import threading
import time

from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.project import DBTProject

STG_ORDERS = "model.shop.stg_orders"
STG_PAYMENTS = "model.shop.stg_payments"
STG_CUSTOMERS = "model.shop.stg_customers"
INT_PAYMENTS = "model.shop.int_order_payments"
CUSTOMERS = "model.shop.customers"
LATEST = "model.shop.latest_orders"
HISTORY = "model.shop.order_history"
FLOWS = "model.shop.payment_flows"
ANALYSIS = "analysis.shop.order_status_counts"
RAW_ORDERS = "seed.shop.raw_orders"


def project(root, version=DBTVersion.v1_8, **kwargs):
    return DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=version, **kwargs)


def counting(proj, name):
    """Replaces the operation `name` of one project by a pass-through that records its calls."""
    calls = []
    real = getattr(proj, name)

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    setattr(proj, name, spy)
    return calls


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


# Taken by every stand-in run, as dbt's runs take locks of their modules.
RUN_LOCK = threading.Lock()


class StandInRuns(DBTProject):
    """A project whose dbt runs are stand-ins that act by node name as `behaviour` says, each logged to `log` with
    whether an earlier one was still alive; the SQL they write is $RUN_SQL_TEXT, else "select 1". Defined here, not
    in a test, so that it pickles: run SQL children get their project as a pickled copy."""

    def dbt_parse(self):
        return "", "", True

    def run_dbt_command(self, command, write_json=False, dbt_cache=False, use_manifest_obj=False):
        log = pathlib.Path(self.log)
        earlier = [int(line.split()[0]) for line in log.read_text().splitlines()] if log.exists() else []
        overlap = any(alive(pid) for pid in earlier)
        with open(self.log, "a") as f:
            f.write(f"{os.getpid()} {overlap} {json.dumps([command, write_json, dbt_cache, use_manifest_obj])}\n")
        name = command[-1]
        node = next(n for n in self.manifest["nodes"] if n.split(".")[-1] == name)
        path = self.get_compiled_sql_path(node, get_run_sql=True)
        what = self.behaviour.get(name, "writes" if node.startswith("model.") else "fails")  # as dbt "run" does
        if what == "late":
            time.sleep(0.4)
        if what in ("writes", "late"):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with RUN_LOCK, open(path, "w") as f:
                f.write(os.environ.get("RUN_SQL_TEXT", "select 1"))
        if what in ("late", "hangs"):
            time.sleep(60)
