import pytest
from sqlglot import exp, parse_one
from sqlglot.optimizer import optimize
from sqlglot.optimizer.qualify import qualify

from zolvane.cli.dbt.dialect import DBTDialect
from zolvane.cli.lib.errors import ZolvaneErrorType
from zolvane.cli.lineage.parse import RULES, polyparse

from .fakes import FakeProject, catalog_entry, node

# Per dialect: the relation names of a model, the model it reads and a source (as the project renders them), their
# replaced names, and how the model's string literal 'AbC' comes out.
DIALECTS = [
    (DBTDialect.DUCKDB, ['"shop"."main"."orders"', '"shop"."main"."customers"', '"shop"."raw"."payments"'],
     ["shop_____main_____orders", "shop_____main_____customers", "shop_____raw_____payments"], "'abc'"),
    (DBTDialect.POSTGRES, ['"Shop"."Public"."orders"', '"Shop"."Public"."customers"', '"Shop"."raw"."payments"'],
     ["shop_____public_____orders", "shop_____public_____customers", "shop_____raw_____payments"], "'abc'"),
    (DBTDialect.REDSHIFT, ['"dev"."public"."orders"', '"dev"."public"."customers"', '"dev"."raw"."payments"'],
     ["dev_____public_____orders", "dev_____public_____customers", "dev_____raw_____payments"], "'abc'"),
    (DBTDialect.SNOWFLAKE, ["ANALYTICS.PUBLIC.ORDERS", "ANALYTICS.PUBLIC.CUSTOMERS", "ANALYTICS.RAW.PAYMENTS"],
     ["ANALYTICS_____PUBLIC_____ORDERS", "ANALYTICS_____PUBLIC_____CUSTOMERS", "ANALYTICS_____RAW_____PAYMENTS"],
     "'ABC'"),
    (DBTDialect.BIGQUERY, ["`my-project`.`sales`.`orders`", "`my-project`.`sales`.`customers`",
                           "`my-project`.`raw-data`.`payments`"],
     ["sales_____orders", "sales_____customers", "rawdata_____payments"], "'AbC'"),
    (DBTDialect.DATABRICKS, ["`main`.`sales`.`orders`", "`main`.`sales`.`customers`", "`raw`.`payments`"],
     ["sales_____orders", "sales_____customers", "raw_____payments"], "'AbC'"),
]


def model_sql(dialect, customers, payments):
    if dialect == DBTDialect.SNOWFLAKE:
        # Quoted parts in the SQL still meet the unquoted relation name.
        customers = '"ANALYTICS"."PUBLIC"."CUSTOMERS"'
    return (f"-- orders per customer\nselect c.id as customer_id, c.name, sum(p.amount) as total, 'AbC' as tag "
            f"from {customers} as c join {payments} as p on p.customer_id = c.id group by 1, 2")


def shop(dialect, relations, sql=None, extra_nodes=(), parents=None):
    orders, customers, payments = relations
    nodes = [node("model.shop.orders", orders), node("model.shop.customers", customers),
             node("test.shop.not_null_orders_id", "should_not_appear"), *extra_nodes]
    sources = [node("source.shop.raw.payments", payments)]
    catalog = {
        "nodes": {"model.shop.customers": catalog_entry("model.shop.customers", {"ID": "INTEGER", "Name": "Varchar"}),
                  "model.shop.orders": catalog_entry("model.shop.orders", {"customer_id": "integer",
                                                                           "Total": "double", "tag": "text"})},
        "sources": {"source.shop.raw.payments": catalog_entry("source.shop.raw.payments",
                                                              {"customer_id": "integer", "amount": "double"})},
    }
    sql = sql if sql is not None else {
        "model.shop.orders": model_sql(dialect, customers, payments),
        "model.shop.customers": f"select 1 as id, 'x' as name",
    }
    parents = parents or {"model.shop.orders": ["model.shop.customers", "source.shop.raw.payments"]}
    return FakeProject(dialect, nodes, sources, catalog, sql, parents)


@pytest.mark.parametrize("dialect, relations, replaced, literal", DIALECTS, ids=[d[0].value for d in DIALECTS])
def test_polyparse_replaces_relation_names_per_dialect(dialect, relations, replaced, literal):
    project = shop(dialect, relations)
    (sql_replaced, ast_replaced, schema_replaced, table_dag, table_dag_with_parents, errors, find_replace,
     node_lookup, paths) = polyparse(project, ["model.shop.orders"], 0, 0)

    assert errors == []
    assert find_replace == dict(zip(relations, replaced))
    assert node_lookup == {"model.shop.orders": relations[0], "model.shop.customers": relations[1],
                           "source.shop.raw.payments": relations[2]}
    fold = str.upper if dialect == DBTDialect.SNOWFLAKE else str.lower
    assert schema_replaced == {
        replaced[1]: {fold("ID"): fold("INTEGER"), fold("Name"): fold("Varchar")},
        replaced[0]: {fold("customer_id"): fold("integer"), fold("Total"): fold("double"), fold("tag"): fold("text")},
        replaced[2]: {fold("customer_id"): fold("integer"), fold("amount"): fold("double")},
    }
    assert list(sql_replaced) == list(ast_replaced) == [replaced[0]]
    text = sql_replaced[replaced[0]]
    assert replaced[1] in text and replaced[2] in text and literal in text
    assert "orders per customer" in text.lower()  # the stored text keeps the comment ...
    tree = ast_replaced[replaced[0]]
    assert all(not n.comments for n in tree.walk())  # ... the stored tree has none
    assert {t.name for t in tree.find_all(exp.Table)} == set(replaced[1:])
    assert set(table_dag) == {"model.shop.orders"}
    assert set(table_dag_with_parents) == {"model.shop.orders", "model.shop.customers", "source.shop.raw.payments"}
    assert paths == {"model.shop.orders": "orders.sql", "model.shop.customers": "customers.sql",
                     "source.shop.raw.payments": "payments.sql"}
    assert project.compiled == ["model.shop.orders"]


def test_databricks_two_and_three_part_names_meet():
    relations = ["`main`.`sales`.`orders`", "`sales`.`customers`", "`hive`.`raw`.`payments`"]
    find_replace = polyparse(shop(DBTDialect.DATABRICKS, relations), ["model.shop.orders"], 0, 0)[6]
    assert list(find_replace.values()) == ["sales_____orders", "sales_____customers", "raw_____payments"]


DUCK = ['"db"."main"."orders"', '"db"."main"."customers"', '"db"."raw"."payments"']


def test_names_with_lone_surrogates():
    # Texts pass as Python would pass them, whatever code points they hold.
    relations = ['"db"."main"."ord\udcffers"', '"db"."main"."cust\ud800"', '"db"."raw"."payments"']
    sql = {"model.shop.orders": 'select c.id as "n\udcff" from "db"."main"."cust\ud800" as c',
           "model.shop.customers": 'select 1 as "n\udcff"'}
    sql_replaced, ast_replaced, _, _, _, errors, find_replace, _, _ = polyparse(
        shop(DBTDialect.DUCKDB, relations, sql=sql), ["model.shop.orders"], 0, 0)
    assert errors == []
    assert list(find_replace.values()) == [
        "db_____main_____ord\udcffers", "db_____main_____cust\ud800", "db_____raw_____payments"]
    assert 'db_____main_____cust\ud800' in sql_replaced["db_____main_____ord\udcffers"]


def test_bad_models_get_records_and_the_others_are_processed(capsys):
    extra = [node("model.shop.empty", '"db"."main"."empty"'), node("model.shop.broken", '"db"."main"."broken"'),
             node("model.shop.missing", '"db"."main"."missing"'), node("model.shop.unjoinable", '"db"."main"."u"'),
             node("model.shop.last", '"db"."main"."last"'), node("seed.shop.countries", '"db"."main"."countries"')]
    sql = {
        "model.shop.orders": model_sql(DBTDialect.DUCKDB, DUCK[1], DUCK[2]),
        "model.shop.customers": "select 1 as id",
        "model.shop.empty": "",
        "model.shop.broken": "select from where (",
        "model.shop.unjoinable": 'select * from "db"."main"."customers" join "db"."raw"."payments" using (nope)',
        "model.shop.last": 'select id from "db"."main"."customers"',
    }
    project = shop(DBTDialect.DUCKDB, DUCK, sql=sql, extra_nodes=extra, parents={})
    sql_replaced, ast_replaced, *_, errors, find_replace, node_lookup, paths = polyparse(project)

    assert set(sql_replaced) == set(ast_replaced) == {
        "db_____main_____orders", "db_____main_____customers", "db_____main_____last"}
    # The whole graph holds the source and the seed, which have no SQL to look up.
    assert not any(n.startswith(("source.", "seed.")) for n in project.compiled)
    # The model whose compiled SQL is empty is skipped without a record.
    by_node = {(e.node_id, e.type) for e in errors}
    assert by_node == {
        ("model.shop.missing", ZolvaneErrorType.FILE_NOT_FOUND),
        ("model.shop.broken", ZolvaneErrorType.PARSE_ERROR),
        ("model.shop.unjoinable", ZolvaneErrorType.OPTIMIZE_ERROR),
    }
    # Lookup records first, then the processing records in manifest order.
    assert [e.node_id for e in errors] == ["model.shop.missing", "model.shop.broken", "model.shop.unjoinable"]
    records = {e.node_id: e for e in errors}
    assert records["model.shop.broken"].context["sql"] == "select from where ("
    assert records["model.shop.unjoinable"].msg == "Cannot automatically join: nope"
    assert "db_____main_____customers" in records["model.shop.unjoinable"].context["sql"]
    assert records["model.shop.unjoinable"].context["adj_rules"] == "[" + ", ".join(r.__name__ for r in RULES) + "]"
    assert capsys.readouterr() == ("", "")


def test_without_lineage_use_no_rule_runs_and_records_name_none():
    # customer_id is listed for both joined relations: a diagnostic, not a failure.
    sql = {"model.shop.orders": 'select * from (select customer_id from "db"."raw"."payments" as p '
                                'join "db"."main"."orders" as o on true) as sub',
           "model.shop.customers": "select 1 as id"}
    project = shop(DBTDialect.DUCKDB, DUCK, sql=sql)
    sql_replaced, _, *_, errors, _, _, _ = polyparse(project, ["model.shop.orders"], 0, 0, use_for_lineage=False)
    assert "sub" in sql_replaced["db_____main_____orders"]  # the subquery is not merged away
    assert "Ambiguous column 'customer_id' in main clause. Please qualify this column." in [e.msg for e in errors]
    assert {e.node_id for e in errors} == {"model.shop.orders"}
    assert all(e.type == ZolvaneErrorType.OPTIMIZE_ERROR and e.context["adj_rules"] == "[]" for e in errors)


def test_selected_source_has_a_path_and_schema_but_no_sql():
    project = shop(DBTDialect.DUCKDB, DUCK)
    sql_replaced, _, schema_replaced, _, _, errors, _, _, paths = polyparse(project, ["source.shop.raw.payments"], 0, 1)
    assert "db_____raw_____payments" in schema_replaced
    assert "source.shop.raw.payments" in paths and "db_____raw_____payments" not in sql_replaced
    assert set(sql_replaced) == {"db_____main_____orders"}  # the child, one successor level down
    assert errors == []


def test_shared_relation_name_keeps_the_later_node():
    extra = [node("model.shop.orders_v2", DUCK[0])]
    sql = {"model.shop.orders": "select 1 as a", "model.shop.orders_v2": "select x.b from (select 1 as a) as y",
           "model.shop.customers": "select 1 as id"}
    project = shop(DBTDialect.DUCKDB, DUCK, sql=sql, extra_nodes=extra, parents={})
    sql_replaced, *_, errors, find_replace, _, _ = polyparse(project, ["model.shop.orders", "model.shop.orders_v2"])
    assert list(find_replace).count(DUCK[0]) == 1
    assert "y" in sql_replaced["db_____main_____orders"]
    assert {e.node_id for e in errors} == {"model.shop.orders_v2"}


def test_each_models_schema_comes_in_the_schemas_order(monkeypatch):
    import zolvane.cli.lineage.parse as parse

    real_filter, seen = parse.filter_schema, []

    def recording_filter(tree, schema):
        seen.append((list(schema), real_filter(tree, schema)))
        return seen[-1][1]

    monkeypatch.setattr(parse, "filter_schema", recording_filter)
    sql = {"model.shop.orders": f"select p.amount from {DUCK[2]} as p join {DUCK[1]} as c on p.customer_id = c.id",
           "model.shop.customers": "select 1 as id"}
    polyparse(shop(DBTDialect.DUCKDB, DUCK, sql=sql), ["model.shop.orders"], 0, 0)
    [(schema_order, filtered)] = [(order, f) for order, f in seen if len(f) == 2]
    assert list(filtered) == [name for name in schema_order if name in filtered]


# The dialects whose trees are handed on as qualification leaves them (the others get identifiers unquoted).
AS_QUALIFIED = [d for d in DIALECTS if d[0] in (DBTDialect.DUCKDB, DBTDialect.POSTGRES, DBTDialect.REDSHIFT)]


@pytest.mark.parametrize("dialect, relations, replaced, literal", AS_QUALIFIED, ids=[d[0].value for d in AS_QUALIFIED])
def test_models_are_qualified_and_optimized_as_sqlglot_does_against_the_catalog(dialect, relations, replaced,
                                                                                literal):
    sql = {"model.shop.orders": model_sql(dialect, relations[1], relations[2]),
           "model.shop.customers": f"select * from {relations[2]} as c"}  # expanded from the catalog's columns
    texts, trees, schema_replaced, *_, find_replace, node_lookup, _ = polyparse(shop(dialect, relations, sql=sql),
                                                                                list(sql), 0, 0)
    for node_id, text in sql.items():
        for relation, name in find_replace.items():
            text = text.replace(relation, name)
        expected = qualify(parse_one(text.lower(), read=dialect), schema=schema_replaced, dialect=dialect,
                           validate_qualify_columns=False, quote_identifiers=False, identify=False)
        name = find_replace[node_lookup[node_id]]
        assert trees[name].sql(dialect) == expected.sql(dialect, comments=False)
        assert texts[name] == optimize(expected, schema=schema_replaced, dialect=dialect, rules=RULES).sql(dialect)
    assert [s.alias_or_name for s in trees[replaced[1]].selects] == ["customer_id", "amount"]


def test_relation_listed_without_columns_is_read_alike_by_both_roads():
    # A relation the catalog lists without columns is one whose columns are unknown: the model reading it is
    # processed, its columns attributed to that relation, whether it comes through polyparse or on its own.
    from zolvane.cli.lineage.parse import process_sql_item

    sql = {"model.shop.orders": 'select id, amount from "db"."main"."customers"', "model.shop.customers": "select 1"}
    project = shop(DBTDialect.DUCKDB, DUCK, sql=sql)
    project.catalog["nodes"]["model.shop.customers"]["columns"] = {}
    sql_replaced, _, schema_replaced, _, _, errors, find_replace, node_lookup, _ = polyparse(
        project, ["model.shop.orders"], 0, 0)
    assert errors == [] and schema_replaced["db_____main_____customers"] == {}
    expected = ('SELECT "db_____main_____customers"."id" AS "id", "db_____main_____customers"."amount" AS "amount" '
                'FROM "db_____main_____customers" AS "db_____main_____customers"')
    assert sql_replaced == {"db_____main_____orders": expected}

    alone = []
    _, sqls, _ = process_sql_item(DUCK[0], sql["model.shop.orders"], DBTDialect.DUCKDB, find_replace, schema_replaced,
                                  alone, {v: k for k, v in node_lookup.items()})
    assert alone == [] and sqls == sql_replaced
