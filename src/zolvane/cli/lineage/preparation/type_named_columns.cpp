#include "zolvane/cli/lineage/preparation/type_named_columns.hpp"

#include <Python.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/pivots/pivot_statement_parse.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// What the dialect's parser reads as the name of a type: its TYPE_TOKENS, and the words of those, folded.
struct TypeNames {
    py::object type_tokens;
    std::unordered_set<std::string> words;
};

const TypeNames& type_names(py::handle dialect) {
    // Never destroyed: its Python references must not be released after the interpreter has finalised.
    static auto* known = new std::unordered_map<std::string, TypeNames>();
    std::string key = utf8_bytes(py::str(dialect));
    auto found = known->find(key);
    if (found != known->end()) return found->second;
    py::object read_as = dialect_of(dialect);
    TypeNames made{read_as.attr("parser_class").attr("TYPE_TOKENS"), {}};
    for (auto [word, token_type] : py::dict(read_as.attr("tokenizer_class").attr("KEYWORDS")))
        if (made.type_tokens.contains(token_type)) made.words.insert(utf8_bytes(str_lower(word)));
    return known->emplace(key, std::move(made)).first->second;
}

bool word_char(unsigned char c) { return c == '_' || c >= 0x80 || std::isalnum(c); }

// Whether the text writes one of `words` right before a subscript (`time['a']`, `JSON [1]`), as a name of its own:
// only then may its tree hold such a type. With `written_any_way`, also quoted or after a dot (`"list"[1]`,
// `p.array[1]`); otherwise not as a part of a longer name, nor of a qualified or quoted one.
bool name_before_subscript(const std::string& text, const std::unordered_set<std::string>& words,
                           bool written_any_way) {
    for (size_t bracket = text.find('['); bracket != std::string::npos; bracket = text.find('[', bracket + 1)) {
        size_t end = bracket;
        while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
        if (written_any_way && end > 0 && text[end - 1] == '"') --end;
        size_t start = end;
        while (start > 0 && word_char(text[start - 1])) --start;
        bool part = start > 0 && (text[start - 1] == '.' || text[start - 1] == '"' || text[start - 1] == '`');
        if (start == end || (part && !written_any_way)) continue;
        std::string word = text.substr(start, end - start);
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (words.count(word)) return true;
    }
    return false;
}

// The names before a subscript that DuckDB reads as a column where sqlglot's parser builds a list.
const std::unordered_set<std::string> kListNames = {"list", "array"};

// Whether the type `node` stands where an expression is read: not as a cast's target, a column's type or a part of
// another type.
bool read_as_value(const py::object& node) {
    py::object key = node.attr("arg_key");
    if (key.equal(py::str("to")) || key.equal(py::str("kind"))) return false;
    return !(is_a(node.attr("parent"), T.data_type) && key.equal(py::str("expressions")));
}

// Where the first subscript of a fixed-size array type `node` (`time['a']` or `time['a']['b']`) begins in the text:
// the earliest position sqlglot kept of what the subscript holds; -1 when it kept none, or the type is not one
// name with subscripts.
Py_ssize_t subscript_start(py::object node) {
    for (;;) {
        py::list inner = list_arg(node, "expressions");
        if (inner.size() != 1 || !is_a(inner[0], T.data_type)) return -1;
        if (list_arg(inner[0], "values").empty()) break;
        node = inner[0];
    }
    Py_ssize_t start = std::numeric_limits<Py_ssize_t>::max();
    for (py::handle value : list_arg(node, "values"))
        if (Py_ssize_t at = first_start(value); at >= 0) start = std::min(start, at);
    return start == std::numeric_limits<Py_ssize_t>::max() ? -1 : start;
}

// The name before the bracket that opens around the text at `start` (the subscript's name); -1 when there is none.
long name_before(TokenEdits& edits, Py_ssize_t start) {
    const py::list& tokens = edits.read();
    long i = edits.at(start);
    if (i < 0) return -1;
    for (long depth = 0; --i > 0;) {
        if (is_token(tokens[i], "R_BRACKET")) ++depth;
        if (!is_token(tokens[i], "L_BRACKET")) continue;
        if (depth-- == 0) return i - 1;
    }
    return -1;
}

bool is_duckdb(py::handle dialect) { return dialect.equal(py::str("duckdb")); }

// Whether DuckDB reads the name at `name`, before a subscript, as a column: `list` always, `array` quoted or
// qualified.
bool subscripted_column(const py::list& tokens, long name) {
    std::string word = utf8_bytes(str_lower(tokens[name].attr("text")));
    if (word == "list") return true;
    return word == "array" && (is_token(tokens[name], "IDENTIFIER") || (name > 0 && is_token(tokens[name - 1], "DOT")));
}

// The names joined by dots that end at `name` (`p.list`), in parentheses: sqlglot's parser builds a list from a
// subscript after any name `list` or `array`, but not after one in parentheses.
void parenthesize_name(TokenEdits& edits, long name) {
    const py::list& tokens = edits.read();
    long first = name;
    while (first >= 2 && is_token(tokens[first - 1], "DOT")) first -= 2;
    edits.parenthesize(first, name);
}

}  // namespace

void read_type_named_columns(py::handle tree, TokenEdits& edits) {
    py::handle sql = edits.sql(), dialect = edits.dialect();
    Py_ssize_t bracket = PyUnicode_FindChar(sql.ptr(), '[', 0, PY_SSIZE_T_MAX, 1);
    if (bracket == -2) throw py::error_already_set();
    if (bracket == -1) return;
    const TypeNames& names = type_names(dialect);
    std::string text = utf8_bytes(sql);
    bool duckdb = is_duckdb(dialect);
    bool typed = name_before_subscript(text, names.words, false);
    bool listed = duckdb && name_before_subscript(text, kListNames, true);
    if (!typed && !listed) return;
    for (auto& node : typed ? find_all(tree, T.data_type) : std::vector<py::object>()) {
        if (list_arg(node, "values").empty() || !read_as_value(node)) continue;
        Py_ssize_t start = subscript_start(node);
        long name = start < 0 ? -1 : name_before(edits, start);
        if (name < 0 || !names.type_tokens.contains(edits.read()[name].attr("token_type"))) continue;
        edits.quote(name);
        if (duckdb && subscripted_column(edits.read(), name)) parenthesize_name(edits, name);
    }
    if (!listed) return;
    // A list built from a name's subscript.
    for (PyTypeObject* built : {T.list, T.array}) {
        for (auto& node : find_all(tree, built)) {
            Py_ssize_t start = first_start(node);
            long name = start < 0 ? -1 : name_before(edits, start);
            if (name >= 0 && subscripted_column(edits.read(), name)) parenthesize_name(edits, name);
        }
    }
}

bool read_subscripted_keywords(TokenEdits& edits) {
    // Only a text that writes one of the words before a bracket or a dot is tokenized.
    std::string text = utf8_bytes(str_lower(edits.sql()));
    bool written = false;
    for (const char* word : {"map", "interval"})
        for (size_t at = text.find(word); !written && at != std::string::npos; at = text.find(word, at + 1)) {
            size_t end = at + std::char_traits<char>::length(word);
            while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end]))) ++end;
            written = end < text.size() && (text[end] == '[' || text[end] == '.');
        }
    if (!written) return false;
    const py::list& tokens = edits.read();
    bool found = false;
    for (long i = 0; i + 1 < static_cast<long>(tokens.size()); ++i) {
        bool map = is_token(tokens[i], "MAP");
        if (!map && !is_token(tokens[i], "INTERVAL")) continue;
        if (!is_token(tokens[i + 1], "L_BRACKET") && !(map && is_token(tokens[i + 1], "DOT"))) continue;
        if (i > 0 && is_token(tokens[i - 1], "DOT")) continue;
        edits.quote(i);
        found = true;
    }
    return found;
}

}  // namespace zv::lineage
