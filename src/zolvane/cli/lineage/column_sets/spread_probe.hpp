// What the stars of the spreads ready to follow (spread_search.hpp) give, learnt from a probe: a copy of the tree in
// which each query of those spreads also selects the star of each of its spreads, between bounds, qualified
// (probe_qualification.hpp). Its spread projections stand as NULL under their aliases, so that the other projections
// keep their positions and the queries that read them still find their names; the column list of such a query's
// alias, which would rename the bounds, is taken off.
#pragma once

#include <pybind11/pybind11.h>

#include <Python.h>

#include <unordered_map>
#include <vector>

#include "zolvane/cli/lineage/column_sets/spread_search.hpp"
#include "zolvane/cli/lineage/sql/column_spellings.hpp"

namespace zv::lineage {
namespace py = pybind11;

// A column a spread selects among: its name as the tree folds it, what it is, its name as DuckDB spells it.
struct Given {
    py::object name, value, spelling;
};

// `node` under the alias `name` (a text, or an identifier of some tree, copied). `exp`: sqlglot's expressions module.
py::object aliased(py::handle exp, py::handle node, py::handle name);

class SpreadProbe {
public:
    // `g`: the globals of `zolvane.cli.lineage.parse`; `schema`: the schema qualification reads.
    SpreadProbe(py::dict g, py::handle exp, py::handle tree, py::handle schema, py::handle dialect,
                const ColumnSpellings& spellings)
        : g_(g), exp_(exp), tree_(tree), schema_(schema), dialect_(dialect), spellings_(spellings) {}

    // The ready spreads of one query, in order, and the query's copy in the probe.
    struct Query {
        py::object select;
        std::vector<const Spread*> spreads;
        py::object probed;
    };

    // Makes and qualifies the probe of `ready` (in the order of their queries); false when qualification refuses it.
    bool qualify(const std::vector<Spread>& ready);

    const std::vector<Query>& queries() const { return queries_; }

    // The columns of each spread's star of `query`, between the bounds: one list more than it has spreads, unless
    // the probe lost a bound.
    std::vector<std::vector<Given>> columns(const Query& query) const;

private:
    py::list probe_list(const Query& query, const py::object& copy, const py::object& probe);
    py::object bound();
    py::object scope_of(py::handle query) const;
    Given given(py::handle p, py::object value, py::handle scope) const;

    py::dict g_;
    py::handle exp_, tree_, schema_, dialect_;
    const ColumnSpellings& spellings_;
    std::vector<Query> queries_;
    std::vector<py::object> pivots_, probe_pivots_;  // an UNPIVOT's copy in the probe is found by its position
    std::unordered_map<PyObject*, py::object> probe_scopes_;  // the qualified probe's scopes, when names are spelled
};

}  // namespace zv::lineage
