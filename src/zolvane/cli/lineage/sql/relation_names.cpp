#include "zolvane/cli/lineage/sql/relation_names.hpp"

#include <Python.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/text.hpp"

namespace zv::lineage {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(s, pos, hit - pos);
        out.append(to);
    }
    out.append(s, pos, std::string::npos);
    s.swap(out);
}

void remove_char(std::string& s, char c) { std::erase(s, c); }

// Whether a name reads as one identifier without quotes: letters, digits and underscores, not led by a digit (any
// letter beyond ASCII counts as one, as the tokenizer reads it).
bool plain_identifier(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (unsigned char c : name)
        if (!(c == '_' || c >= 0x80 || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')))
            return false;
    return true;
}

// A replaced name as the SQL text is to hold it: one identifier, quoted when it needs to be.
std::string written_identifier(const std::string& name, char quote) {
    if (plain_identifier(name)) return name;
    std::string quoted(1, quote);
    for (char c : name) {
        if (c == quote) quoted += quote;
        quoted += c;
    }
    return quoted += quote;
}

// Replaces every relation name of the mapping in an SQL text in one pass, preferring the longest name that
// starts at a position (so a name that is a prefix of another cannot break the longer one). The trie is built
// once per mapping and reused while the caller hands the same mapping model after model.
class RelationReplacer {
public:
    py::str apply(py::dict find_replace, py::handle sql, char quote) {
        refresh(find_replace, quote);
        std::string in = utf8_bytes(sql);
        std::string out;
        out.reserve(in.size() + in.size() / 8);
        size_t i = 0;
        while (i < in.size()) {
            int node = 0, best = -1;
            size_t best_len = 0;
            for (size_t j = i; j < in.size(); ++j) {
                node = child(node, static_cast<unsigned char>(in[j]));
                if (node < 0) break;
                if (nodes_[node].value >= 0) {
                    best = nodes_[node].value;
                    best_len = j - i + 1;
                }
            }
            if (best >= 0) {
                out += values_[best];
                i += best_len;
            } else {
                out += in[i++];
            }
        }
        return str_from_utf8(out);
    }

private:
    struct Node {
        std::unordered_map<unsigned char, int> next;
        int value = -1;
    };

    int child(int node, unsigned char c) const {
        auto it = nodes_[node].next.find(c);
        return it == nodes_[node].next.end() ? -1 : it->second;
    }

    // The mapping is the same when it holds the same key and value objects in the same order; the held
    // references keep those objects (and so their identities) alive.
    void refresh(py::dict find_replace, char quote) {
        std::vector<py::object> items;
        items.reserve(2 * find_replace.size());
        for (auto [key, value] : find_replace) {
            items.push_back(py::reinterpret_borrow<py::object>(key));
            items.push_back(py::reinterpret_borrow<py::object>(value));
        }
        bool same = items.size() == items_.size();
        for (size_t i = 0; same && i < items.size(); ++i) same = items[i].ptr() == items_[i].ptr();
        if (same && quote == quote_ && !nodes_.empty()) return;
        std::vector<Node> nodes(1);
        std::vector<std::string> values;
        for (size_t i = 0; i < items.size(); i += 2) {
            std::string key = utf8_bytes(items[i]);
            values.push_back(written_identifier(utf8_bytes(items[i + 1]), quote));
            if (key.empty()) continue;
            int node = 0;
            for (unsigned char c : key) {
                auto it = nodes[node].next.find(c);
                if (it == nodes[node].next.end()) {
                    nodes.emplace_back();
                    int created = static_cast<int>(nodes.size()) - 1;
                    nodes[node].next.emplace(c, created);
                    node = created;
                } else {
                    node = it->second;
                }
            }
            nodes[node].value = static_cast<int>(values.size()) - 1;
        }
        nodes_ = std::move(nodes);
        values_ = std::move(values);
        items_ = std::move(items);
        quote_ = quote;
    }

    std::vector<Node> nodes_;
    std::vector<std::string> values_;
    std::vector<py::object> items_;
    char quote_ = 0;
};

}  // namespace

py::object replaced_relation_name(const std::string& dialect, py::handle relation_name) {
    std::string v = utf8_bytes(relation_name);
    if (dialect == "duckdb" || dialect == "postgres" || dialect == "redshift" || dialect == "snowflake") {
        remove_char(v, '"');
        replace_all(v, ".", kRelationMarker);
        return dialect == "snowflake" ? str_upper(str_from_utf8(v)) : str_lower(str_from_utf8(v));
    }
    if (dialect == "bigquery" || dialect == "databricks") {
        std::vector<std::string> parts;
        for (size_t start = 0;;) {
            size_t dot = v.find('.', start);
            parts.push_back(v.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        // The project (bigquery) or catalog (three-part databricks names) is not part of the identifier.
        size_t first = (dialect == "bigquery" || parts.size() > 2) ? 1 : 0;
        std::string joined;
        for (size_t i = first; i < parts.size(); ++i) {
            if (i > first) joined += '.';
            joined += parts[i];
        }
        remove_char(joined, '`');
        remove_char(joined, '-');
        replace_all(joined, ".", kRelationMarker);
        return str_lower(str_from_utf8(joined));
    }
    return py::object();
}

bool reads_a_file(std::string_view name) {
    char quote = 0;
    for (char c : name) {
        if (quote) {
            if (c == quote) quote = 0;  // a doubled quote closes and opens again
        } else if (c == '"' || c == '`') {
            quote = c;
        } else if (c == '(' || c == '\'') {
            return true;
        }
    }
    return false;
}

std::string file_binding_name(std::string_view replaced) {
    auto trimmed = [](std::string_view text) {
        size_t first = text.find_first_not_of(' '), last = text.find_last_not_of(' ');
        return first == std::string_view::npos ? std::string() : std::string(text.substr(first, last - first + 1));
    };
    if (!replaced.starts_with('\'')) return trimmed(replaced.substr(0, replaced.find('(')));
    std::string_view path = replaced.substr(1, replaced.rfind('\'') - 1);
    if (path.find_first_of("*?[") != std::string_view::npos) return std::string(path);
    path.remove_prefix(path.rfind('/') + 1);
    return std::string(path.substr(0, path.find(kRelationMarker)));
}

py::str replace_relation_names(py::dict find_replace, py::handle sql, char quote) {
    // Never destroyed: its Python references must not be released after the interpreter has finalised.
    static auto* replacer = new RelationReplacer();
    return replacer->apply(find_replace, sql, quote);
}

}  // namespace zv::lineage
