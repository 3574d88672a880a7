#include "zolvane/cli/lineage/preparation/type_named_columns.hpp"

#include <Python.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// Whether the text writes one of `words` right before a subscript (`time['a']`, `JSON [1]`), as a name of its own
// (not a part of a longer name, nor of a qualified or quoted one): only then may its tree hold such a type.
bool type_name_before_subscript(const std::string& text, const std::unordered_set<std::string>& words) {
    for (size_t bracket = text.find('['); bracket != std::string::npos; bracket = text.find('[', bracket + 1)) {
        size_t end = bracket;
        while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
        size_t start = end;
        while (start > 0 && word_char(text[start - 1])) --start;
        if (start == end || (start > 0 && (text[start - 1] == '.' || text[start - 1] == '"' || text[start - 1] == '`')))
            continue;
        std::string word = text.substr(start, end - start);
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (words.count(word)) return true;
    }
    return false;
}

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
    for (py::handle value : list_arg(node, "values")) {
        walk(value, [&](const py::object& part) {
            py::object at = part.attr("meta").attr("get")("start");
            if (!at.is_none()) start = std::min(start, at.cast<Py_ssize_t>());
            return true;
        });
    }
    return start == std::numeric_limits<Py_ssize_t>::max() ? -1 : start;
}

// The position in `tokens` of the type's name whose subscript holds the text at `start`: the token before the
// bracket that opens around it; -1 when there is none.
long name_before(const py::list& tokens, Py_ssize_t start, const py::object& type_tokens) {
    py::object kinds = import_from("sqlglot.tokens", "TokenType");
    py::object open = kinds.attr("L_BRACKET"), close = kinds.attr("R_BRACKET");
    long i = 0, n = static_cast<long>(tokens.size());
    while (i < n && tokens[i].attr("start").cast<Py_ssize_t>() < start) ++i;
    for (long depth = 0; --i > 0;) {
        py::object kind = tokens[i].attr("token_type");
        if (kind.is(close)) ++depth;
        if (!kind.is(open)) continue;
        if (depth-- > 0) continue;
        return type_tokens.contains(tokens[i - 1].attr("token_type")) ? i - 1 : -1;
    }
    return -1;
}

}  // namespace

py::object with_type_named_columns(py::object tree, py::handle sql, py::handle dialect,
                                   const std::function<py::object(py::list tokens)>& parse_tokens) {
    Py_ssize_t bracket = PyUnicode_FindChar(sql.ptr(), '[', 0, PY_SSIZE_T_MAX, 1);
    if (bracket == -2) throw py::error_already_set();
    if (bracket == -1) return tree;
    const TypeNames& names = type_names(dialect);
    if (!type_name_before_subscript(utf8_bytes(sql), names.words)) return tree;
    std::vector<Py_ssize_t> starts;
    for (auto& node : find_all(tree, T.data_type))
        if (!list_arg(node, "values").empty() && read_as_value(node))
            if (Py_ssize_t start = subscript_start(node); start >= 0) starts.push_back(start);
    if (starts.empty()) return tree;
    py::list tokens(dialect_of(dialect).attr("tokenize")(sql));
    std::set<long> named;
    for (Py_ssize_t start : starts)
        if (long at = name_before(tokens, start, names.type_tokens); at >= 0) named.insert(at);
    if (named.empty()) return tree;
    // A quoted name, which stays a name wherever a rewrite writes the tree as text and parses it again.
    py::object token = import_from("sqlglot.tokens", "Token");
    py::object identifier = import_from("sqlglot.tokens", "TokenType").attr("IDENTIFIER");
    for (long at : named) {
        py::object type_name = tokens[at];
        tokens[at] = token(identifier, type_name.attr("text"), type_name.attr("line"), type_name.attr("col"),
                           type_name.attr("start"), type_name.attr("end"), type_name.attr("comments"));
    }
    return parse_tokens(tokens);
}

}  // namespace zv::lineage
