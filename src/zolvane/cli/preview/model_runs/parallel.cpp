#include "zolvane/cli/preview/model_runs/parallel.hpp"

#include "support/builtins.hpp"
#include "support/pyfunc.hpp"
#include "support/unpacking.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/dbt/generated_macros/macro_folder.hpp"
#include "zolvane/cli/envelope.hpp"

#include <string>

namespace zv::preview {
namespace {

// One SQL text (or None) per node id. A list of another length would leave models out, or pair SQL with the
// wrong model, while the envelope reports success.
py::list sql_per_node(py::object node_ids, py::object compiled_sql_list) {
    size_t count = py::len(node_ids);
    if (!truthy(compiled_sql_list)) {
        py::list nones;
        for (size_t i = 0; i < count; ++i) nones.append(py::none());
        return nones;
    }
    py::list sql(compiled_sql_list);
    if (py::len(sql) != count)
        raise(PyExc_ValueError, "compiled_sql_list holds " + std::to_string(py::len(sql)) +
                                    " SQL texts for " + std::to_string(count) + " node ids: give one per node id");
    return sql;
}

}  // namespace

py::list map_per_model(py::object proj, py::object work, const std::function<py::object()>& per_model) {
    size_t count = py::len(work);
    if (count <= 1 || py::object(proj.attr("dialect")).equal(py::str("duckdb"))) {
        py::object func = per_model();
        py::list results;
        for (py::handle item : work)
            results.append(py::isinstance<py::tuple>(item) ? func(proj, *py::reinterpret_borrow<py::tuple>(item))
                                                           : func(proj, item));
        return results;
    }
    py::object worker_pool = import_from("mpire", "WorkerPool");
    py::object n_jobs = builtin("min")(count, proj.attr("max_threads"));
    py::object pool = worker_pool(py::arg("n_jobs") = n_jobs, py::arg("shared_objects") = proj,
                                  py::arg("start_method") = "spawn");
    // A pool that ends by an exception (a stop) drains its queues here, as the pool does where it cannot start
    // processes, rather than in a fresh interpreter per queue, each given 5 s to start: those took a stopped
    // command past its 10 s bound, and one still starting then found the queue's semaphores released.
    py::object comms = pool.attr("_worker_comms");
    comms.attr("drain_and_join_queue") = py::type::handle_of(comms).attr("_drain_and_join_queue");
    py::object worker_init =
        import_from("zolvane.cli.preview._workers", "ParentWatch")(py::module_::import("os").attr("getpid")());
    // The pool's guard around each worker's start gives way to ours while this pool runs (see WorkerStart).
    py::object pool_module = py::module_::import("mpire.pool");
    py::object guard = pool_module.attr("DisableKeyboardInterruptSignal");
    pool_module.attr("DisableKeyboardInterruptSignal") = import_from("zolvane.cli.preview._workers", "WorkerStart");
    // The macro folder is made here for all workers, so none of them removes it while another writes to it.
    return py::list(try_finally(
        [&] {
            return dbt::with_macro_folder(proj.attr("macro_path"), [&] {
                return with_block(pool, [&](py::object opened) {
                    return opened.attr("map")(per_model(), work, py::arg("worker_init") = worker_init);
                });
            });
        },
        [&] { pool_module.attr("DisableKeyboardInterruptSignal") = guard; }));
}

py::object run_per_model(py::object proj, py::object node_ids, py::object compiled_sql_list, py::tuple extra,
                         py::handle recompile, py::handle defer, const std::function<py::object()>& per_model) {
    py::list sql = sql_per_node(node_ids, compiled_sql_list);
    if (truthy(recompile) || truthy(defer)) {
        std::vector<py::object> ran = unpack(
            proj.attr("dbt_compile")(node_ids, py::arg("update_manifest") = true, py::arg("defer") = defer), 3);
        if (!truthy(ran[2])) return cli::envelope(py::bool_(false), ran[0], ran[1]);
    }

    py::list work;
    size_t i = 0;
    for (py::handle node_id : node_ids) work.append(py::make_tuple(node_id, sql[i++]) + extra);

    return records_envelope(map_per_model(proj, work, per_model));
}

py::dict records_envelope(py::handle records) {
    py::list dicts;
    for (py::handle record : records) dicts.append(record.attr("to_dict")());
    return cli::envelope(py::bool_(true), dicts, py::str(""));
}

}  // namespace zv::preview
