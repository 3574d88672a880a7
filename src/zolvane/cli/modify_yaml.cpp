// zolvane.cli.modify_yaml: applies new descriptions of one model and of its columns to a dbt schema YAML file,
// keeping the file's comments and its order of keys and items.
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/whole_files/file_lock.hpp"
#include "zolvane/cli/whole_files/file_rewrite.hpp"

namespace zv {
namespace {

// The first entry of `entries` whose `name` equals `name` (entries without one never match), or null.
py::object first_named(py::handle entries, py::handle name) {
    for (py::handle entry : entries)
        if (entry.attr("get")("name").equal(name)) return py::reinterpret_borrow<py::object>(entry);
    return {};
}

// The first entry of `entries` for each `name`, so that many columns are looked up in one pass. A name that
// cannot be a key (a YAML list or mapping) equals no column name of a change set, which are texts.
py::dict first_of_each_name(py::handle entries) {
    py::dict first;
    for (py::handle entry : entries) {
        py::object name = entry.attr("get")("name");
        if (PyObject_Hash(name.ptr()) == -1) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            continue;
        }
        if (!first.contains(name)) first[name] = entry;
    }
    return first;
}

// dbt reads a model's name and the descriptions only as text: any other JSON value written into the file would fail
// the project's next parse. A null description is the empty one, which dbt takes for no description.
py::object text_value(py::handle value, py::handle what, bool null_is_empty) {
    if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (null_is_empty && value.is_none()) return py::str("");
    py::object shown = py::module_::import("json").attr("dumps")(value, py::arg("ensure_ascii") = false);
    raise(PyExc_ValueError, py::str("{} must be text, not {}").format(what, shown));
}

// dbt reads schema files as YAML 1.1, where a plain yes, off or 12:30:45 is a boolean or a number, while the editor
// reads and writes YAML 1.2, where they are texts. A text the edit writes is quoted when dbt's reader would take
// its plain form for anything but that text; the file's own scalars keep the quotes they had.
class DbtText {
  public:
    DbtText()
        : resolver_(py::module_::import("yaml.resolver").attr("Resolver")()),
          scalar_(import_from("yaml.nodes", "ScalarNode")),
          quoted_(import_from("ruamel.yaml.scalarstring", "SingleQuotedScalarString")) {}

    py::object operator()(py::handle text) const {
        py::object tag = resolver_.attr("resolve")(scalar_, text, py::make_tuple(true, false));
        if (tag.equal(py::str("tag:yaml.org,2002:str"))) return py::reinterpret_borrow<py::object>(text);
        return quoted_(text);
    }

  private:
    py::object resolver_, scalar_, quoted_;
};

// The document of the file `path`, read through its lock's descriptor `locked` as `open` would read its text.
py::object load_document(py::handle yaml, py::handle path, py::handle locked) {
    py::object io = py::module_::import("io");
    py::object content = io.attr("BytesIO")(cli::read_all(locked));
    content.attr("name") = path;  // what the YAML reader's messages name
    return yaml.attr("load")(io.attr("TextIOWrapper")(content, py::arg("encoding") = "utf-8"));
}

// The document's text, made whole before the file is touched: a dump that fails leaves the file as it was.
py::object dumped(py::handle yaml, py::handle document) {
    py::object text = py::module_::import("io").attr("StringIO")();
    yaml.attr("dump")(document, text);
    return text.attr("getvalue")().attr("encode")("utf-8");
}

// Applies the change set to the document of the file at `path` (locked, its lock's descriptor `locked`) and
// writes the result over the file.
void edit_document(py::handle yaml, py::handle path, py::handle locked, py::handle change_set) {
    py::object document = load_document(yaml, path, locked);
    DbtText as_text;

    py::object model_name = text_value(change_set["modelName"], py::str("The change set's \"modelName\""), false);
    py::object models = document["models"];
    py::list names;
    for (py::handle model : models) names.append(model["name"]);
    if (!names.contains(model_name)) {
        py::dict model;
        model["name"] = as_text(model_name);
        models.attr("append")(model);
    }
    py::object model = first_named(models, model_name);
    if (change_set.contains("description"))
        model["description"] = as_text(text_value(
            change_set["description"], py::str("The description of model {}").format(py::repr(model_name)), true));

    py::object columns;  // the model's column entries, and the first of each name, once a change needs them
    py::dict by_name;
    for (py::handle item : change_set["changes"].attr("items")()) {
        py::tuple change = py::reinterpret_borrow<py::tuple>(item);
        py::object description = as_text(
            text_value(change[1], py::str("The description of column {}").format(py::repr(change[0])), true));
        if (!columns) {
            if (!model.contains("columns")) model["columns"] = py::list();
            columns = model["columns"];
            by_name = first_of_each_name(columns);
        }
        if (by_name.contains(change[0])) {
            by_name[change[0]]["description"] = description;
        } else {
            py::dict entry;
            entry["name"] = as_text(change[0]);
            entry["description"] = description;
            columns.attr("append")(entry);
            by_name[change[0]] = columns[py::int_(-1)];
        }
    }

    yaml.attr("indent")(py::arg("mapping") = 2, py::arg("sequence") = 4, py::arg("offset") = 2);
    cli::rewrite_file(path, dumped(yaml, document), locked);
}

void body(py::dict g) {
    g["base64"] = py::module_::import("base64");
    g["json"] = py::module_::import("json");
    g["YAML"] = import_from("ruamel.yaml", "YAML");

    py::object str_t = builtin("str");
    py::object opt_str = py::module_::import("typing").attr("Optional")[str_t];

    // Every edit is made in memory first: a change set that cannot be read, or a file that does not have the
    // expected shape, leaves the file as it was. From reading the file to replacing it, other editors of the
    // file wait, so that each edit starts from the one before and none is lost.
    def(g, "modify_yaml", {arg_ann("yaml_file_path", str_t), arg_ann("modifications_data", opt_str)},
        [g](Args& a) -> py::object {
            py::object path = a[0], data = a[1];
            if (!truthy(data)) return py::none();
            py::object text = global(g, "base64").attr("b64decode")(data).attr("decode")("utf-8");
            py::object yaml = global(g, "YAML")();
            yaml.attr("preserve_quotes") = true;  // a text the file quotes may be one that dbt needs quoted
            py::object change_set = global(g, "json").attr("loads")(text);
            return cli::with_file_lock(path, [&](py::handle locked) {
                edit_document(yaml, path, locked, change_set);
                return py::none();
            });
        });
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.modify_yaml", zv::body);
