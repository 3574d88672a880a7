#include "zolvane/cli/lineage/workers/parallel_lineage.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/settings.hpp"
#include "support/text.hpp"
#include "support/unpacking.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/lineage/graph/column_graph.hpp"
#include "zolvane/cli/lineage/graph/model_lineage.hpp"
#include "zolvane/cli/lineage/preparation/model_preparation.hpp"
#include "zolvane/cli/lineage/sql/schema_cache.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"
#include "zolvane/cli/lineage/walk/model_outputs.hpp"
#include "zolvane/cli/lineage/workers/sql_lookups.hpp"
#include "zolvane/cli/lineage/workers/worker_pool.hpp"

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

// Whether a node id is a model's (or another node's with SQL of its own): not a source's or a seed's.
bool is_model_id(py::handle id) {
    std::string text = utf8_bytes(id);
    return !text.starts_with("source.") && !text.starts_with("seed.");
}

// The cores this process may run on.
long cores() {
    py::object affinity = py::getattr(os(), "sched_getaffinity", py::none());
    if (!affinity.is_none()) return static_cast<long>(py::len(affinity(0)));
    py::object count = os().attr("cpu_count")();
    return count.is_none() ? 1 : count.cast<long>();
}

// What a worker needs besides its models: (dialect, find_replace, schema_replaced, node_lookup_inv, kinds,
// spellings, search_path).
struct Context {
    py::dict pg;
    py::object dialect, find_replace, schema, node_lookup_inv, search_path, rules, build_scope;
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
                              c.search_path, c.rules, false);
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
    auto parts = unpack(context, 7);
    auto c = std::make_shared<Context>();
    c->pg = parse_globals();
    c->dialect = parts[0];
    c->find_replace = parts[1];
    c->schema = parts[2];
    c->node_lookup_inv = parts[3];
    c->search_path = parts[6];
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

// A relation name of the selected models, in `compiled_sql` order (the manifest order of its first model). Its
// SQL is that of its last model, as in `polyparse`, where a later model under the same name replaces an earlier
// one.
struct Relation {
    py::object name, key;
    std::vector<size_t> models;  // positions in ProjectNames::models
    size_t item = SIZE_MAX;      // its item, when it has SQL to prepare
};

// The selected models' relations and the order their SQL is read in: a model name of the lineage order at a
// time, its relations together (the graph grows in that order while the workers run), then the relations
// outside the table graph (key None), prepared for their records only, as `polyparse` prepares them.
struct ReadingPlan {
    std::vector<Relation> relations;
    std::vector<std::pair<py::object, std::vector<size_t>>> steps;  // (model name or None, positions in `relations`)
};

ReadingPlan reading_plan(const ProjectNames& names, const std::vector<py::object>& lineage_order) {
    ReadingPlan plan;
    py::dict by_key;    // model name -> positions in `relations`
    py::dict position;  // relation name -> position in `relations`
    for (size_t model = 0; model < names.models.size(); ++model) {
        py::object name = names.models[model].second;
        if (!position.contains(name)) {
            py::object key = names.find_replace.attr("get")(name, name);
            if (!by_key.contains(key)) by_key[key] = py::list();
            by_key[key].attr("append")(plan.relations.size());
            position[name] = py::int_(plan.relations.size());
            plan.relations.push_back({name, key, {}});
        }
        plan.relations[position[name].cast<size_t>()].models.push_back(model);
    }
    for (auto& model_name : lineage_order) {
        if (!by_key.contains(model_name)) continue;
        std::vector<size_t> positions;
        for (py::handle at : by_key.attr("pop")(model_name)) positions.push_back(at.cast<size_t>());
        plan.steps.emplace_back(model_name, std::move(positions));
    }
    for (size_t at = 0; at < plan.relations.size(); ++at)
        if (by_key.contains(plan.relations[at].key)) plan.steps.emplace_back(py::none(), std::vector<size_t>{at});
    return plan;
}

// The items of one model name, consecutive in the hand-out order.
struct Group {
    py::object key;
    std::vector<size_t> items;
};

class Merge {
public:
    explicit Merge(ColumnGraph& graph) : graph_(graph) {}

    // A model name whose items are all made; groups come in the lineage order, before their items' results.
    void add_group(Group group) { groups_.push_back(std::move(group)); }

    // Takes item results in item order; a model is added once all its items are in.
    void deliver(size_t index, py::object result) {
        if (results_.size() <= index) results_.resize(index + 1);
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

// Each model is prepared and walked before the next, so that one tree at a time is alive, and its text is made
// only for a record that needs it: less work than preparing every model first, as `polyparse` does.
void run_here(const PoolWork& work) {
    ItemHandler handle = work.make_handler(work.context);
    size_t next = 0;
    for (bool more = true; more;) {
        more = work.more();
        for (; next < static_cast<size_t>(py::len(work.items)); ++next) work.deliver(next, handle(work.items[next]));
    }
}

// The call, once the selection is known to be large enough: over the workers of `pool`, or in this process
// without one.
py::object over_workers(py::dict g, py::dict pg, Args& a, py::handle selection, WorkerPool* pool, long patience) {
    py::object proj = a[0];
    ProjectNames names = read_project_names(pg, proj, selection);
    Enabled enabled(a[4]);
    py::list flags;
    for (size_t k = 0; k < N_KINDS; ++k) flags.append(py::bool_(enabled(static_cast<Kind>(k))));
    py::object dialect = names.dialect, node_lookup_inv = names.node_lookup_inv;
    PoolWork work;
    work.context = py::make_tuple(dialect, names.find_replace, names.schema_replaced, node_lookup_inv,
                                  py::tuple(flags), names.spellings, names.search_path);
    work.make_handler = make_handler;
    // The workers prepare for the models while the lineage order is found and the first models' SQL is read.
    if (pool) pool->begin(work.context, patience);
    ColumnGraph graph(g, proj, {names.table_dag, names.table_dag_with_parents, names.find_replace, names.node_lookup,
                                names.schema_replaced});

    ReadingPlan plan = reading_plan(names, graph.order());
    SqlLookups lookups(proj, a[5], names);
    Merge merge(graph);
    py::list items;
    work.items = items;
    size_t step = 0;
    work.more = [&] {
        if (step < plan.steps.size()) {
            const auto& [key, positions] = plan.steps[step++];
            bool walk = !key.is_none();
            Group group{key, {}};
            for (size_t position : positions) {
                Relation& relation = plan.relations[position];
                py::object sql = lookups.relation_sql(relation.models);
                if (!has_sql_to_prepare(sql)) continue;
                relation.item = py::len(items);
                group.items.push_back(relation.item);
                items.append(py::make_tuple(relation.name, sql, py::bool_(walk)));
            }
            if (walk && !group.items.empty()) merge.add_group(std::move(group));
        }
        if (step < plan.steps.size()) return true;
        graph.prepare_output();  // while the workers finish
        return false;
    };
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
    // A model's SQL is needed until its result is in: the items are its only holder.
    work.deliver = [&](size_t index, py::object result) {
        items[index] = py::none();
        merge.deliver(index, std::move(result));
    };
    if (pool) pool->run(work);
    else run_here(work);

    std::vector<size_t> item_order;  // the items in `compiled_sql` order
    for (const Relation& relation : plan.relations)
        if (relation.item != SIZE_MAX) item_order.push_back(relation.item);
    py::list errors = lookups.records();
    merge.finish(item_order, errors);
    return graph.result(errors, names.paths);
}

const char* const kWorkerModule = "zolvane.cli.lineage._worker";
const char* const kWorkerFunction = "_lineage_worker";

// The workers a `lineage` command started before it read the project, for the lineage it runs on this thread.
thread_local WorkerPool* started_early = nullptr;

// The lineage on the road it takes; `early`, workers started for it, are used or ended.
std::optional<py::object> lineage_on_its_road(py::dict g, Args& a, WorkerPool* early) {
    auto end_early = [&] {
        if (early) early->stop(false);
    };
    py::dict pg = parse_globals();
    // A `polyparse` put in place of the module's own is heard: its Parse result is what the lineage reads.
    if (!global(g, "polyparse").is(global(pg, "polyparse"))) {
        end_early();
        return std::nullopt;
    }
    long allowed = std::min(cores(), whole_number_setting(kWorkersSetting, cores(), 1));

    py::object proj = a[0];
    proj.attr("build_model_graph")(py::arg("include_sources") = true);
    py::object selection = global(pg, "filter_model_graph")(proj.attr("model_graph"), a[1], a[2], a[3]);
    long models = 0;
    for (py::handle id : py::tuple(selection)[2])
        if (is_model_id(id)) ++models;
    if (models < whole_number_setting(kThresholdSetting, kDefaultThreshold, 0)) {
        end_early();
        return std::nullopt;
    }
    if (allowed < 2) {
        end_early();
        return over_workers(g, pg, a, selection, nullptr, 0);
    }
    long patience = whole_number_setting(kTimeoutSetting, kDefaultTimeout, 1);
    auto workers = static_cast<size_t>(std::min(allowed, models));
    std::optional<WorkerPool> own;
    WorkerPool* pool = early;
    if (pool) pool->resize(workers);
    else pool = &own.emplace(workers, kWorkerModule, kWorkerFunction);
    return on_error([&] {
        py::object result = over_workers(g, pg, a, selection, pool, patience);
        // They ended while the result was made. Those the command started are waited for once it is written.
        if (own) own->stop(true);
        return result;
    }, [&] { pool->stop(false); });
}

// How many workers to start before the project is read: as many as the lineage will want when `node_ids` name
// enough models for the workers' road, else none, as when a setting is not a valid one (the lineage names it).
size_t early_workers(py::handle node_ids) {
    if (node_ids.is_none()) return 0;
    py::set models;
    for (py::handle id : node_ids)
        if (is_model_id(id)) models.add(id);
    try {
        long allowed = std::min(cores(), whole_number_setting(kWorkersSetting, cores(), 1));
        long count = static_cast<long>(py::len(models));
        if (allowed < 2 || count < whole_number_setting(kThresholdSetting, kDefaultThreshold, 0)) return 0;
        return static_cast<size_t>(std::min(allowed, count));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return 0;
    }
}

}  // namespace

std::optional<py::object> lineage_over_workers(py::dict g, Args& a) {
    WorkerPool* early = std::exchange(started_early, nullptr);
    return on_error([&] { return lineage_on_its_road(g, a, early); }, [&] {
        if (early) early->stop(false);
    });
}

py::object with_early_workers(py::handle node_ids, const std::function<py::object()>& body) {
    size_t workers = early_workers(node_ids);
    if (workers == 0) return body();
    WorkerPool pool(workers, kWorkerModule, kWorkerFunction);
    WorkerPool* outer = std::exchange(started_early, &pool);
    py::object result = on_error(body, [&] {
        started_early = outer;
        pool.stop(false);
    });
    started_early = outer;
    pool.stop(true);
    return result;
}

void serve_lineage_worker(py::object connection) { serve_items(std::move(connection), make_handler); }

}  // namespace zv::lineage
