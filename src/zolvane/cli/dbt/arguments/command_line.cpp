#include "zolvane/cli/dbt/arguments/command_line.hpp"

#include <set>
#include <vector>

#include "support/text.hpp"

namespace zv::dbt {
namespace {

// The options dbt reads before a command (and between `docs` or `source` and theirs) that take the next word as
// their value; every other option is a flag, and "--option=value" is one word.
const std::set<std::string> kTakeValue = {
    "--defer-state",    "--deprecated-defer",  "--deprecated-favor-state", "--deprecated-state",
    "--event-buffer-size", "--indirect-selection", "--log-file-max-bytes", "--log-format",
    "--log-format-file", "--log-level",        "--log-level-file",        "--log-path",
    "--partial-parse-file-path", "--printer-width", "--profile",         "--record-timing-info",
    "--state",          "--target",            "--warn-error-options"};
const std::string kShortTakeValue = "rt";  // -r (--record-timing-info), -t (--target)
// Commands whose own command follows them.
const std::set<std::string> kGroups = {"docs", "source"};

// Whether the option `word` takes the next word as its value.
bool takes_value(const std::string& word) {
    if (word.rfind("--", 0) == 0) return kTakeValue.count(word) > 0;
    // A cluster of short options ("-dq", "-tprod"): the first that takes a value takes the rest of the word, or the
    // next word when it is last.
    for (size_t i = 1; i < word.size(); ++i)
        if (kShortTakeValue.find(word[i]) != std::string::npos) return i + 1 == word.size();
    return false;
}

}  // namespace

DbtCommand read_dbt_command(py::handle argv) {
    std::vector<py::object> given;
    std::vector<std::string> words;
    for (py::handle word : argv) {
        given.push_back(py::reinterpret_borrow<py::object>(word));
        words.push_back(utf8_bytes(py::str(word)));
    }
    DbtCommand command{py::none(), ""};
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word.size() > 1 && word[0] == '-') {
            if (word.find('=') == std::string::npos && takes_value(word)) ++i;
            continue;
        }
        if (command.words.empty()) {
            command.first = given[i];
            command.words = word;
            if (!kGroups.count(word)) break;
        } else {
            command.words += " " + word;
            break;
        }
    }
    return command;
}

bool builds_catalog(const DbtCommand& command) { return command.words == "docs generate"; }

}  // namespace zv::dbt
