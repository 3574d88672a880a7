/*
 * Decides, for each candidate column name, whether a COLUMNS(...) argument or a star filter
 * selects it, by evaluating the filter's syntax tree against the name in Python. NameTest walks
 * parentheses, NOT, AND and OR down to comparisons, IN lists and pattern tests whose subject is
 * the name, as told by a predicate the caller gives: the star node itself, or a lambda's one
 * parameter. An unknown shape, an unread argument or a pattern Python's re rejects yields nullopt,
 * and nullopt for any one name makes the whole answer nullopt. name_under_alias fills an alias's
 * backslash references from the name and the pattern's groups.
 */
#include "zolvane/cli/lineage/column_sets/column_name_filters.hpp"

#include <Python.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/sql/column_spellings.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// Nesting beyond this is not followed (rather than recursing without bound).
constexpr int kDeepest = 200;

bool is_one_of(py::handle node, std::initializer_list<PyTypeObject*> types) {
    for (PyTypeObject* t : types)
        if (is_a(node, t)) return true;
    return false;
}

// Whether `node` sets no argument beyond `known` (so no flag of it is left unread).
bool only_args(py::handle node, std::initializer_list<const char*> known) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    py::object args = args_of(node);
    // Arguments not held in a plain dict cannot be checked key by key, so they count as unknown.
    if (!PyDict_CheckExact(args.ptr())) return false;
    while (PyDict_Next(args.ptr(), &pos, &key, &value)) {
        // An argument left as None or an empty list sets nothing, so it is skipped; e.g. a LIKE
        // whose negate is None passes with known this and expression.
        if (value == Py_None || (PyList_Check(value) && PyList_GET_SIZE(value) == 0)) continue;
        bool listed = false;
        for (const char* k : known) listed = listed || PyUnicode_CompareWithASCIIString(key, k) == 0;
        if (!listed) return false;
    }
    return true;
}

// The text of a string literal, or null.
py::object string_of(py::handle node) {
    // Only a literal flagged is_string counts; a number literal gives null.
    if (!is_a(node, T.literal) || !truthy(get_arg(node, "is_string"))) return {};
    return get_arg(node, "this");
}

// A LIKE pattern as a regular expression of Python's `re`: % any text, _ one character, `escape` (when set) takes
// the next character as it is.
py::str like_expression(py::handle pattern, std::optional<Py_UCS4> escape) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(pattern.ptr());
    int kind = PyUnicode_KIND(pattern.ptr());
    const void* data = PyUnicode_DATA(pattern.ptr());
    std::u32string out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        // E.g. with escape '!', the pattern 50!% becomes 50\%, a literal percent sign; an escape
        // as the last character has nothing to take and is kept as a literal itself.
        if (escape && ch == *escape && i + 1 < n) {
            ch = PyUnicode_READ(kind, data, ++i);
        } else if (ch == '%') {
            out += U".*";
            continue;
        } else if (ch == '_') {
            out += U'.';
            continue;
        }
        // Letters and digits stay bare because a backslash before them would make re read a class
        // or group reference such as \d or \1; every other ASCII character is escaped, so a '.'
        // becomes \. and 'a_b%' becomes a.b.*.
        if (ch < 128 && !(ch >= '0' && ch <= '9') && !(ch >= 'a' && ch <= 'z') && !(ch >= 'A' && ch <= 'Z'))
            out += U'\\';
        out += ch;
    }
    // Built as four-byte text since the pattern may hold any code point.
    PyObject* made = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(made);
}

// Whether a name passes a filter: `is_subject` tells the node that stands for the name (the star, or the lambda's
// parameter). Texts are those the SQL writes; without them, names and texts are folded and match in either case.
class NameTest {
public:
    // Without written SQL, folded_ makes every regular expression and LIKE ignore case.
    NameTest(std::function<bool(py::handle)> is_subject, py::handle written_sql)
        : is_subject_(std::move(is_subject)),
          written_sql_(written_sql),
          folded_(written_sql.is_none()),
          re_(py::module_::import("re")),
          fnmatch_(import_from("fnmatch", "fnmatchcase")) {}

    // Three-valued: true, false, or nullopt when any part cannot be evaluated; AND and OR need
    // both sides known, even where one side alone would decide.
    std::optional<bool> holds(py::handle node, py::handle name, int depth = 0) const {
        // Each nesting step counts once; past kDeepest the answer is nullopt rather than deeper
        // recursion.
        if (++depth > kDeepest) return std::nullopt;
        if (is_a(node, T.paren)) return holds(get_arg(node, "this"), name, depth);
        // NOT inverts a known answer; an unknown one stays unknown.
        if (is_a(node, T.not_)) return negated(holds(get_arg(node, "this"), name, depth), true);
        if (is_a(node, T.and_) || is_a(node, T.or_)) {
            std::optional<bool> a = holds(get_arg(node, "this"), name, depth);
            std::optional<bool> b = holds(get_arg(node, "expression"), name, depth);
            if (!a || !b) return std::nullopt;
            return is_a(node, T.and_) ? *a && *b : *a || *b;
        }
        // A literal TRUE or FALSE, as in a lambda whose body is true, selects every name or none.
        if (is_a(node, T.boolean)) return truthy(get_arg(node, "this"));
        if (is_a(node, T.in_)) return in_list(node, name);
        if (is_one_of(node, {T.eq, T.neq, T.gt, T.gte, T.lt, T.lte})) return compared(node, name);
        // x LIKE 'a!%' ESCAPE '!' is an Escape node around the LIKE; only an ESCAPE of one
        // character around LIKE or ILIKE is followed.
        if (is_a(node, T.escape)) {
            py::object like = get_arg(node, "this");
            py::object escape = text(get_arg(node, "expression"));
            if (!is_one_of(like, {T.like, T.ilike}) || !escape || py::len(escape) != 1) return std::nullopt;
            return matched(like, name, PyUnicode_READ_CHAR(escape.ptr(), 0));
        }
        // Any other node is tried as a pattern test, which gives nullopt for shapes it does not
        // know.
        return matched(node, name, std::nullopt);
    }

    // The first match of the regular expression of the string literal `pattern` in the name (of the whole name),
    // as Python's `re` gives it: None when there is none; null when `re` does not read the pattern.
    py::object match(py::handle pattern, py::handle name, bool whole, bool any_case = false) const {
        // search finds the pattern anywhere in the name, fullmatch needs all of it; a re.error, as
        // from a lone '(', gives null while any other error propagates.
        try {
            return re_.attr(whole ? "fullmatch" : "search")(text(pattern), name, flags(any_case));
        } catch (py::error_already_set& e) {
            if (!e.matches(re_.attr("error"))) throw;
            return {};
        }
    }

    std::optional<bool> regex(py::handle pattern, py::handle name, bool whole, bool any_case = false) const {
        py::object found = match(pattern, name, whole, any_case);
        // Null means re could not read the pattern, so the answer is unknown; None means it read
        // it and found no match.
        if (!found) return std::nullopt;
        return !found.is_none();
    }

private:
    static std::optional<bool> negated(std::optional<bool> value, bool negate) {
        if (!value) return value;
        return negate ? !*value : *value;
    }

    // A string literal's text as the SQL wrote it, or null.
    py::object text(py::handle node) const { return string_of(node) ? written_text(node, written_sql_) : py::object(); }

    // name IN ('a', 'b', ...)
    std::optional<bool> in_list(py::handle node, py::handle name) const {
        // The subject must be the left side and nothing beyond the list may be set; an item that
        // is no string literal makes the whole test unknown, as in name IN ('a', other_col).
        if (!is_subject_(get_arg(node, "this")) || !only_args(node, {"this", "expressions"})) return std::nullopt;
        bool found = false;
        for (py::handle item : list_arg(node, "expressions")) {
            py::object written = text(item);
            if (!written) return std::nullopt;
            // Plain text equality, with no case folding here: with name 'b', name IN ('a', 'b')
            // holds.
            found = found || written.equal(name);
        }
        return found;
    }

    // name = 'a', 'a' < name, ...
    std::optional<bool> compared(py::handle node, py::handle name) const {
        py::object left = get_arg(node, "this"), right = get_arg(node, "expression");
        bool subject_left = is_subject_(left);
        py::object written = text(subject_left ? right : left);
        // Exactly one side must be a string literal and the other the subject; name = name and 'a'
        // = 'b' are both unknown.
        if (!written || (!subject_left && !is_subject_(right)) || !only_args(node, {"this", "expression"}))
            return std::nullopt;
        // The node type picked as Python's rich comparison op.
        int op = is_a(node, T.eq) ? Py_EQ : is_a(node, T.neq) ? Py_NE : is_a(node, T.gt) ? Py_GT
                 : is_a(node, T.gte) ? Py_GE : is_a(node, T.lt) ? Py_LT : Py_LE;
        if (!subject_left)  // 'a' < name: name > 'a'
            op = op == Py_GT ? Py_LT : op == Py_LT ? Py_GT : op == Py_GE ? Py_LE : op == Py_LE ? Py_GE : op;
        // Python compares the texts code point by code point, so 'b' > 'a' and 'B' < 'a'.
        int r = PyObject_RichCompareBool(name.ptr(), written.ptr(), op);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }

    // A pattern test of the name: LIKE, GLOB, SIMILAR TO, a regular expression, a prefix, suffix or part. All but
    // ILIKE and a regular expression asked to ignore case tell capitals apart.
    std::optional<bool> matched(py::handle node, py::handle name, std::optional<Py_UCS4> escape) const {
        py::object pattern = get_arg(node, "expression");
        py::object written = text(pattern);
        if (!is_subject_(get_arg(node, "this")) || !written) return std::nullopt;
        // Read up front; the prefix, suffix and part tests admit no negate, since only_args there
        // refuses it when set.
        bool negate = truthy(get_arg(node, "negate"));
        if (is_one_of(node, {T.like, T.ilike, T.glob, T.similar_to})) {
            if (!only_args(node, {"this", "expression", "negate"})) return std::nullopt;
            // fnmatchcase reads *, ? and [...] and tells capitals apart whatever folded_ says.
            if (is_a(node, T.glob)) return negated(truthy(fnmatch_(name, written)), negate);
            // SIMILAR TO runs as a regular expression that must match the whole name.
            if (is_a(node, T.similar_to)) return negated(regex(pattern, name, true), negate);
            // Only ILIKE adds IGNORECASE here, so ILIKE 'A%' matches 'abc'; a null result means re
            // could not read the made pattern.
            py::object found = like(like_expression(written, escape), name, is_a(node, T.ilike));
            if (!found) return std::nullopt;
            return negated(!found.is_none(), negate);
        }
        if (is_a(node, T.regexp_like)) {
            py::object flag = get_arg(node, "flag");
            if (!only_args(node, {"this", "expression", "negate", "flag", "full_match"})) return std::nullopt;
            // 'i' ignores case, 'c' tells it apart as without options; other options are not followed.
            py::object option = flag.is_none() ? py::str("c") : text(flag);
            bool any_case = option && option.equal(py::str("i"));
            if (!any_case && !(option && option.equal(py::str("c")))) return std::nullopt;
            // full_match chooses fullmatch; without it the pattern may match anywhere, so 'id'
            // selects 'user_id'.
            return negated(regex(pattern, name, truthy(get_arg(node, "full_match")), any_case), negate);
        }
        if (is_a(node, T.regexp_full_match)) {
            if (!only_args(node, {"this", "expression", "negate"})) return std::nullopt;
            return negated(regex(pattern, name, true), negate);
        }
        if (is_one_of(node, {T.starts_with, T.ends_with, T.contains})) {
            if (!only_args(node, {"this", "expression"})) return std::nullopt;
            if (is_a(node, T.contains)) return str_contains(name, written);
            // E.g. starts_with(name, 'ab') holds for 'abc' and not for 'cab'.
            return truthy(name.attr(is_a(node, T.starts_with) ? "startswith" : "endswith")(written));
        }
        return std::nullopt;
    }

    // A LIKE pattern, made a regular expression, against the whole name.
    py::object like(py::handle expression, py::handle name, bool any_case) const {
        return re_.attr("fullmatch")(expression, name, flags(any_case));
    }

    py::object flags(bool any_case) const {
        // DOTALL lets the . and .* made from _ and % cross newlines in a name; IGNORECASE joins
        // for ILIKE, an 'i' option, or folded texts.
        py::object flags = re_.attr("DOTALL");
        return any_case || folded_ ? flags | re_.attr("IGNORECASE") : flags;
    }

    std::function<bool(py::handle)> is_subject_;
    // A handle, owning no reference: the text must outlive the test.
    py::handle written_sql_;
    bool folded_;
    py::object re_, fnmatch_;
};

// Stops at the first name whose answer is unknown and returns nullopt for all of them.
std::optional<std::vector<bool>> each_name(const NameTest& test, py::handle filter,
                                           const std::vector<py::object>& names) {
    std::vector<bool> selected;
    for (const py::object& name : names) {
        std::optional<bool> holds = test.holds(filter, name);
        if (!holds) return std::nullopt;
        selected.push_back(*holds);
    }
    return selected;
}

}  // namespace

std::optional<std::vector<bool>> selected_by_columns(py::handle argument, const std::vector<py::object>& names,
                                                     py::handle written_sql) {
    // A bare string is a regular expression searched anywhere in a name, so 'id' selects 'id' and
    // 'user_id'; no tree is walked, so the subject predicate is never asked.
    if (string_of(argument)) {
        NameTest test([](py::handle) { return false; }, written_sql);
        std::vector<bool> selected;
        for (const py::object& name : names) {
            std::optional<bool> found = test.regex(argument, name, false);
            if (!found) return std::nullopt;
            selected.push_back(*found);
        }
        return selected;
    }
    if (is_a(argument, T.array)) {
        // Names are bound as any column name is, in either case.
        py::set listed;
        for (py::handle item : list_arg(argument, "expressions")) {
            py::object text = string_of(item);
            if (!text) return std::nullopt;
            listed.add(text);
        }
        std::vector<bool> selected;
        // The listed texts are looked up with the name lower-cased, so a list holding 'id' selects
        // both 'ID' and 'id'.
        for (const py::object& name : names) selected.push_back(listed.contains(str_lower(name)));
        return selected;
    }
    if (is_a(argument, T.lambda)) {
        py::list parameters = list_arg(argument, "expressions");
        // Only a lambda of one parameter is evaluated; its body is then walked with that parameter
        // as the subject.
        if (parameters.size() != 1) return std::nullopt;
        py::str parameter = name_of(parameters[0]);
        NameTest test(
            [parameter](py::handle node) {
                if (is_a(node, T.identifier)) return name_of(node).equal(parameter);
                // The parameter counts as a bare identifier or a column of that name with no
                // table; t.x is another column, not the subject.
                return is_a(node, T.column) && get_arg(node, "table").is_none() && name_of(node).equal(parameter);
            },
            written_sql);
        return each_name(test, get_arg(argument, "this"), names);
    }
    return std::nullopt;
}

std::optional<std::vector<bool>> selected_by_star_filter(py::handle filter, py::handle star,
                                                         const std::vector<py::object>& names,
                                                         py::handle written_sql) {
    // The subject is matched by object identity: only this star node stands for the name, not an
    // equal star elsewhere.
    NameTest test([star](py::handle node) { return node.is(star); }, written_sql);
    return each_name(test, filter, names);
}

std::optional<py::object> name_under_alias(py::handle alias, py::handle name, py::handle filter,
                                          py::handle written_sql) {
    py::str backslash("\\");
    // An alias with no backslash needs no filling and is returned as it stands.
    if (!str_contains(alias, backslash)) return py::reinterpret_borrow<py::object>(alias);
    // The regular expression the spread selects by: COLUMNS' pattern, found anywhere in a name, or SIMILAR TO's,
    // matched by the whole name.
    py::object pattern;
    bool whole = false;
    // Groups come only from a COLUMNS pattern or a SIMILAR TO that is not negated; any other
    // filter leaves no pattern, so \1 to \9 make the alias unknown.
    if (filter && string_of(filter)) {
        pattern = py::reinterpret_borrow<py::object>(filter);
    } else if (filter && is_a(filter, T.similar_to) && !truthy(get_arg(filter, "negate"))) {
        pattern = get_arg(filter, "expression");
        whole = true;
    }
    NameTest test([](py::handle) { return false; }, written_sql);
    py::object found;  // the match, once a group is asked for
    py::list parts;
    Py_ssize_t n = PyUnicode_GET_LENGTH(alias.ptr());
    Py_ssize_t from = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyUnicode_READ_CHAR(alias.ptr(), i) != '\\') continue;
        parts.append(alias[py::slice(from, i, 1)]);
        // A backslash as the last character has no code to read, so the alias is unknown.
        if (++i == n) return std::nullopt;
        Py_UCS4 code = PyUnicode_READ_CHAR(alias.ptr(), i);
        from = i + 1;
        if (code == '\\') {
            parts.append(backslash);
        } else if (code == '0') {
            parts.append(name);
        } else if (code >= '1' && code <= '9') {
            if (!pattern) return std::nullopt;
            // The match is made once, at the first group reference, and reused by later ones.
            if (!found) found = test.match(pattern, name, whole);
            if (!found) return std::nullopt;  // a pattern Python's `re` does not read
            long group = static_cast<long>(code - '0');
            // No match, a group number above the pattern's group count, or a group that took no
            // part all give an empty text.
            py::object text = found.is_none() || group > found.attr("re").attr("groups").cast<long>()
                                  ? py::none()
                                  : found.attr("group")(group);
            parts.append(text.is_none() ? py::str("") : text);
        } else {
            // Any other code after a backslash, such as \n, makes the alias unknown.
            return std::nullopt;
        }
    }
    parts.append(alias[py::slice(from, n, 1)]);
    return py::object(py::str("").attr("join")(parts));
}

py::object filtered_star(py::handle node) {
    py::object test = py::reinterpret_borrow<py::object>(node);
    // Peels one NOT and then one ESCAPE, the order in which NOT (* LIKE 'a!%' ESCAPE '!') nests
    // them.
    if (is_a(test, T.not_)) test = get_arg(test, "this");
    if (is_a(test, T.escape)) test = get_arg(test, "this");
    if (!is_one_of(test, {T.like, T.ilike, T.glob, T.similar_to, T.regexp_like, T.regexp_full_match})) return {};
    py::object star = get_arg(test, "this");
    // The tested side must be a star and the pattern a string literal; a pattern taken from a
    // column makes the node no star filter.
    if (!is_star(star) || !string_of(get_arg(test, "expression"))) return {};
    return star;
}

}  // namespace zv::lineage
