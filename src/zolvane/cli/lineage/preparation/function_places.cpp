#include "zolvane/cli/lineage/preparation/function_places.hpp"

#include <Python.h>

#include <cctype>
#include <unordered_map>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/pivots/pivot_statement_parse.hpp"
#include "zolvane/cli/lineage/preparation/token_edits.hpp"
#include "zolvane/cli/project/artifact_shape.hpp"

namespace zv::lineage {

namespace {

std::string folded(py::handle text) { return utf8_bytes(str_lower(text)); }

bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()); }

// `mapping.get(key)`, None for anything but a mapping (read for every node of the manifest).
py::object get(py::handle mapping, const char* key) {
    PyObject* value = PyDict_Check(mapping.ptr()) ? PyDict_GetItemString(mapping.ptr(), key) : nullptr;
    return value ? py::reinterpret_borrow<py::object>(value) : py::object(py::none());
}

// Function name -> the schemas of DuckDB's database `system` that hold a built-in function of that name.
using BuiltIns = std::unordered_map<std::string, std::vector<std::string>>;

// Asked of DuckDB once per process, when first needed, and kept to its end. The list is made before it is kept,
// so a thread that asks meanwhile makes its own.
const BuiltIns& built_ins() {
    static const BuiltIns* listed = nullptr;
    if (!listed) {
        py::object connection = py::module_::import("duckdb").attr("connect")(":memory:");
        py::list rows = connection
                            .attr("execute")("select distinct lower(function_name), lower(schema_name) "
                                             "from duckdb_functions() where internal")
                            .attr("fetchall")();
        connection.attr("close")();
        auto made = std::make_unique<BuiltIns>();
        for (py::handle row : rows) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(row);
            (*made)[utf8_bytes(pair[0])].push_back(utf8_bytes(pair[1]));
        }
        if (!listed) listed = made.release();
    }
    return *listed;
}

bool built_in(const std::string& schema, const std::string& function) {
    const BuiltIns& listed = built_ins();
    auto found = listed.find(function);
    if (found == listed.end()) return false;
    for (auto& holder : found->second)
        if (holder == schema) return true;
    return false;
}

// The SQL texts of a manifest node's hooks: an operation's (on-run-start, on-run-end), compiled where it was, and
// those of its pre- and post-hooks.
void add_hook_texts(py::handle node, std::vector<py::object>& texts) {
    if (get(node, "resource_type").equal(py::str("operation"))) {
        py::object code = get(node, "compiled_code");
        if (!is_text(code) || py::len(code) == 0) code = get(node, "raw_code");
        if (is_text(code)) texts.push_back(code);
    }
    py::object config = get(node, "config");
    for (const char* key : {"pre-hook", "post-hook"}) {
        py::object hooks = get(config, key);
        if (!PyList_Check(hooks.ptr())) continue;
        for (py::handle hook : hooks) {
            py::object sql = is_text(hook) ? py::reinterpret_borrow<py::object>(hook) : get(hook, "sql");
            if (is_text(sql)) texts.push_back(sql);
        }
    }
}

// Whether a token can be a name: a quoted one, or a word (a keyword too, `left`).
bool name_token(py::handle token) {
    if (is_token(token, "IDENTIFIER")) return true;
    std::string text = utf8_bytes(token.attr("text"));
    if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    for (unsigned char c : text)
        if (c != '_' && c < 0x80 && !std::isalnum(c)) return false;
    return true;
}

// What one hook's statements make: CREATE [OR REPLACE] [TEMP] MACRO|FUNCTION [IF NOT EXISTS] [[db.]schema.]f(...)
// and CREATE SCHEMA [IF NOT EXISTS] [db.]schema, read from the tokens of `text`.
class HookStatements {
public:
    HookStatements(py::set& functions, py::set& schemas) : functions_(functions), schemas_(schemas) {}

    void read(py::handle text) {
        try {
            tokens_ = dialect_of(py::str("duckdb")).attr("tokenize")(text);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return;  // no SQL DuckDB reads (a template's text)
        }
        n_ = tokens_.size();
        for (size_t i = 0; i < n_; ++i)
            if (is_token(tokens_[i], "CREATE")) read_create(i + 1);
    }

private:
    bool at(size_t i, const char* type) const { return i < n_ && is_token(tokens_[i], type); }

    void read_create(size_t i) {
        if (at(i, "OR") && at(i + 1, "REPLACE")) i += 2;
        if (at(i, "TEMPORARY")) ++i;
        bool function = at(i, "FUNCTION"), schema = at(i, "SCHEMA");  // MACRO is read as FUNCTION
        if (!function && !schema) return;
        ++i;
        if (i < n_ && folded(tokens_[i].attr("text")) == "if" && at(i + 1, "NOT") && at(i + 2, "EXISTS")) i += 3;
        std::vector<py::object> names;
        for (; i < n_ && name_token(tokens_[i]); i += 2) {
            names.push_back(str_lower(tokens_[i].attr("text")));
            if (!at(i + 1, "DOT")) {
                ++i;
                break;
            }
        }
        // A name that a template completes is not known.
        if (function && !names.empty() && names.size() <= 3 && at(i, "L_PAREN")) {
            py::object holder = names.size() == 1 ? py::str("main") : names[names.size() - 2];
            functions_.add(py::make_tuple(holder, names.back()));
            schemas_.add(holder);
        } else if (schema && !names.empty() && names.size() <= 2 && (i == n_ || at(i, "SEMICOLON"))) {
            schemas_.add(names.back());
        }
    }

    py::set& functions_;
    py::set& schemas_;
    py::list tokens_;
    size_t n_ = 0;
};

}  // namespace

py::object read_hook_functions(py::handle proj) {
    py::object nodes = cli::artifact_section(py::getattr(proj, "manifest_path", py::none()), proj.attr("manifest"),
                                             "nodes");
    std::vector<py::object> texts;
    for (auto [node_id, node] : py::reinterpret_borrow<py::dict>(nodes)) add_hook_texts(node, texts);
    py::set functions, schemas;
    HookStatements statements(functions, schemas);
    for (auto& text : texts)
        if (str_contains(str_lower(text), py::str("create"))) statements.read(text);
    return py::make_tuple(py::frozenset(functions), py::frozenset(schemas));
}

void FunctionPlaces::take_places() {
    relations_ = relation_places(find_replace_, told_);
    if (!PyTuple_Check(told_.ptr()) || py::len(told_) < 3) return;
    py::tuple hooks = py::reinterpret_borrow<py::tuple>(py::reinterpret_borrow<py::tuple>(told_)[2]);
    for (py::handle made : hooks[0]) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(made);
        hook_functions_.insert(utf8_bytes(pair[0]) + '\0' + utf8_bytes(pair[1]));
        hook_function_names_.insert(utf8_bytes(pair[1]));
    }
    for (py::handle schema : hooks[1]) hook_schemas_.insert(utf8_bytes(schema));
}

bool FunctionPlaces::made_in(const std::string& schema, const std::string& function) const {
    return hook_functions_.count(schema + '\0' + function) > 0;
}

bool FunctionPlaces::known(const std::string& function) const {
    return hook_function_names_.count(function) || built_ins().count(function);
}

Holding FunctionPlaces::holds(const std::vector<std::string>& names, const std::string& function) {
    if (!relations_) take_places();
    const std::string& first = names[0];
    bool database = first == "system" || first == "temp" || relations_->databases.count(first);
    std::string schema = names.back();
    if (names.size() == 1) {
        if (database) return Holding::HOLDS;  // DuckDB reads `db.f` as the database db, whatever it holds
        if (made_in(schema, function)) return Holding::HOLDS;
        if ((schema == "main" || schema == "pg_catalog") && built_in(schema, function)) return Holding::HOLDS;
    } else {
        if (!database) return Holding::NONE;  // `t.x.f()`: the column t.x
        if (first == "system") return built_in(schema, function) ? Holding::HOLDS : Holding::NONE;
        if (made_in(schema, function)) return Holding::HOLDS;
    }
    bool project_schema = schema == "main" || relations_->schemas.count(schema) || hook_schemas_.count(schema);
    return project_schema && !known(function) ? Holding::MAY_HOLD : Holding::NONE;
}

}  // namespace zv::lineage
