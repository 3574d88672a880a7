#include "zolvane/cli/lineage/sql/search_path.hpp"

#include <Python.h>

#include <algorithm>
#include <optional>

#include "support/builtins.hpp"
#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/preparation/function_places.hpp"

namespace zv::lineage {

namespace {

std::string folded(py::handle text) { return utf8_bytes(str_lower(text)); }

bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()); }

bool holds(py::handle text, const char* part) {
    int found = PySequence_Contains(text.ptr(), py::str(part).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// A value the profile computes with a Jinja template (`{{ env_var('X') }}`): what it is cannot be told here.
bool templated(py::handle value) { return is_text(value) && (holds(value, "{{") || holds(value, "{%")); }

// `mapping.get(key)`, None for anything but a mapping.
py::object get(py::handle mapping, py::handle key) {
    return PyDict_Check(mapping.ptr()) ? mapping.attr("get")(key) : py::object(py::none());
}
py::object get(py::handle mapping, const char* key) { return get(mapping, py::str(key)); }

// The database dbt builds a model, seed or snapshot in that configures none: that of every such node; empty when
// there is none, or they disagree (a macro of the project names databases its own way).
std::string unconfigured_database(const std::vector<std::pair<py::object, py::object>>& records) {
    static const std::unordered_set<std::string> built = {"model", "seed", "snapshot"};
    std::string found;
    for (auto& [node_id, node] : records) {
        py::object type = get(node, "resource_type"), database = get(node, "database"), config = get(node, "config");
        if (!is_text(type) || !built.count(utf8_bytes(type)) || !is_text(database) ||
            !get(config, "database").is_none() || !get(config, "target_database").is_none())
            continue;
        std::string name = folded(database);
        if (!found.empty() && found != name) return {};
        found = name;
    }
    return found;
}

// The outputs of the project's profile, the DuckDB ones; None when the profile cannot be read.
py::object duckdb_outputs(py::handle proj) {
    try {
        py::object path = py::module_::import("os.path").attr("join")(proj.attr("dbt_profiles_dir"), "profiles.yml");
        py::object text = with_block(open_utf8(path, "r"), [](py::object f) { return f.attr("read")(); });
        py::object profiles = import_from("ruamel.yaml", "YAML")(py::arg("typ") = "safe").attr("load")(text);
        py::object outputs = get(get(profiles, proj.attr("dbt_project_yml")["profile"]), "outputs");
        if (!PyDict_Check(outputs.ptr())) return py::none();
        py::list duckdb;
        for (auto [name, output] : py::reinterpret_borrow<py::dict>(outputs))
            if (get(output, "type").equal(py::str("duckdb"))) duckdb.append(output);
        return std::move(duckdb);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// The database dbt-duckdb connects an output to: its `database`, else the name of its file, `memory` without one;
// empty when a template gives it.
std::string output_database(py::handle output) {
    py::object database = get(output, "database"), path = get(output, "path");
    if (!database.is_none()) return is_text(database) && !templated(database) ? folded(database) : std::string();
    if (path.is_none() || path.equal(py::str(":memory:"))) return "memory";
    if (!is_text(path) || templated(path)) return {};
    py::object os_path = py::module_::import("os.path");
    py::object file = import_from("urllib.parse", "urlparse")(path).attr("path");
    return folded(os_path.attr("splitext")(os_path.attr("basename")(file))[py::int_(0)]);
}

// The search path an output's settings set (`schema` sets it too; the later of the two counts), or None.
py::object output_search_path(py::handle output) {
    py::object settings = get(output, "settings"), value = py::none();
    if (!PyDict_Check(settings.ptr())) return value;
    for (auto [key, setting] : py::reinterpret_borrow<py::dict>(settings)) {
        std::string name = is_text(key) ? folded(key) : std::string();
        if (name == "search_path" || name == "schema") value = py::str(setting);
    }
    return value;
}

// The search path of the `polyparse` running on this thread, which holds it; null outside one.
thread_local PyObject* in_use = nullptr;

// The parts of `text` between the separators `sep` that stand outside double quotes, blanks around them dropped.
std::vector<std::string> split_outside_quotes(const std::string& text, char sep) {
    std::vector<std::string> parts(1);
    bool quoted = false;
    for (char c : text) {
        if (c == '"') quoted = !quoted;
        if (c == sep && !quoted) parts.emplace_back();
        else parts.back() += c;
    }
    for (auto& part : parts) {
        size_t first = part.find_first_not_of(" \t\n"), last = part.find_last_not_of(" \t\n");
        part = first == std::string::npos ? std::string() : part.substr(first, last - first + 1);
    }
    return parts;
}

// A name of the setting without its quotes (a doubled quote inside stands for one).
std::string unquoted(std::string name) {
    if (name.size() < 2 || name.front() != '"' || name.back() != '"') return name;
    std::string inner;
    for (size_t i = 1; i + 1 < name.size(); ++i) {
        inner += name[i];
        if (name[i] == '"' && name[i + 1] == '"') ++i;
    }
    return inner;
}

// The databases the project's relations are in, folded.
std::unordered_set<std::string> record_databases(const std::vector<std::pair<py::object, py::object>>& records) {
    std::unordered_set<std::string> databases;
    for (auto& [node_id, node] : records) {
        py::object database = get(node, "database");
        if (is_text(database)) databases.insert(folded(database));
    }
    return databases;
}

// The search path of the connection dbt built the project with (see read_search_path), or None.
py::object connection_search_path(py::handle proj, const std::vector<std::pair<py::object, py::object>>& records) {
    py::object outputs = duckdb_outputs(proj);
    if (outputs.is_none()) return py::none();
    std::string database = unconfigured_database(records);
    if (database.empty()) {  // the one database every output connects to
        for (py::handle output : outputs) {
            std::string connected = output_database(output);
            if (connected.empty() || (!database.empty() && connected != database)) return py::none();
            database = connected;
        }
        if (database.empty()) return py::none();
    }
    // The outputs that may have built the project: those of its database, and those a template connects. Those
    // whose settings differ yet look for every name in the same places (none, and DuckDB's default `main`) agree.
    std::unordered_set<std::string> databases = record_databases(records);
    py::object told;
    std::optional<SearchPath> read;
    for (py::handle output : outputs) {
        std::string connected = output_database(output);
        if (!connected.empty() && connected != database) continue;
        py::object path = output_search_path(output);
        if (templated(path)) return py::none();
        py::object candidate = py::make_tuple(str_from_utf8(database), path);
        SearchPath candidate_read(candidate, databases);
        if (read && !(*read == candidate_read)) return py::none();
        if (!read) {
            told = candidate;
            read.emplace(std::move(candidate_read));
        }
    }
    return read ? told : py::object(py::none());
}

// The relation names of the models materialized as views.
py::tuple views(const std::vector<std::pair<py::object, py::object>>& records, py::handle node_lookup) {
    py::list names;
    for (auto& [node_id, node] : records)
        if (get(node, "resource_type").equal(py::str("model")) &&
            get(get(node, "config"), "materialized").equal(py::str("view")))
            names.append(node_lookup[node_id]);
    return py::tuple(names);
}

// `entry` at the end of `places` unless it is there already: a place looked in once finds nothing the second time.
void add_once(std::vector<SearchEntry>& places, const SearchEntry& entry) {
    if (std::find(places.begin(), places.end(), entry) == places.end()) places.push_back(entry);
}

}  // namespace

py::object read_search_path(py::handle proj, const std::vector<std::pair<py::object, py::object>>& records,
                            py::handle node_lookup) {
    return py::make_tuple(connection_search_path(proj, records), views(records, node_lookup),
                          read_hook_functions(proj));
}

SearchPathInUse::SearchPathInUse(py::handle search_path) : before_(in_use) { in_use = search_path.ptr(); }

SearchPathInUse::~SearchPathInUse() { in_use = before_; }

py::object SearchPathInUse::current() {
    return in_use ? py::reinterpret_borrow<py::object>(in_use) : py::object(py::none());
}

Places view_places(const std::vector<std::string>& parts, const SearchEntry& view) {
    if (parts.size() != 2) return {{view}, {}};
    Places places{{{view.first, parts[0]}}, {}};
    if (parts[0] == view.first) places.as_database.push_back(view);
    return places;
}

SearchPath::SearchPath(py::handle told, const std::unordered_set<std::string>& databases) {
    py::tuple read = py::reinterpret_borrow<py::tuple>(told);
    std::string file_database = folded(read[0]);
    std::vector<SearchEntry> written;  // (database, schema); the database empty where the setting names none
    if (!read[1].is_none()) {
        for (const std::string& entry : split_outside_quotes(utf8_bytes(str_lower(read[1])), ',')) {
            std::vector<std::string> names = split_outside_quotes(entry, '.');
            for (auto& name : names) name = unquoted(name);
            if (names.size() == 2) written.emplace_back(names[0], names[1]);
            // A name alone is a database, at its schema main, where there is one of that name.
            else if (names.size() == 1 && !names[0].empty() && (databases.count(names[0]) || names[0] == file_database))
                written.emplace_back(names[0], "main");
            else if (names.size() == 1 && !names[0].empty()) written.emplace_back("", names[0]);
        }
    }
    default_database = written.empty() || written.front().first.empty() ? file_database : written.front().first;
    // DuckDB keeps a schema given alone without its database, unless another entry names one: then each is taken
    // as the profile's database's.
    bool any_named = std::any_of(written.begin(), written.end(), [](auto& entry) { return !entry.first.empty(); });
    for (auto& [database, schema] : written) {
        SearchEntry entry{database.empty() ? file_database : database, schema};
        add_once(entries, entry);
        if (any_named) add_once(named, entry);
    }
    add_once(entries, {default_database, "main"});
}

Places SearchPath::places(const std::vector<std::string>& parts, const SearchEntry* view) const {
    Places found = view ? view_places(parts, *view) : Places{};
    if (parts.size() != 2) {
        for (auto& entry : entries) add_once(found.as_schema, entry);
        return found;
    }
    const std::string& first = parts[0];
    for (auto& [database, schema] : entries)
        if (schema == first) add_once(found.as_schema, {database, first});
    if (found.as_schema.empty()) found.as_schema.emplace_back(default_database, first);
    if (view && first == view->first) {  // a view reads a name qualified with its own database as the name alone
        for (auto& entry : entries) add_once(found.as_database, entry);
        return found;
    }
    // A database is looked in at the schemas the search path names with it (a view's names the default database
    // with each schema the setting gives alone), else at its schema main.
    size_t before = found.as_database.size();
    for (auto& [database, schema] : view ? entries : named)
        if (database == first) add_once(found.as_database, {first, schema});
    if (found.as_database.size() == before) add_once(found.as_database, {first, "main"});
    return found;
}

}  // namespace zv::lineage
