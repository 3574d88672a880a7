// What the command definitions of `zolvane.cli.main` share. Each file of this folder defines one group of
// commands into the module's globals; the module body in cli/main.cpp calls them in the module's order and
// registers the commands with the application.
//
// typer reads every command from the signature of its function (names, `Annotated` types, defaults), so the
// functions are declared exactly as a Python module would declare them.
#pragma once

#include "support/builtins.hpp"
#include "support/pyfunc.hpp"
#include "zolvane/cli/envelope.hpp"
#include "zolvane/cli/stops/stops.hpp"

#include <vector>

namespace zv::cli {

// Declarations of the command parameters, as typer reads them.
struct Declarations {
    py::dict g;
    py::object str_t = builtin("str"), int_t = builtin("int"), bool_t = builtin("bool");

    py::object typer() const { return g["typer"]; }
    py::object annotated(py::handle type, py::handle marker) const {
        return g["Annotated"][py::make_tuple(type, marker)];
    }
    py::object list_of_str() const { return g["List"][str_t]; }
    py::object optional_str() const { return g["Optional"][str_t]; }
    Param option(const char* name, py::handle type) const {
        return arg_ann(name, annotated(type, typer().attr("Option")()));
    }
    Param option(const char* name, py::handle type, py::object default_value) const {
        return arg_ann(name, annotated(type, typer().attr("Option")()), std::move(default_value));
    }
    Param node_id(const char* help) const {
        return arg_ann("node_id", annotated(list_of_str(), typer().attr("Argument")(py::arg("help") = help)));
    }
    Param ctx() const { return arg_ann("ctx", typer().attr("Context")); }
    // The project options, in the order every command that opens a project declares them.
    std::vector<Param> project() const {
        return {option("project_dir", str_t), option("target_dir", str_t), option("dialect", g["DBTDialect"]),
                option("version", g["DBTVersion"])};
    }
};

inline std::vector<Param> concat(std::vector<Param> head, const std::vector<Param>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The project options of a command, starting at argument `first`, as the project's keywords.
inline py::dict project_kwargs(const Args& a, size_t first) {
    py::dict kw;
    kw["dbt_root_path"] = a[first];
    kw["target_path"] = a[first + 1];
    kw["dialect"] = a[first + 2];
    kw["version"] = a[first + 3];
    return kw;
}

// One JSON line on the Python standard output; a command that was stopped prints none.
inline void print_json(py::dict g, py::handle obj) {
    stops::raise_if_stopped();
    builtin("print")(global(g, "json").attr("dumps")(obj));
}
// The same line written in pieces, for output of hundreds of megabytes (json_in_pieces.cpp). A value that
// json.dumps refuses fails the call before anything is written; `started` turns true once a piece is out, after
// which a failing stream has left part of the line.
void print_json_in_pieces(py::dict g, py::handle obj, bool& started);

// The command groups, in the module's order.
void define_lineage(py::dict g, const Declarations& d);         // lineage.cpp
void define_validate(py::dict g, const Declarations& d);        // preview.cpp
void define_describe(py::dict g, const Declarations& d);        // preview.cpp
void define_preview(py::dict g, const Declarations& d);         // preview.cpp
void define_dbt_operations(py::dict g, const Declarations& d);  // dbt_operations.cpp: parse, compile,
                                                                // docs_generate, get
void define_write_yaml(py::dict g, const Declarations& d);      // tools.cpp
void define_dbt(py::dict g, const Declarations& d);             // dbt_operations.cpp
void define_install_dbt(py::dict g, const Declarations& d);     // tools.cpp
void define_ci(py::dict g, const Declarations& d);              // ci_runners.cpp
void define_refresh(py::dict g, const Declarations& d);         // ci_runners.cpp
void define_slim_ci(py::dict g, const Declarations& d);         // slim_ci.cpp

}  // namespace zv::cli
