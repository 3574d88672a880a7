"""Helpers of the project-operation tests, on the shared shop project."""
import json
import os
import signal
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


# --- stand-ins for the dbt runs of run-SQL generation ---------------------------------------------------------
# They live at module level so that a child process, forked or started afresh, can load them by reference.


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def wait_for(path, timeout=60):
    """Waits until `path` exists: what a scripted child waits on is a file that the test creates."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise TimeoutError(path)
        time.sleep(0.01)


def parse_done():
    """Stands in for a dbt parse that leaves the manifest file as it is."""
    return "", "", True


def scripted_run(control, command, write_json=False, dbt_cache=False, use_manifest_obj=False):
    """Stands in for dbt's run of one node in a child: notes its pid, whether an earlier child still lives and the
    command, then acts as `control`/plan.json says for the node: "writes" its run SQL file and ends, "fails"
    (ends without it), "late" (writes it once the test creates release.<node>, then runs on) or "hangs" (never
    writes it, runs on and ignores SIGTERM). Like dbt's run, "writes" and "late" write the manifest anew."""
    name = command[-1]
    with open(os.path.join(control, "plan.json")) as f:
        act, path, manifest_path = json.load(f)[name]
    log = os.path.join(control, "children")
    earlier = []
    if os.path.exists(log):
        with open(log) as f:
            earlier = [int(line.split()[0]) for line in f]
    with open(log, "a") as f:
        f.write(f"{os.getpid()} {any(alive(pid) for pid in earlier)} {json.dumps(command)}\n")
    if act == "hangs":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    with open(os.path.join(control, f"started.{name}"), "w"):
        pass
    if act == "late":
        wait_for(os.path.join(control, f"release.{name}"))
    if act in ("writes", "late"):
        with open(manifest_path) as f:
            manifest = json.load(f)
        manifest["metadata"] = {"run_by": name}
        with open(manifest_path, "w") as f:
            json.dump(manifest, f)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("select 1")
    if act in ("late", "hangs"):
        while True:
            time.sleep(1)
