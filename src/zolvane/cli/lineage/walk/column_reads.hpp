// The columns an expression of a model's query reads, each with the kind of step it gives to what the expression
// computes.
#pragma once

#include <pybind11/pybind11.h>

#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "zolvane/cli/lineage/walk/edge_types.hpp"
#include "zolvane/cli/lineage/walk/model_scopes.hpp"

namespace zv::lineage {
namespace py = pybind11;

// What one column read gives: the column, the scope it stands in, the kind of step.
using Sink = std::function<void(py::handle column, int scope, Kind kind)>;

class ColumnReads {
public:
    explicit ColumnReads(const ModelScopes& scopes) : scopes_(scopes) {}

    // Every column that `root`, an expression of scope `s`, reads, breadth-first, with the kind of step each gives
    // to what `root` computes: `kind` for the columns it reads itself, the named windows its windows build on
    // included. A query nested in it reads its select list with `kind`, or nothing at all under EXISTS, which only
    // asks whether a row exists. Under a projection the query's WHERE, GROUP BY, HAVING, QUALIFY and join
    // conditions keep their own kinds, and an aggregate's FILTER (WHERE ...) is also a filter; under a clause every
    // column the query reads is that clause's.
    void of(py::handle root, int s, Kind kind, const Sink& sink) const;

    // The columns of a join condition of scope `s`, by conjunct: one that relates two relations of the scope
    // gives join keys; one on a single relation is a filter.
    void of_join_condition(py::handle condition, int s, const Sink& sink) const;

    // An inner LATERAL join of scope `s` (a comma, CROSS or INNER JOIN LATERAL) keeps the rows of the query for
    // which its subquery gives a row: the columns of the subquery's WHERE, inner join conditions, HAVING and QUALIFY
    // filter every output of the query. A LEFT JOIN keeps every row, and so does a subquery that aggregates
    // without GROUP BY or HAVING, which gives one row whatever it reads.
    void of_lateral_rows(py::handle join, int s, const Sink& sink) const;

    // GROUP BY ALL groups by every projection of the query that is no aggregate; otherwise nothing here (the
    // grouping expressions are the GROUP BY's own).
    std::vector<py::object> all_grouped(py::handle query, py::handle group, int s) const;

private:
    // A part of an expression still to read: an expression, a query nested in it, or a join of such a query.
    struct Read {
        enum What { EXPRESSION, QUERY, JOIN };
        py::object node;
        int scope;
        Kind kind;
        What what;
    };

    void push(std::deque<Read>& queue, py::object node, int scope, Kind kind,
              Read::What what = Read::EXPRESSION) const;
    void query_parts(const Read& query, std::deque<Read>& queue) const;
    void named_window(const Read& window, std::vector<std::pair<PyObject*, Kind>>& read,
                      std::deque<Read>& queue) const;
    void join_parts(const Read& join, std::deque<Read>& queue, const Sink& sink) const;
    bool aggregate(py::handle projection, int s) const;

    const ModelScopes& scopes_;
};

}  // namespace zv::lineage
