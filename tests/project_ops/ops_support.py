"""Helpers of the project-operation tests, on the shared shop project."""
import json
import os
import signal
import threading

from support.reports import Channel, report, wait_for_report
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


# --- stand-ins for the dbt runs of run-SQL generation ---------------------------------------------------------


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


# Taken by every stand-in run, as dbt's runs take locks of their modules.
RUN_LOCK = threading.Lock()


class StandInRuns(DBTProject):
    """A project whose dbt runs are stand-ins that act by node name as `behaviour` says: "writes" its run SQL file
    and ends (the default for models, as with dbt's "run"), "fails" (ends without it; the default for other
    nodes), "late" (reports "started <node>" to the channel at `reports` and writes it once the test reports
    "release" to the channel that it then opens at release.<node> beside `log`; then runs on) or "hangs" (never
    writes it, runs on, deaf to SIGTERM). Each run notes in `log` its pid, whether an earlier run still lives and
    its command. A run that writes its file writes the manifest anew first, as dbt's run does; the SQL is
    $RUN_SQL_TEXT, else "select 1". Its parse leaves the manifest file as it is. Defined here, not in a test, so
    that it pickles: run SQL children get their project as a pickled copy."""

    def dbt_parse(self):
        return "", "", True

    def run_dbt_command(self, command, write_json=False, dbt_cache=False, use_manifest_obj=False):
        control = os.path.dirname(self.log)
        earlier = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                earlier = [int(line.split()[0]) for line in f]
        with open(self.log, "a") as f:
            f.write(f"{os.getpid()} {any(alive(pid) for pid in earlier)} {json.dumps(command)}\n")
        name = command[-1]
        node = next(n for n in self.manifest["nodes"] if n.split(".")[-1] == name)
        act = self.behaviour.get(name, "writes" if node.startswith("model.") else "fails")
        if act == "hangs":
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if act == "late":
            with Channel.named(os.path.join(control, f"release.{name}")) as release:
                report(f"started {name}", self.reports)
                wait_for_report(release, "release")
        if act in ("writes", "late"):
            manifest = dict(self.manifest, metadata={"run_by": name})
            with open(self.manifest_path, "w") as f:
                json.dump(manifest, f)
            path = self.get_compiled_sql_path(node, get_run_sql=True)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with RUN_LOCK, open(path, "w") as f:
                f.write(os.environ.get("RUN_SQL_TEXT", "select 1"))
        if act in ("late", "hangs"):
            while True:
                signal.pause()
