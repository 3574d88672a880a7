import inspect

import zolvane.cli.lineage.parse as parse

FUNCTIONS = ["get_parents", "get_lowest_cte", "revert_names", "unquote_identifier", "unquote_table_identifier",
             "remove_comments", "adj_sqlglot_transform", "filter_schema", "get_node_list", "filter_model_graph",
             "get_table_lineage_only", "validate_qualify_columns_errors", "qualify_sql_item",
             "process_qualification_errors", "optimize_sql_item", "build_cli_error", "process_sql_item", "polyparse"]


def test_constants_and_function_order():
    assert [r.__name__ for r in parse.RULES] == [
        "pushdown_projections", "normalize", "unnest_subqueries", "pushdown_predicates", "optimize_joins",
        "eliminate_subqueries", "merge_subqueries", "eliminate_joins", "eliminate_ctes", "quote_identifiers"]
    assert parse.RULES[-1].__module__ == "sqlglot.optimizer.qualify_columns"
    assert parse.VALIDATE_RULES == ()
    assert parse.SUPPORTED_RESOURCE_TYPES == ["source", "seed", "model", "analysis", "snapshot"]
    names = [k for k, v in vars(parse).items() if getattr(v, "__module__", None) == parse.__name__]
    assert names == FUNCTIONS
    assert all(getattr(parse, n).__doc__ is None for n in FUNCTIONS)


def test_polyparse_signature():
    sig = inspect.signature(parse.polyparse)
    assert [(p.name, p.default) for p in sig.parameters.values()][1:] == [
        ("node_ids", None), ("adj_predecessor_depth", 0), ("adj_successor_depth", 1), ("use_for_lineage", True),
        ("recompile_if_necessary", True)]
    assert sig.parameters["proj"].annotation == "DBTProject"
