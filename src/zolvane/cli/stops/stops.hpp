// What a request to stop does, for every command and every road: the policy, with its table, is in stops.cpp.
// Other code names the moments it goes through; the policy decides.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace zv::stops {
namespace py = pybind11;

// The program's entry (`python -m zolvane`, `python -m zolvane.cli.main`, the console script): the policy holds
// from here to the end of the process.
void enter_program();

// Runs the application as the program, then ends the process by the policy's status rule.
void run_program(py::handle app);

// The application's callback: when no program entry set the policy, it holds for this command (an embedder
// calling `app()` itself) and is taken back when the command's context closes.
void enter_command();

// Before a command writes its result: a stop that came ends the command instead, whatever swallowed it.
void raise_if_stopped();

// Whether a stop has come for the command: a wait on another thread than the main one, which no stop interrupts
// (one of dbt's threads), gives up once it has.
bool stop_came();

// A dbt run in this process: `body` runs it and calls `invoke_dbt` around dbt's own call. A stop that came is raised
// once `body` is over.
void during_dbt_run(const std::function<void()>& body);
py::object invoke_dbt(const std::function<py::object()>& invoke);

// dbt as a child process: `start(command)` starts `command` in a process group of its own and returns the Popen,
// `wait(child)` waits for it; returns what `wait` returns. `command` is `argv` made to end with this process. A
// stop that came is raised once the child is over.
py::object with_dbt_child(py::handle argv, const std::function<py::object(py::list)>& start,
                          const std::function<py::object(py::handle)>& wait);

// A change of files that a stop must not cut (a file written over in place, and put back when that fails; files
// moved into a folder one by one): a stop waits for `body` to end, and so does an end at once (a second stop, the
// 10 s bound). Returns what `body` returns.
py::object uncut(const std::function<py::object()>& body);

// Processes being started: a stop waits until they are started, and they inherit SIGINT blocked (a terminal's
// Ctrl-C reaches the whole process group, and must not end one before it sets SIGINT aside).
class ProcessStart {
public:
    ProcessStart();
    ProcessStart(const ProcessStart&) = delete;
    ProcessStart& operator=(const ProcessStart&) = delete;
    ~ProcessStart();
    void finish();

private:
    struct Held;
    Held* held_;
};
void starting_processes(const std::function<void()>& body);

// A process started here that must not outlive this one, killed if this one has to end at once.
class ChildProcess {
public:
    explicit ChildProcess(py::handle popen);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

private:
    int pid_;
};

// A file generated for the length of a step (or a folder, with what it holds), removed if the process has to end
// at once before the step's own cleanup runs.
class GeneratedFile {
public:
    explicit GeneratedFile(py::handle path);
    GeneratedFile(const GeneratedFile&) = delete;
    GeneratedFile& operator=(const GeneratedFile&) = delete;
    ~GeneratedFile();

private:
    std::string path_;
};

}  // namespace zv::stops
