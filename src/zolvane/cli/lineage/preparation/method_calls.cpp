#include "zolvane/cli/lineage/preparation/method_calls.hpp"

#include <Python.h>

#include <cctype>
#include <string>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/preparation/call_receivers.hpp"
#include "zolvane/cli/lineage/preparation/function_places.hpp"
#include "zolvane/cli/lineage/pivots/pivot_statement_parse.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

bool word_char(unsigned char c) { return c == '_' || c >= 0x80 || std::isalnum(c); }

// Whether the text writes a dot, a name and an opening parenthesis (`.upper(`): only then may its tree hold a call.
bool mentions_method_call(const std::string& text) {
    for (size_t dot = text.find('.'); dot != std::string::npos; dot = text.find('.', dot + 1)) {
        size_t i = dot + 1;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        size_t name = i;
        while (i < text.size() && word_char(text[i])) ++i;
        if (i == name) continue;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i < text.size() && text[i] == '(') return true;
    }
    return false;
}

// A name, or names joined by dots (`s`, `p.s`, `main.s`): what the parser made of the columns before the call.
bool name_chain(py::handle node) {
    if (is_a(node, T.identifier)) return true;
    return is_a(node, T.dot) && is_a(get_arg(node, "expression"), T.identifier) && name_chain(get_arg(node, "this"));
}

// The names of a name chain, first to last.
void chain_names(py::handle chain, std::vector<py::object>& names) {
    if (is_a(chain, T.dot)) {
        chain_names(get_arg(chain, "this"), names);
        names.push_back(name_of(get_arg(chain, "expression")));
    } else {
        names.push_back(name_of(chain));
    }
}

// How DuckDB reads a call `x.f(...)`.
enum class CallReading {
    VALUE,      // f of the value x
    FUNCTION,   // the function f of the schema or database x
    UNDECIDED,  // either, as far as the project shows
};

class MethodCalls {
public:
    MethodCalls(TokenEdits& edits, CallReceivers& receivers, FunctionPlaces& places)
        : edits_(edits), receivers_(receivers), places_(places) {}

    // How DuckDB reads the call `dot` (a Dot over a function): f of a value that is no names (`(str_split(s,
    // ' '))`); else the function of the schema or database the names are where they read as no column; else, as
    // DuckDB looks for the function first, the function where the names are a schema or database that holds it, or
    // a database; else f of the column, unless the project does not show what the schema of that name holds.
    CallReading reading(py::handle dot) {
        py::object receiver = get_arg(dot, "this");
        if (!name_chain(receiver)) return CallReading::VALUE;
        std::vector<py::object> names;
        chain_names(receiver, names);
        if (receivers_.read(dot, names) == Receiver::NOT_COLUMN) return CallReading::FUNCTION;
        std::string function = function_name(get_arg(dot, "expression"));
        if (names.size() > 2 || function.empty()) return CallReading::VALUE;
        std::vector<std::string> folded;
        for (auto& name : names) folded.push_back(utf8_bytes(str_lower(name)));
        Holding place = places_.holds(folded, function);
        return place == Holding::HOLDS      ? CallReading::FUNCTION
               : place == Holding::MAY_HOLD ? CallReading::UNDECIDED
                                            : CallReading::VALUE;
    }

    // Plans the call `dot` (a Dot over a function); false when its tokens cannot be told apart.
    bool plan(py::handle dot) {
        const py::list& tokens = edits_.read();
        long name = edits_.at(own_start(get_arg(dot, "expression")));
        long size = static_cast<long>(tokens.size());
        if (name < 1 || name + 1 >= size) return false;
        if (!is_token(tokens[name - 1], "DOT") || !is_token(tokens[name + 1], "L_PAREN")) return false;
        long close = edits_.closing(name + 1);
        long receiver = receiver_start(get_arg(dot, "this"), name - 1);
        if (close < 0 || receiver < 0) return false;
        edits_.call({receiver, name, close});
        return true;
    }

private:
    // The name of the function `call` as written, folded; empty where its token is not known.
    std::string function_name(py::handle call) {
        long name = edits_.at(own_start(call));
        return name < 0 ? std::string() : utf8_bytes(str_lower(edits_.read()[name].attr("text")));
    }

    // The first token of the receiver `receiver`, whose tokens end before the dot at `dot`: from the earliest
    // place its nodes kept (or the dot, where they kept none: `current_date`), widened to take in what they leave
    // unclosed and the tokens before them that they do not keep (`CAST(`, `CASE`), until the tokens read as the
    // receiver; -1 when they never do.
    long receiver_start(py::handle receiver, long dot) {
        Py_ssize_t start = first_start(receiver);
        long first = start < 0 ? dot - 1 : edits_.at(start);
        for (int widened = 0; first >= 0 && first < dot && widened < 4; ++widened) {
            first = edits_.enclosing(first, dot);
            if (first < 0) return -1;
            if (reads_as(first, dot, receiver)) return left_out_keyword_start(first);
            --first;
        }
        return -1;
    }

    // The keyword before the receiver's tokens that the parser read as no part of it: the type of a text, which
    // makes the text a value of that type (`DATE '2024-01-01'.add(1)`: the parser takes the type for the call's),
    // and ARRAY before a list (`array[s].list_sum()`: the parser builds the same list without it).
    long left_out_keyword_start(long first) {
        const py::list& tokens = edits_.read();
        if (first < 1) return first;
        if (is_token(tokens[first], "L_BRACKET")) return is_token(tokens[first - 1], "ARRAY") ? first - 1 : first;
        if (!is_token(tokens[first], "STRING")) return first;
        py::object types = dialect_of(edits_.dialect()).attr("parser_class").attr("TYPE_TOKENS");
        return types.contains(tokens[first - 1].attr("token_type")) ? first - 1 : first;
    }

    // Whether the tokens from `first` up to `end`, parsed alone, read as `receiver`.
    bool reads_as(long first, long end, py::handle receiver) {
        const py::list& tokens = edits_.read();
        py::list alone;
        alone.append(token_at(token_type("SELECT"), tokens[first], "SELECT"));
        for (long i = first; i < end; ++i) alone.append(tokens[i]);
        py::handle dialect = edits_.dialect();
        try {
            py::list trees = dialect_of(dialect).attr("parser")().attr("parse")(alone, edits_.sql());
            if (trees.size() != 1 || !is_a(trees[0], T.select)) return false;
            py::list read = list_arg(trees[0], "expressions");
            auto text = [&](py::handle node) {
                return node.attr("sql")(py::arg("dialect") = dialect, py::arg("comments") = false);
            };
            return read.size() == 1 && text(read[0]).equal(text(receiver));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
    }

    TokenEdits& edits_;
    CallReceivers& receivers_;
    FunctionPlaces& places_;
};

}  // namespace

void read_method_calls(py::dict g, py::handle tree, TokenEdits& edits, py::handle find_replace,
                       py::handle schema_replaced, py::handle search_path, std::vector<py::object>& planned,
                       MethodCallNotes& notes) {
    if (!mentions_method_call(utf8_bytes(edits.sql()))) return;
    CallReceivers receivers(g, tree, schema_replaced, edits.dialect());
    FunctionPlaces places(find_replace, search_path);
    MethodCalls calls(edits, receivers, places);
    for (auto& dot : find_all(tree, T.dot)) {
        if (!is_a(get_arg(dot, "expression"), T.func)) continue;
        CallReading reading = calls.reading(dot);
        if (reading == CallReading::UNDECIDED)
            notes.undecided.append(dot.attr("sql")(py::arg("dialect") = edits.dialect()));
        if (reading != CallReading::VALUE) continue;
        if (calls.plan(dot)) planned.push_back(dot);
        else note_unread(dot, edits.dialect(), notes.unread);
    }
}

void note_unread(py::handle call, py::handle dialect, py::list& unread) {
    if (!find_all(get_arg(call, "this"), T.identifier).empty())
        unread.append(call.attr("sql")(py::arg("dialect") = dialect));
}

py::list MethodCallNotes::messages() const {
    auto joined = [](const py::list& texts) { return py::str(", ").attr("join")(texts); };
    py::list messages;
    if (!unread.empty())
        messages.append(py::str("Column lineage cannot read {} as DuckDB does (a function called on a value, "
                                "x.f(...), is f(x, ...)): the columns read there are left out")
                            .format(joined(unread)));
    if (!undecided.empty())
        messages.append(py::str("Column lineage cannot tell whether DuckDB reads {} as a function of the schema "
                                "named before it or as a function called on the column of that name: DuckDB takes "
                                "the schema's function where the schema holds one of that name, and the project "
                                "shows none there (neither DuckDB's own nor one its hooks make); that column is "
                                "left out")
                            .format(joined(undecided)));
    return messages;
}

}  // namespace zv::lineage
