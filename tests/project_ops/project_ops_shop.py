"""The small dbt-duckdb project of the project-operation tests."""
import pathlib
import textwrap

from zolvane.cli.project import DBTDialect, DBTProject, DBTVersion

# A three-model dbt-duckdb project: raw_orders (seed) -> stg_orders -> orders -> order_count, plus a test.
FILES = {
    "dbt_project.yml": """\
        name: shop
        version: "1.0"
        profile: shop
        model-paths: ["models"]
        seed-paths: ["seeds"]
    """,
    "profiles.yml": """\
        # local warehouse
        shop:
          target: dev
          outputs:
            dev:
              type: duckdb
              path: shop.duckdb
              schema: main
              threads: 1
    """,
    "seeds/raw_orders.csv": "id,amount\n1,10\n2,20\n",
    "models/stg_orders.sql": "select * from {{ ref('raw_orders') }}\n",
    "models/orders.sql": "select id, amount * 2 as amount from {{ ref('stg_orders') }}\n",
    "models/order_count.sql": "select count(*) as n from {{ ref('orders') }}\n",
    "models/schema.yml": """\
        version: 2
        models:
          - name: orders
            columns:
              - name: id
                tests: [not_null]
    """,
}

MODELS = ["model.shop.stg_orders", "model.shop.orders", "model.shop.order_count"]


def write_project(root: pathlib.Path, files=FILES):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return root


def project(root, version=DBTVersion.v1_8, **kwargs):
    return DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=version, **kwargs)
