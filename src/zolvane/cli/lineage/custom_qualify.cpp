// zolvane.cli.lineage.custom_qualify: sqlglot's qualification steps with a column-qualification loop of our own,
// whose USING expansion requires each USING column to be found among the sources before the join.
#include <Python.h>

#include <string>

#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/text_annotations.hpp"

namespace zv {
namespace {

// Docstring of the Python `qualify` defined in bind_qualify; its example shows quoted names
// because `identify` defaults to true.
const char* const kQualifyDoc = R"(Rewrite sqlglot AST to have normalized and qualified tables and columns.

    This step is necessary for all further SQLGlot optimizations.

    Example:
        >>> import sqlglot
        >>> schema = {"tbl": {"col": "INT"}}
        >>> expression = sqlglot.parse_one("SELECT col FROM tbl")
        >>> qualify(expression, schema=schema).sql()
        'SELECT "tbl"."col" AS "col" FROM "tbl" AS "tbl"'

    Args:
        expression: Expression to qualify.
        dialect: The dialect to normalize and quote identifiers for.
        db: Default database name for tables.
        catalog: Default catalog name for tables.
        schema: Schema to infer column names and types.
        expand_alias_refs: Whether to expand references to aliases.
        infer_schema: Whether to infer the schema if missing.
        isolate_tables: Whether to isolate table selects.
        qualify_columns: Whether to qualify columns.
        validate_qualify_columns: Whether to validate columns.
        quote_identifiers: Whether to run the quote_identifiers step.
            This step is necessary to ensure correctness for case sensitive queries.
            But this flag is provided in case this step is performed at a later time.
        identify: If True, quote all identifiers, else only necessary ones.

    Returns:
        The qualified expression.
    )";

// Docstring of qualify_columns_func_custom; its example output is unquoted because this function
// does not run the quoting step.
const char* const kQualifyColumnsDoc = R"(Rewrite sqlglot AST to have fully qualified columns.

    Example:
        >>> import sqlglot
        >>> schema = {"tbl": {"col": "INT"}}
        >>> expression = sqlglot.parse_one("SELECT col FROM tbl")
        >>> qualify_columns_func_custom(expression, schema).sql()
        'SELECT tbl.col AS col FROM tbl'

    Args:
        expression: Expression to qualify.
        schema: Database schema.
        expand_alias_refs: Whether to expand references to aliases.
        infer_schema: Whether to infer the schema if missing.

    Returns:
        The qualified expression.
    )";

// The bound functions look these names up in `g` at each call, so every name used through global()
// must be set here before any call is made. `_expand_using` is not imported: the lookups find the
// one bound by bind_expand_using.
void bind_imports(py::dict g) {
    g["annotations"] = import_from("__future__", "annotations");
    g["t"] = py::module_::import("typing");
    g["alias"] = import_from("sqlglot", "alias");
    g["exp"] = import_from("sqlglot", "exp");
    g["Dialect"] = import_from("sqlglot.dialects.dialect", "Dialect");
    g["DialectType"] = import_from("sqlglot.dialects.dialect", "DialectType");
    g["OptimizeError"] = import_from("sqlglot.errors", "OptimizeError");
    g["TypeAnnotator"] = import_from("sqlglot.optimizer.annotate_types", "TypeAnnotator");
    g["isolate_table_selects"] = import_from("sqlglot.optimizer.isolate_table_selects", "isolate_table_selects");
    g["normalize_identifiers"] = import_from("sqlglot.optimizer.normalize_identifiers", "normalize_identifiers");
    py::object qualify_columns = py::module_::import("sqlglot.optimizer.qualify_columns");
    for (const char* name : {"Resolver", "_expand_alias_refs", "_expand_group_by", "_expand_order_by_and_distinct_on",
                             "_expand_stars", "_pop_table_column_aliases", "_qualify_columns", "qualify_outputs"})
        g[name] = qualify_columns.attr(name);
    // Bound under `_func` names, so they do not share a name with `qualify`'s `quote_identifiers`
    // and `validate_qualify_columns` parameters.
    g["quote_identifiers_func"] = qualify_columns.attr("quote_identifiers");
    g["validate_qualify_columns_func"] = qualify_columns.attr("validate_qualify_columns");
    g["qualify_tables"] = import_from("sqlglot.optimizer.qualify_tables", "qualify_tables");
    g["Scope"] = import_from("sqlglot.optimizer.scope", "Scope");
    g["traverse_scope"] = import_from("sqlglot.optimizer.scope", "traverse_scope");
    g["Schema"] = import_from("sqlglot.schema", "Schema");
    g["ensure_schema"] = import_from("sqlglot.schema", "ensure_schema");
}

void bind_qualify(py::dict g) {
    def(g, "qualify",
        {typed("expression", "exp.Expression"), typed("dialect", "DialectType", py::none()),
         typed("db", "t.Optional[str]", py::none()), typed("catalog", "t.Optional[str]", py::none()),
         typed("schema", "t.Optional[dict | Schema]", py::none()),
         typed("expand_alias_refs", "bool", py::bool_(true)), typed("infer_schema", "t.Optional[bool]", py::none()),
         typed("isolate_tables", "bool", py::bool_(false)), typed("qualify_columns", "bool", py::bool_(true)),
         typed("validate_qualify_columns", "bool", py::bool_(true)),
         typed("quote_identifiers", "bool", py::bool_(true)), typed("identify", "bool", py::bool_(true))},
        [g](Args& a) -> py::object {
            // `a` follows the parameter list above: 0 expression, 1 dialect, 2 db, 3 catalog, 4
            // schema, 5 expand_alias_refs, 6 infer_schema, 7 isolate_tables, 8 qualify_columns, 9
            // validate_qualify_columns, 10 quote_identifiers, 11 identify.
            py::object dialect = a[1];
            // The schema is built in `qualify`'s dialect. qualify_columns_func_custom reads its
            // dialect back from the schema, so the dialect carries through to column
            // qualification.
            py::object schema = global(g, "ensure_schema")(a[4], py::arg("dialect") = dialect);
            // Identifiers are normalized before tables are qualified, and tables are qualified
            // before columns, so column lookups see qualified sources.
            py::object expression = global(g, "normalize_identifiers")(a[0], py::arg("dialect") = dialect);
            expression = global(g, "qualify_tables")(expression, py::arg("db") = a[2], py::arg("catalog") = a[3],
                                                     py::arg("dialect") = dialect);
            if (truthy(a[7])) expression = global(g, "isolate_table_selects")(expression, py::arg("schema") = schema);
            // Looked up by name in `g`, so this calls the loop bound below, with its own USING
            // expansion.
            if (truthy(a[8]))
                expression = global(g, "qualify_columns_func_custom")(
                    expression, schema, py::arg("expand_alias_refs") = a[5], py::arg("infer_schema") = a[6]);
            if (truthy(a[10]))
                expression = global(g, "quote_identifiers_func")(expression, py::arg("dialect") = dialect,
                                                                 py::arg("identify") = a[11]);
            // Validation runs last, on the quoted tree; its return value is dropped, so it only
            // matters when it raises.
            if (truthy(a[9])) global(g, "validate_qualify_columns_func")(expression);
            return expression;
        },
        {.doc = kQualifyDoc, .return_annotation = py::str("exp.Expression")});

    def(g, "qualify_columns_func_custom",
        {typed("expression", "exp.Expression"), typed("schema", "t.Dict | Schema"),
         typed("expand_alias_refs", "bool", py::bool_(true)), typed("infer_schema", "t.Optional[bool]", py::none())},
        [g](Args& a) -> py::object {
            py::object expression = a[0];
            // ensure_schema gets no dialect here. A plain dict passed directly to this function
            // takes the schema's default, while a Schema passed from `qualify` keeps its own.
            py::object schema = global(g, "ensure_schema")(a[1]);
            // sqlglot no longer infers a schema for sources it does not know: `infer_schema` is kept for callers
            // and has no effect.
            py::object dialect = global(g, "Dialect").attr("get_or_raise")(schema.attr("dialect"));
            py::object pseudocolumns = dialect.attr("PSEUDOCOLUMNS");
            py::object annotator = global(g, "TypeAnnotator")(schema);
            // Both lists are created once and passed to _expand_stars for every scope, so they
            // carry state from one scope to the next.
            py::list unannotated_scopes;
            py::list using_columns;  // USING columns keep their place when stars are expanded
            bool expand_alias_refs = truthy(a[2]);
            py::object udtf = global(g, "exp").attr("UDTF");
            for (auto scope : global(g, "traverse_scope")(expression)) {
                // Each scope gets a fresh Resolver over the shared schema.
                py::object resolver = global(g, "Resolver")(scope, schema);
                // Column aliases of CTEs and derived tables are taken off before this scope's
                // columns are resolved against them.
                global(g, "_pop_table_column_aliases")(scope.attr("ctes"));
                global(g, "_pop_table_column_aliases")(scope.attr("derived_tables"));
                // USING is rewritten into ON before any column is qualified. The returned map of
                // each USING column to its tables is what _expand_stars receives.
                py::object using_column_tables = global(g, "_expand_using")(scope, resolver);
                // Alias references go before column qualification without a schema and after it with one.
                if (truthy(schema.attr("empty")) && expand_alias_refs)
                    global(g, "_expand_alias_refs")(scope, resolver, dialect);
                global(g, "_qualify_columns")(scope, resolver, py::arg("allow_partial_qualification") = false);
                if (!truthy(schema.attr("empty")) && expand_alias_refs)
                    global(g, "_expand_alias_refs")(scope, resolver, dialect);
                // For a table-valued function's scope, stars are not expanded and outputs are not
                // named; GROUP BY and ORDER BY are still expanded.
                if (!py::isinstance(scope.attr("expression"), udtf)) {
                    global(g, "_expand_stars")(scope, resolver, using_column_tables, using_columns, pseudocolumns,
                                               annotator, unannotated_scopes);
                    global(g, "qualify_outputs")(scope, dialect);
                }
                global(g, "_expand_group_by")(scope, dialect);
                global(g, "_expand_order_by_and_distinct_on")(scope, resolver);
            }
            return expression;
        },
        {.doc = kQualifyColumnsDoc, .return_annotation = py::str("exp.Expression")});
}

void bind_expand_using(py::dict g) {
    // Rewrites each JOIN ... USING of one scope into ON equalities and an unqualified reference to
    // a USING column into COALESCE over the tables that share it; returns those tables per column.
    def(g, "_expand_using", {typed("scope", "Scope"), typed("resolver", "Resolver")},
        [g](Args& a) -> py::object {
            py::object scope = a[0], resolver = a[1];
            py::object exp = global(g, "exp");
            py::list joins(scope.attr("find_all")(exp.attr("Join")));
            py::set names;
            // `names` holds each join's alias; `ordered` starts as the selected sources that are
            // not joins, in selected_sources order.
            for (auto join : joins) names.add(join.attr("alias_or_name"));
            py::object selected_sources = scope.attr("selected_sources");
            py::list ordered;
            for (auto key : selected_sources)
                if (!names.contains(key)) ordered.append(key);
            py::dict column_tables;

            // Each USING join sees the FROM sources plus the joins already processed, because its
            // own table is appended to `ordered` after its columns are gathered.
            for (auto join : joins) {
                py::object using_ = join.attr("args").attr("get")("using");
                if (!truthy(using_)) continue;
                py::object join_table = join.attr("alias_or_name");

                // Each column goes to the first earlier source that lists it.
                py::dict columns;
                // Example: FROM a JOIN b USING (id), with `a` listing id, gives columns {id: a}
                // and the condition a.id = b.id.
                for (auto source_name : selected_sources) {
                    if (!ordered.contains(source_name)) continue;
                    for (auto column_name : resolver.attr("get_source_columns")(source_name))
                        if (!columns.contains(column_name)) columns[column_name] = source_name;
                }
                // With no earlier source, the join raises IndexError.
                if (ordered.size() == 0) raise(PyExc_IndexError, "list index out of range");
                ordered.append(join_table);
                resolver.attr("get_source_columns")(join_table);

                py::list conditions;
                for (auto item : using_) {
                    py::object identifier = item.attr("name");
                    py::object table = columns.attr("get")(identifier);
                    // A USING column that no earlier source lists raises OptimizeError rather than
                    // being guessed.
                    if (!truthy(table) || !truthy(identifier) || !truthy(join_table))
                        raise(global(g, "OptimizeError"),
                              py::str("Cannot automatically join: {}.").format(identifier));
                    py::object eq = exp.attr("EQ")(
                        py::arg("this") = exp.attr("column")(identifier, py::arg("table") = table),
                        py::arg("expression") = exp.attr("column")(identifier, py::arg("table") = join_table));
                    conditions.append(exp.attr("condition")(eq));
                    // Each inner dict serves as an ordered set of tables: a third join USING (id)
                    // on `c` after the example gives {a, b, c}, each table once.
                    py::object tables = column_tables.attr("setdefault")(identifier, py::dict());
                    if (!tables.contains(table)) tables[table] = py::none();
                    if (!tables.contains(join_table)) tables[join_table] = py::none();
                }
                // `using` is popped before the ON is set, so the join keeps only the ON.
                join.attr("args").attr("pop")("using");
                join.attr("set")("on", exp.attr("and_")(*conditions, py::arg("copy") = false));
            }

            // Example: a bare `id` becomes COALESCE(a.id, b.id), with its tables in insertion
            // order; a qualified column is left as it is.
            if (column_tables.size() > 0) {
                py::object select = exp.attr("Select");
                for (auto column : scope.attr("columns")) {
                    py::object name = column.attr("name");
                    if (truthy(column.attr("table")) || !column_tables.contains(name)) continue;
                    py::list coalesce;
                    for (auto table : column_tables[name])
                        coalesce.append(exp.attr("column")(name, py::arg("table") = table));
                    py::object replacement = exp.attr("Coalesce")(
                        py::arg("this") = coalesce[0],
                        py::arg("expressions") = coalesce[py::slice(1, coalesce.size(), 1)]);
                    // A select item keeps its output name.
                    if (py::isinstance(column.attr("parent"), select))
                        replacement = global(g, "alias")(replacement, py::arg("alias") = name, py::arg("copy") = false);
                    scope.attr("replace")(column, replacement);
                }
            }
            // Callers pass this map to _expand_stars as `using_column_tables`.
            return column_tables;
        },
        {.return_annotation = py::str("t.Dict[str, t.Any]")});
}

// Fills the module's globals: the imported sqlglot names, then the Python functions qualify,
// qualify_columns_func_custom and _expand_using.
void body(py::dict g) {
    bind_imports(g);
    bind_qualify(g);
    bind_expand_using(g);
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.lineage.custom_qualify", zv::body);
