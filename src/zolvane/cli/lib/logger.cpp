// zolvane.cli.lib.logger: the logging facade; every message goes to standard output and to the log-shipping
// service, tagged with the organisation of the facade that sent it.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/with_block.hpp"

namespace zv {
namespace {

// The setting's value, or null when it is unset or empty.
py::object setting(py::dict g, const char* name) {
    py::object value = global(g, "os").attr("environ").attr("get")(name);
    return truthy(value) ? value : py::object();
}

// Ships under the source token when one is configured; without one nothing leaves the process, but the handler
// slot stays so the logger keeps its two-handler shape.
py::object shipping_handler(py::dict g) {
    py::object token = setting(g, "ZOLVANE_LOG_SOURCE_TOKEN");
    if (!token) return global(g, "logging").attr("NullHandler")();
    py::dict options;
    options["source_token"] = token;
    if (py::object host = setting(g, "ZOLVANE_LOG_HOST")) options["host"] = host;
    return global(g, "LogtailHandler")(**options);
}

// Emits through `self.logger.<level>` inside the shipping context of the facade's organisation.
py::object emit(py::dict g, py::handle self, const char* level, py::handle message) {
    py::dict org;
    org["id"] = self.attr("org");
    py::object scope = global(g, "context")(py::arg("org") = org);
    scope.attr("__enter__")();
    // The library's scope keeps its entry when left with an error; leaving it as after a normal exit drops the
    // entry, so later records never carry this organisation.
    return try_finally([&] { self.attr("logger").attr(level)(message); return py::none(); },
                       [&] { scope.attr("__exit__")(py::none(), py::none(), py::none()); });
}

void body(py::dict g) {
    g["os"] = py::module_::import("os");
    g["sys"] = py::module_::import("sys");
    g["logging"] = py::module_::import("logging");
    g["LogtailHandler"] = import_from("logtail", "LogtailHandler");
    g["context"] = import_from("logtail", "context");

    py::object str_t = py::module_::import("builtins").attr("str");

    ClassBuilder cls(g, "Logger");
    cls.method("__init__", {arg("self"), arg_ann("org", str_t)}, [g](Args& a) -> py::object {
        py::handle self = a[0];
        self.attr("org") = a[1];
        py::object logging = global(g, "logging");
        self.attr("logger") = logging.attr("getLogger")(g["__name__"]);
        py::object logger = self.attr("logger");
        logger.attr("setLevel")(logging.attr("INFO"));
        for (py::handle handler : py::list(logger.attr("handlers"))) logger.attr("removeHandler")(handler);
        logger.attr("addHandler")(shipping_handler(g));
        // Bound to the standard output of this moment.
        logger.attr("addHandler")(logging.attr("StreamHandler")(global(g, "sys").attr("stdout")));
        return py::none();
    });
    for (const char* level : {"info", "error", "exception"}) {
        cls.method(level, {arg("self"), arg_ann("message", str_t)},
                   [g, level](Args& a) -> py::object { return emit(g, a[0], level, a[1]); });
    }
    cls.finish();
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.lib.logger", zv::body);
