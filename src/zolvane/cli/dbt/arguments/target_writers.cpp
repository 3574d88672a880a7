#include "zolvane/cli/dbt/arguments/target_writers.hpp"

#include <set>
#include <string>
#include <vector>

#include "support/text.hpp"

namespace zv::dbt {
namespace {

const std::set<std::string> kCommands = {"build", "clean",  "clone", "compile", "debug",         "deps", "docs",
                                         "init",  "list",   "ls",    "parse",   "retry",         "run",  "run-operation",
                                         "seed",  "show",   "snapshot", "source", "test"};
// Commands whose own command follows them.
const std::set<std::string> kGroups = {"docs", "source"};
const std::set<std::string> kWriteNothing = {"debug", "deps", "init", "docs serve"};
// Options that end the run before any command does.
const std::set<std::string> kOnlyAnswer = {"--help", "-h", "--version", "-V", "-v"};
// Options known to take no value (besides every "--no-..." and an "--option=value").
const std::set<std::string> kFlags = {"--debug",       "-d", "--quiet",        "-q",
                                      "--fail-fast",   "-x", "--use-colors",   "--write-json",
                                      "--populate-cache", "--cache-selected-only", "--partial-parse"};

bool takes_no_value(const std::string& option) {
    return option.rfind("--no-", 0) == 0 || option.find('=') != std::string::npos || kFlags.count(option);
}

}  // namespace

bool writes_target_folder(py::handle argv) {
    std::vector<std::string> words;
    for (py::handle word : argv) words.push_back(utf8_bytes(py::str(word)));
    for (const std::string& word : words)
        if (kOnlyAnswer.count(word)) return false;

    std::vector<std::string> readings;  // what the command may be
    bool may_be_value = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word.rfind("-", 0) == 0) {
            may_be_value = !takes_no_value(word);
            continue;
        }
        if (kCommands.count(word)) {
            std::string command = word;
            if (kGroups.count(word))
                for (size_t j = i + 1; j < words.size(); ++j)
                    if (words[j].rfind("-", 0) != 0) {
                        command += " " + words[j];
                        break;
                    }
            readings.push_back(command);
        } else if (!may_be_value) {
            readings.push_back(word);  // a command this list does not know
        }
        if (!may_be_value) break;
        may_be_value = false;
    }
    for (const std::string& command : readings)
        if (!kWriteNothing.count(command)) return true;
    return false;  // no command at all: dbt shows its help
}

}  // namespace zv::dbt
