"""Sampled download of BigQuery sources through the real client against the local BigQuery server."""
import pytest

from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.preview.download import download
from zolvane.cli.project import DBTProject
from .conftest import source

CUSTOMERS = [(i, f"customer {i}") for i in range(1, 6)]


@pytest.fixture
def warehouse(bigquery):
    bigquery.add_table("proj.raw.customers", [("id", "INTEGER"), ("name", "STRING")], CUSTOMERS)
    bigquery.add_table("proj.raw.orders", [("id", "INTEGER")], [(i,) for i in range(1, 4)], kind="VIEW")
    # The client's default project has no such table: reading it unqualified would fail.
    bigquery.add_table("other-proj.events.clicks", [("id", "INTEGER")], [(7,), (8,)], region="region-eu")
    return bigquery


def reads(server):
    return [q for q, dry in server.queries if "INFORMATION_SCHEMA" not in q]


def test_without_a_limit_every_source_is_read_whole(bq_project, warehouse):
    dfs, relations = download(bq_project())
    assert relations == [("proj", "raw", "customers"), ("proj", "raw", "orders"), ("other-proj", "events", "clicks")]
    assert [df.to_dict("list") for df in dfs] == [
        {"id": [1, 2, 3, 4, 5], "name": [n for _, n in CUSTOMERS]},
        {"id": [1, 2, 3]},
        {"id": [7, 8]},
    ]
    # Tables by row listing, the view by a query without a clause; no storage statistics are read.
    assert warehouse.queries == [("select * from `proj`.`raw`.`orders` ", False)]
    assert ("GET", "/projects/proj/datasets/raw/tables/customers/data") in warehouse.requests


@pytest.mark.parametrize(
    "recorded_rows, region, limit, max_sampling_percent, read",
    [
        (1_000_000, "region-us", 100, 0.2, "select * from `proj`.`raw`.`big` TABLESAMPLE SYSTEM (0.01 PERCENT)"),
        (7_000, "region-eu", 1, 0.2, "select * from `proj`.`raw`.`big` TABLESAMPLE SYSTEM (0.014285714 PERCENT)"),
        (400, "region-us", 100, 0.2, "select * from `proj`.`raw`.`big` limit 100"),
        (500, "region-us", 100, 0.2, "select * from `proj`.`raw`.`big` limit 100"),
        (1_000_000, "region-us", 100, None, "select * from `proj`.`raw`.`big` limit 100"),
        (1_000_000, "region-us", 100, 0, "select * from `proj`.`raw`.`big` limit 100"),
        (100, "region-us", 100, 0.2, None),
        (0, "region-us", 100, 0.2, None),
        (1_000_000, "region-asia", 100, 0.2, None),
    ],
)
def test_limit_picks_sample_limit_or_whole_table(bq_project, bigquery, recorded_rows, region, limit,
                                                 max_sampling_percent, read):
    bigquery.add_table("proj.raw.big", [("id", "INTEGER")], [(i,) for i in range(300)], region=region,
                       recorded_rows=recorded_rows)
    proj = bq_project(sources={"source.warehouse.raw.big": source("proj", "raw", "big")})
    dfs, relations = download(proj, limit=limit, max_sampling_percent=max_sampling_percent)
    assert relations == [("proj", "raw", "big")]
    assert reads(bigquery) == ([read] if read else [])
    if read is None:  # read whole by row listing: no division by a zero or missing count
        assert len(dfs[0]) == 300


def test_limit_reads_row_counts_of_each_source_project(bq_project, warehouse):
    dfs, relations = download(bq_project(), limit=2)
    storage = [q for q, _ in warehouse.queries if "INFORMATION_SCHEMA" in q]
    assert storage == [
        f"select project_id, table_schema as dataset_id, table_name as table_id, total_rows from `{p}`.`{r}`"
        ".INFORMATION_SCHEMA.TABLE_STORAGE"
        for p in ("proj", "other-proj")
        for r in ("region-us", "region-eu")
    ]
    # Two of five customers (no sample at 0.4), the view without a row count, both clicks (2 of 2 rows).
    assert reads(warehouse) == ["select * from `proj`.`raw`.`customers` limit 2",
                                "select * from `proj`.`raw`.`orders` limit 2"]
    assert [len(df) for df in dfs] == [2, 2, 2]
    assert relations[2] == ("other-proj", "events", "clicks")


def test_selected_sources_only(bq_project, warehouse):
    dfs, relations = download(bq_project(), source_ids=["source.warehouse.events.clicks"])
    assert relations == [("other-proj", "events", "clicks")] and dfs[0]["id"].tolist() == [7, 8]


def test_a_source_without_relation_name_stops_the_download(bq_project, warehouse):
    sources = {"source.warehouse.raw.customers": source("proj", "raw", "customers"),
               "source.warehouse.raw.nameless": source(None, "raw", "nameless", relation=False)}
    with pytest.raises(ValueError, match="^Could not get relation name for node source.warehouse.raw.nameless$"):
        download(bq_project(sources=sources))


def test_other_dialects_read_nothing(shop_built):
    proj = DBTProject(dbt_root_path=str(shop_built), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8,
                      dbt_profiles_dir=str(shop_built))
    assert download(proj, limit=10) == ([], [])
    assert "manifest" in vars(proj)
