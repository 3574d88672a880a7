// Column names as DuckDB spells them. The preparation folds a model's SQL and the catalog's names to lower case,
// while DuckDB keeps the names of a relation's columns as its catalog has them and an alias as the SQL writes it,
// and passes a name on through a plain column reference (`select amount from w` gives `Amount` when w has that
// column). Its name filters (COLUMNS(...), * LIKE ...) test those names, case and all.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// The text of a string literal or an identifier as the SQL wrote it: read at the node's place in `written_sql`
// (the text the tree's SQL was folded to lower case from, of the same length), quotes taken off. The node's own
// text when `written_sql` is None or the place holds another text (a node the preparation wrote itself).
py::object written_text(py::handle node, py::handle written_sql);

// Notes on `identifier`, the name of an output the preparation writes, that DuckDB spells it `spelling`.
void note_spelling(py::handle identifier, py::handle spelling);

class ColumnSpellings {
public:
    // `catalog`: replaced relation name -> {folded column name: the catalog's name} for the names that folding
    // changed, or None; `written_sql` as for written_text. Without the written text names stay folded.
    ColumnSpellings(py::handle catalog, py::handle written_sql);

    // Whether names are spelled: else they are the folded names, and a filter cannot tell their case.
    bool spelled() const { return !written_sql_.is_none(); }

    // Notes, before qualification, the spellings of the names that the alias lists of `tree`'s derived tables and
    // common table expressions give (`(...) AS s(a, b)`): qualification takes a list off and names the query's
    // outputs by identifiers of its own, so that a query reading them would be spelled as the columns they rename.
    void keep_listed_spellings(py::handle tree) const;

    // The spelling of the column `column`, a Column of the sqlglot scope `scope` that qualification qualified.
    py::object of_column(py::handle column, py::handle scope) const;

private:
    py::object of_projection(py::handle projection, py::handle scope, int depth) const;
    py::object listed_spelling(py::handle query, py::handle name) const;
    py::object of_column(py::handle column, py::handle scope, int depth) const;

    py::object catalog_, written_sql_, scope_class_;
};

}  // namespace zv::lineage
