#include "zolvane/cli/lineage/parallel_lineage.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/settings.hpp"
#include "support/with_block.hpp"
#include "support/text.hpp"
#include "support/unpacking.hpp"
#include "zolvane/cli/lineage/column_graph.hpp"
#include "zolvane/cli/lineage/model_lineage.hpp"
#include "zolvane/cli/lineage/model_outputs.hpp"
#include "zolvane/cli/lineage/prepare.hpp"
#include "zolvane/cli/lineage/schema_cache.hpp"
#include "zolvane/cli/lineage/sqlglot_tree.hpp"
#include "zolvane/cli/lineage/worker_pool.hpp"

namespace zv::lineage {
namespace {

const char* const kWorkersSetting = "ZOLVANE_LINEAGE_WORKERS";
const char* const kThresholdSetting = "ZOLVANE_LINEAGE_PARALLEL_MIN_MODELS";
const char* const kTimeoutSetting = "ZOLVANE_LINEAGE_WORKER_TIMEOUT";
// Below this many models the pool's start (a fresh interpreter per worker, about a quarter of a second) costs
// more than it saves: a model and its neighbours, as an editor asks for them, stay in one process.
const long kDefaultThreshold = 32;
// Seconds a worker may go without a message while it owes one: far more than any one model takes.
const long kDefaultTimeout = 600;

py::object os() { return py::module_::import("os"); }

// The cores this process may run on.
long cores() {
    py::object affinity = py::getattr(os(), "sched_getaffinity", py::none());
    if (!affinity.is_none()) return static_cast<long>(py::len(affinity(0)));
    py::object count = os().attr("cpu_count")();
    return count.is_none() ? 1 : count.cast<long>();
}

// What a worker needs besides its models: (dialect, find_replace, schema_replaced, node_lookup_inv, kinds,
// spellings).
struct Context {
    py::dict pg;
    py::object dialect, find_replace, schema, node_lookup_inv, rules, build_scope;
    Enabled enabled{py::list()};
    std::unique_ptr<SchemaCache> cache;
};

// An exception that crosses processes: one that does not survive pickling is sent as a RuntimeError with its text.
py::object transferable(py::handle exception) {
    py::object pickle = py::module_::import("pickle");
    try {
        pickle.attr("loads")(pickle.attr("dumps")(exception));
        return py::reinterpret_borrow<py::object>(exception);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::str text = py::str("{}: {}").format(py::type::handle_of(exception).attr("__name__"), exception);
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(text);
}

// One model (relation name, compiled SQL, walk) in a worker: (records, key, outcome, failure). `key` is None
// when the preparation failed; `outcome` is the walk's pack_outcome, or the exception it raised, or None when
// not walked; `failure` is an exception the preparation raised outside its recorded failures.
py::object handle_model(Context& c, py::handle item) {
    auto parts = unpack(item, 3);
    py::object errors = py::list();
    PreparedModel model;
    try {
        model = prepare_model(c.pg, parts[0], parts[1], c.dialect, c.find_replace, c.schema, errors, c.node_lookup_inv,
                              c.rules, false);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::make_tuple(errors, py::none(), py::none(), transferable(e.value()));
    }
    if (!model.key) return py::make_tuple(errors, py::none(), py::none(), py::none());
    py::object outcome = py::none();
    if (truthy(parts[2])) {
        try {
            bool snapshot = snapshot_id(c.node_lookup_inv.attr("get")(parts[0]));
            ModelEdges edges =
                model_lineage({model.tree, model.key, c.schema, c.build_scope, c.enabled, model.scope, snapshot});
            outcome = pack_outcome(std::move(edges), [&] {
                render(model, c.dialect);
                return model.sql;
            });
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            outcome = transferable(e.value());
        }
    }
    sqlglot_tree::unlink(model.tree);
    return py::make_tuple(errors, model.key, outcome, py::none());
}

ItemHandler make_handler(py::handle context) {
    auto parts = unpack(context, 6);
    auto c = std::make_shared<Context>();
    c->pg = parse_globals();
    c->dialect = parts[0];
    c->find_replace = parts[1];
    c->schema = parts[2];
    c->node_lookup_inv = parts[3];
    for (size_t k = 0; k < N_KINDS; ++k) c->enabled.kind[k] = truthy(py::tuple(parts[4])[k]);
    c->rules = global(c->pg, "RULES");
    // This process's lineage module when it has one (the work falls back to this process), else sqlglot's own:
    // a worker does not load the lineage module.
    py::object lineage_module = py::module_::import("sys").attr("modules").attr("get")("zolvane.cli.lineage.lineage");
    c->build_scope = lineage_module.is_none() ? import_from("sqlglot.optimizer", "build_scope")
                                              : global(lineage_module.attr("__dict__"), "build_scope");
    c->cache = std::make_unique<SchemaCache>(c->schema, c->dialect, parts[5]);
    return [c](py::handle item) { return handle_model(*c, item); };
}

// A compiled-SQL entry with SQL, in `compiled_sql` order.
struct Entry {
    py::object relation, sql, key;
};

// The items of one model name, consecutive in the hand-out order.
struct Group {
    py::object key;
    std::vector<size_t> items;
};

class Merge {
public:
    Merge(ColumnGraph& graph, std::vector<Group> groups, size_t items)
        : graph_(graph), groups_(std::move(groups)), results_(items) {}

    // Takes item results in item order; a model is added once all its items are in.
    void deliver(size_t index, py::object result) {
        results_[index] = std::move(result);
        while (at_ < groups_.size() && groups_[at_].items.back() <= index) add(groups_[at_++]);
    }

    // The records of the items (the order of `positions`), then those of the walk; raises what the serial
    // road would raise first: a failure of the preparation, then one of a walk.
    void finish(const std::vector<size_t>& positions, py::handle errors) {
        for (size_t index : positions) {
            py::object failure = py::tuple(results_[index])[3];
            if (!failure.is_none()) raise(py::type::handle_of(failure), failure);
        }
        if (walk_failure_) raise(py::type::handle_of(walk_failure_), walk_failure_);
        for (size_t index : positions) errors.attr("extend")(py::tuple(results_[index])[0]);
        errors.attr("extend")(late_records_);
    }

private:
    // A model name whose entries are all in: the last one prepared is the one walked, as in `polyparse`, where
    // a later model under the same name replaces an earlier one.
    void add(const Group& group) {
        py::object outcome;
        for (size_t index : group.items) {
            py::tuple result = results_[index];
            if (!result[1].is_none()) outcome = result[2];
        }
        for (size_t index : group.items) {
            py::tuple result = results_[index];
            results_[index] = py::make_tuple(result[0], py::none(), py::none(), result[3]);  // the edges are done with
        }
        if (!outcome || walk_failure_) return;
        if (PyExceptionInstance_Check(outcome.ptr())) {
            walk_failure_ = outcome;
            return;
        }
        graph_.add(group.key, outcome, late_records_);
    }

    ColumnGraph& graph_;
    std::vector<Group> groups_;
    std::vector<py::object> results_;
    size_t at_ = 0;
    py::list late_records_;  // the walk's records (cycle, pivot, stale catalog), in the lineage order
    py::object walk_failure_;
};

// Runs the work: over worker processes, or model by model in this process.
using Runner = std::function<void(const PoolWork& work)>;

// Each model is prepared and walked before the next, so that one tree at a time is alive, and its text is made
// only for a record that needs it: less work than preparing every model first, as `polyparse` does.
void run_here(const PoolWork& work) {
    ItemHandler handle = work.make_handler(work.context);
    for (size_t index = 0; index < work.items.size(); ++index) work.deliver(index, handle(work.items[index]));
}

// The call, once the selection is known to be large enough.
py::object over_workers(py::dict g, py::dict pg, Args& a, py::handle selection, const Runner& run) {
    py::object proj = a[0];
    ProjectSql read = read_project_sql(pg, proj, selection, a[5]);
    ColumnGraph graph(g, proj, read.table_dag, read.find_replace, read.node_lookup);

    // Entries by model name; models are handed out in the lineage order, so the graph grows while workers run.
    std::vector<Entry> entries;
    py::dict by_key;  // key -> positions in `entries`
    for (auto [relation, sql] : read.compiled_sql) {
        if (!has_sql_to_prepare(sql)) continue;
        py::object key = read.find_replace.attr("get")(relation, relation);
        if (!by_key.contains(key)) by_key[key] = py::list();
        by_key[key].attr("append")(entries.size());
        entries.push_back({py::reinterpret_borrow<py::object>(relation), py::reinterpret_borrow<py::object>(sql), key});
    }
    py::list items;
    std::vector<size_t> item_of(entries.size(), SIZE_MAX);
    std::vector<Group> groups;
    auto add_item = [&](size_t position, bool walk) {
        item_of[position] = py::len(items);
        items.append(py::make_tuple(entries[position].relation, entries[position].sql, py::bool_(walk)));
    };
    for (auto& model_name : graph.order()) {
        if (!by_key.contains(model_name)) continue;
        Group group{model_name, {}};
        for (py::handle position : by_key[model_name]) {
            group.items.push_back(py::len(items));
            add_item(position.cast<size_t>(), true);
        }
        groups.push_back(std::move(group));
    }
    // Models outside the table graph are prepared for their records only, as `polyparse` prepares them.
    for (size_t position = 0; position < entries.size(); ++position)
        if (item_of[position] == SIZE_MAX) add_item(position, false);

    Enabled enabled(a[4]);
    py::list flags;
    for (size_t k = 0; k < N_KINDS; ++k) flags.append(py::bool_(enabled(static_cast<Kind>(k))));
    py::object dialect = read.dialect;
    py::object node_lookup_inv = read.node_lookup_inv;
    Merge merge(graph, std::move(groups), py::len(items));

    PoolWork work;
    work.context = py::make_tuple(dialect, read.find_replace, read.schema_replaced, node_lookup_inv, py::tuple(flags),
                                  read.spellings);
    work.items = items;
    work.make_handler = make_handler;
    work.lost = [&](size_t index, py::str how) -> py::object {
        py::tuple item = items[index];
        py::list errors;
        py::str message = py::str("The process preparing this model for column lineage ended unexpectedly ({}): "
                                  "the model's columns are left out")
                              .format(how);
        global(pg, "build_cli_error")(errors, global(pg, "ZolvaneErrorType").attr("MISCELLANEOUS_ERROR"),
                                      node_lookup_inv, item[0], item[1], dialect,
                                      py::reinterpret_borrow<py::object>(PyExc_Exception)(message),
                                      global(pg, "RULES"));
        return py::make_tuple(errors, py::none(), py::none(), py::none());
    };
    // A model's SQL is needed until its result is in: the items are then its last holder.
    read.compiled_sql.clear();
    entries.clear();
    work.deliver = [&](size_t index, py::object result) {
        items[index] = py::none();
        merge.deliver(index, std::move(result));
    };
    run(work);

    merge.finish(item_of, read.errors);  // the items in `compiled_sql` order
    return graph.result(read.schema_replaced, read.table_dag_with_parents, read.errors, read.paths);
}

}  // namespace

std::optional<py::object> lineage_over_workers(py::dict g, Args& a) {
    py::dict pg = parse_globals();
    // A `polyparse` put in place of the module's own is heard: its Parse result is what the lineage reads.
    if (!global(g, "polyparse").is(global(pg, "polyparse"))) return std::nullopt;
    long allowed = std::min(cores(), whole_number_setting(kWorkersSetting, cores(), 1));

    py::object proj = a[0];
    proj.attr("build_model_graph")(py::arg("include_sources") = true);
    py::object selection = global(pg, "filter_model_graph")(proj.attr("model_graph"), a[1], a[2], a[3]);
    long models = 0;
    for (py::handle id : py::tuple(selection)[2]) {
        std::string text = utf8_bytes(id);
        if (!text.starts_with("source.") && !text.starts_with("seed.")) ++models;
    }
    if (models < whole_number_setting(kThresholdSetting, kDefaultThreshold, 0)) return std::nullopt;

    if (allowed < 2) return over_workers(g, pg, a, selection, run_here);
    long patience = whole_number_setting(kTimeoutSetting, kDefaultTimeout, 1);
    WorkerPool pool(static_cast<size_t>(std::min(allowed, models)), "zolvane.cli.lineage._worker", "_lineage_worker",
                    patience);
    auto run = [&](const PoolWork& work) { pool.run(work); };
    return on_error([&] { return over_workers(g, pg, a, selection, run); }, [&] { pool.stop(false); });
}

void serve_lineage_worker(py::object connection) { serve_items(std::move(connection), make_handler); }

}  // namespace zv::lineage
