// Worker processes for work on many items: fresh interpreters started through `subprocess` (safe in a process
// with threads, where a fork could inherit a lock another thread holds), each handed one context and then shares
// of the items, one share at a time. Results come back in item order whatever the order they are done in.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>

namespace zv::lineage {
namespace py = pybind11;

// What handles one item, made from the context.
using ItemHandler = std::function<py::object(py::handle item)>;
using MakeHandler = std::function<ItemHandler(py::handle context)>;

struct PoolWork {
    py::object context;   // picklable; pickled once, received by every worker
    py::list items;       // picklable; handed out in this order
    size_t workers = 0;   // processes to start
    // The Python function a worker process runs, given its connection to this process; it calls serve_items.
    const char* entry_module = nullptr;
    const char* entry_function = nullptr;
    MakeHandler make_handler;  // used here for the items when no worker process can be started
    // The result of an item whose worker process ended while handling it; `how` tells how the process ended.
    std::function<py::object(size_t index, py::str how)> lost;
    // Receives each item's result in item order, as soon as it and every item before it are in.
    std::function<void(size_t index, py::object result)> deliver;
};

// Runs the work to its end. A worker that ends early costs only the item it was handling (its `lost` result);
// the rest of its share goes to a replacement. On any exception (KeyboardInterrupt included) every worker is
// stopped before it passes on.
void run_over_workers(const PoolWork& work);

// A worker process's side: receives the context, makes the handler and answers items until the parent closes
// the connection.
void serve_items(py::object connection, const MakeHandler& make_handler);

}  // namespace zv::lineage
