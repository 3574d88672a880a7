"""Helpers of the project-operation tests, on the shared shop project."""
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
