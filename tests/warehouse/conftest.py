from support.warehouse_projects import clean_dbt_env, shop_duckdb  # noqa: F401
