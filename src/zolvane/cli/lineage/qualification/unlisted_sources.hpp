// Sources whose columns the catalog's schema does not list, as qualification and the optimizer meet them: a
// relation the catalog lacks (a source in an attached database, a table a hook creates), or a table function such
// as read_csv(...), whose columns nothing lists. `g` is the globals of `zolvane.cli.lineage.parse`; `schema` a
// sqlglot Schema.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace zv::lineage {
namespace py = pybind11;

// Whether `tree` reads such a source (a common table expression is none). Only then do the steps below have work.
bool reads_unlisted_source(py::handle tree, py::handle schema);

// Before qualification. sqlglot refuses a whole model ("Cannot resolve 'm' due to missing source schemas") when a
// query reads a source of unknown columns and names, without its table, a column no other source lists, where
// that column may be something else as well: a column of an enclosing query (in a subquery that may refer to
// those) or one of the query's outputs (a name its projections give). A column of a subquery that only that
// source can hold (the subquery has no other such source, no enclosing query has one or lists the name, and no
// output takes the name) is qualified by the source for good. Any other is not placed: it is qualified by a source
// of unknown columns while qualification runs, which then passes it by, and handed back for `unplace` to undo
// that (the walk leaves its edges out, and it gets a record of its own). Sources are judged as qualification will
// know them: a query whose stars read sources of known columns has known columns. `tree` may be replaced: the
// sources are named as qualification names them first.
struct UnplacedColumn {
    py::object column;
    py::str sources;  // the sources of unknown columns that may hold it, as the SQL names them
    bool in_subquery;  // it stands in a subquery, which may refer to the enclosing query
};
std::vector<UnplacedColumn> place_columns_of_unknown_sources(py::dict g, py::object& tree, py::handle schema,
                                                              py::handle dialect);
void unplace(const std::vector<UnplacedColumn>& columns);

// After qualification: a column that qualification left without a table, in a query where exactly one source has
// columns the schema does not list, belongs to that source (sqlglot inferred this itself until it dropped
// `infer_schema`): a model reading a relation the catalog lacks keeps its lineage.
void attribute_to_unlisted_source(py::dict g, py::handle tree, py::handle schema);

// The stars that qualification left standing (SELECT * it could not expand): whether there is any, and whether
// one reads a relation the schema does not list (`unlisted`: its name as the project writes it). (Table
// functions, such as read_csv(...), and the queries made of them have columns nothing lists.)
struct StandingStars {
    bool any = false;
    py::object unlisted;
};
StandingStars standing_stars(py::dict g, py::handle tree, py::handle schema, py::handle dialect);

}  // namespace zv::lineage
