// zolvane.cli.ci.github_bot: the bot that ties one pull request to the configured CI steps: one check run per
// step, the steps run with the keywords each accepts, one pull-request comment kept up to date, and the name of
// the pull request's warehouse schema.
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "zolvane/cli/ci/failure_output.hpp"
#include "zolvane/cli/dbt/arguments/identifiers.hpp"

#include <string>

namespace zv {
namespace {

// The comment the bot keeps starts with this header.
constexpr const char* kHeader = "# Zolvane CI \xF0\x9F\x92\xBF\n\n";

// The account that comments written with an Actions token belong to; such tokens may not read /user.
constexpr const char* kActionsBotLogin = "github-actions[bot]";

// Python's `except Exception`: runs `body`, hands an ordinary exception to `handler` (which may rethrow).
template <class Body, class Handler>
void guarded(Body&& body, Handler&& handler) {
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        handler(e);
    }
}

// "zolvane_ci_" + owner + "_" + repository + "_" + number, with "-", "." (and any other character that is not
// a letter, digit or underscore) replaced by "_". GitHub owners carry no "_", so the name stays unique as long as
// nothing was replaced; otherwise, and when the name is longer than the warehouse allows, a short hash of the
// repository joins the number at the end, after whatever part of the name fits.
py::object ci_schema_name(py::handle info, py::handle dialect) {
    py::object re = py::module_::import("re");
    py::object owner = info.attr("owner"), repo = info.attr("repo");
    py::str number = py::str(info.attr("pr_number"));
    auto safe = [&](py::handle text) { return re.attr("sub")("[^0-9A-Za-z_]", "_", text); };
    py::object base = py::str("zolvane_ci_") + safe(owner) + py::str("_") + safe(repo);
    bool lossless = !re.attr("fullmatch")("[0-9A-Za-z]+", owner).is_none() &&
                    !re.attr("fullmatch")("[0-9A-Za-z_]+", repo).is_none();
    auto fits = [&](py::handle name) { return dbt::fits_identifier_limit(name, dialect); };

    py::object plain = base + py::str("_") + number;
    if (lossless && fits(plain)) return plain;
    py::object identity = info.attr("full_repo_path").attr("lower")().attr("encode")();
    py::object tag = py::module_::import("hashlib").attr("sha256")(identity).attr("hexdigest")()[py::slice(0, 8, 1)];
    py::object suffix = py::str("_") + tag + py::str("_") + number;
    if (fits(base + suffix)) return base + suffix;
    long keep = dbt::identifier_limit(dialect).cast<long>() - static_cast<long>(py::len(suffix));
    return py::object(base[py::slice(0, keep > 0 ? keep : 0, 1)]) + suffix;
}

bool check_run_completed(py::handle step) {
    py::object check_run = step.attr("check_run");
    return !check_run.is_none() && py::getattr(check_run, "status", py::none()).equal(py::str("completed"));
}

// Ends the check runs that a failure leaves open, so none stays queued. Its updates must not hide the error being
// reported, and GitHub itself may be what failed: after the first update it does not take, the rest are not
// tried, so an unreachable GitHub holds the run up once, not once per check run.
class Closing {
public:
    explicit Closing(py::dict g) : g_(g) {}

    // A step that raised: failed with the error's text, unless the step ended its check run itself.
    void failed(py::handle step, py::handle error) {
        if (check_run_completed(step)) return;
        attempt([&] { step.attr("on_fail")(); });
        attempt([&] { ci::report_failure(step, error); });
    }

    // A step that will not run: cancelled, saying why.
    void cancelled(py::handle step, py::handle reason) {
        attempt([&] {
            step.attr("update_github_check_output")(py::str(step.attr("name")) + py::str(" cancelled"), reason);
        });
        attempt([&] {
            step.attr("on_complete")(py::arg("conclusion") = global(g_, "GithubCheckConclusion").attr("CANCELLED"));
        });
    }

private:
    template <class Body>
    void attempt(Body&& body) {
        if (reachable_) guarded(body, [&](py::error_already_set&) { reachable_ = false; });
    }

    py::dict g_;
    bool reachable_ = true;
};

// A GitHub error of opening the pull request, with the pull request named in front of GitHub's answer.
[[noreturn]] void reraise_naming(py::dict g, py::error_already_set& e, py::handle info) {
    if (!e.matches(global(g, "GithubException"))) throw;
    py::object error = e.value();
    py::object named = py::type::of(error)(error.attr("status"), error.attr("data"), error.attr("headers"),
                                           py::str("Could not open pull request {}#{}")
                                               .format(info.attr("full_repo_path"), info.attr("pr_number")));
    PyException_SetCause(named.ptr(), error.inc_ref().ptr());
    raise(py::type::of(error), named);
}

py::object own_login(py::dict g, py::handle client) {
    py::object login;
    guarded([&] { login = client.attr("get_user")().attr("login"); },
            [&](py::error_already_set& e) {
                bool refused = e.matches(global(g, "GithubException")) &&
                               py::object(e.value().attr("status")).equal(py::int_(403));
                if (!refused) throw;
                login = py::str(kActionsBotLogin);
            });
    return login;
}

// The pull request of an event read from the file GITHUB_EVENT_PATH names. An event without the field that
// holds the pull request's address fails naming the file and the field.
py::object event_info_from_env(py::handle event) {
    try {
        return event.attr("pull_request_info");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError) || !py::hasattr(e.value(), "field")) throw;
        py::object lacking = py::str("GitHub event file {} has no field {}, which names the pull request")
                                 .format(py::module_::import("os").attr("environ").attr("get")("GITHUB_EVENT_PATH"),
                                         e.value().attr("field"));
        py::object error = builtin("ValueError")(lacking);
        PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
        raise(PyExc_ValueError, error);
    }
}

void define_config(py::dict g) {
    py::object steps_t = g["List"][g["Any"]];
    ClassBuilder cls(g, "CIConfig");
    py::dict fields;
    fields["steps"] = steps_t;
    cls.set("__annotations__", fields);
    cls.method("__init__", {arg("self"), arg_ann("steps", steps_t)}, [](Args& a) -> py::object {
        a[0].attr("steps") = a[1];
        return py::none();
    });
    cls.finish();
}

void define_construction(ClassBuilder& cls, py::dict g) {
    py::object optional = g["Optional"], str_t = builtin("str");
    cls.method(
        "__init__",
        {arg("self"), arg_ann("token", str_t), arg_ann("config", g["CIConfig"]),
         arg_ann("event", optional[g["GithubEvent"]], py::none()),
         arg_ann("github_api_url", optional[str_t], py::none()), arg_ann("client", optional[g["Github"]], py::none()),
         arg_ann("dialect", optional[g["DBTDialect"]], py::none())},
        [g](Args& a) -> py::object {
            py::object self = a[0], token = a[1], event = a[3], url = a[4], client = a[5];
            if (client.is_none()) {
                // The token goes only into the client's authentication, which keeps it out of its logs.
                py::dict options = builtin("dict")(self.attr("client_options"));
                options["auth"] = global(g, "Auth").attr("Token")(token);
                if (truthy(url)) options["base_url"] = url;
                client = global(g, "Github")(**options);
            }
            self.attr("_client") = client;
            self.attr("_event") = event.is_none() ? global(g, "GithubEvent").attr("from_env")() : event;
            py::object info = event.is_none() ? event_info_from_env(self.attr("_event"))
                                              : self.attr("_event").attr("pull_request_info");
            self.attr("_repo") = client.attr("get_repo")(info.attr("full_repo_path"), py::arg("lazy") = true);
            guarded(
                [&] {
                    self.attr("_pull_request") = self.attr("_repo").attr("get_pull")(info.attr("pr_number"));
                    self.attr("_issue") = self.attr("_repo").attr("get_issue")(info.attr("pr_number"));
                },
                [&](py::error_already_set& e) { reraise_naming(g, e, info); });
            self.attr("config") = a[2];
            self.attr("queued_ci_steps") = py::list();
            self.attr("_dialect") = a[6];
            return py::none();
        });
}

void define_operations(ClassBuilder& cls, py::dict g) {
    cls.property("ci_schema", [](Args& a) -> py::object {
        py::object self = a[0];
        return ci_schema_name(self.attr("_event").attr("pull_request_info"), self.attr("_dialect"));
    });

    cls.method("create_or_update_comment", {arg("self"), arg("contents")}, [g](Args& a) -> py::object {
        py::object self = a[0];
        py::str header(kHeader);
        py::object new_body = header + a[1];
        py::object client = self.attr("_client"), me;
        for (py::handle comment : self.attr("_issue").attr("get_comments")()) {
            py::object body = comment.attr("body");
            if (!py::isinstance<py::str>(body) || !truthy(body.attr("startswith")(header))) continue;
            // Only the bot's own comment is edited; one with the same header by someone else stays as it is.
            if (!me) me = own_login(g, client);
            if (!py::object(comment.attr("user").attr("login")).equal(me)) continue;
            comment.attr("edit")(new_body);
            return py::none();
        }
        self.attr("_issue").attr("create_comment")(new_body);
        return py::none();
    });

    cls.method(
        "run_steps", {arg("self"), star_kwargs()},
        [g](Args& a) -> py::object {
            py::object self = a[0];
            py::dict kwargs = a[1];
            py::object head_sha = self.attr("_pull_request").attr("head").attr("sha");
            py::list queued = self.attr("queued_ci_steps");
            size_t first_new = queued.size();
            guarded(
                [&] {
                    for (py::handle step_class : self.attr("config").attr("steps")) {
                        py::object step = step_class();
                        py::object check_run = self.attr("_repo").attr("create_check_run")(
                            py::arg("name") = step.attr("name"), py::arg("head_sha") = head_sha,
                            py::arg("status") = global(g, "GithubCheckStatus").attr("QUEUED"));
                        step.attr("register_check_run")(check_run);
                        queued.append(step);
                    }
                },
                [&](py::error_already_set& e) {
                    py::object reason = py::str("Not run: the check runs of this pull request could not be created.");
                    Closing closing(g);
                    for (size_t i = first_new; i < queued.size(); ++i) closing.cancelled(queued[i], reason);
                    throw;
                });

            for (size_t i = 0; i < queued.size(); ++i) {
                py::object step = queued[i];
                py::object run = step.attr("run");
                py::list accepted = global(g, "inspect").attr("getfullargspec")(run).attr("args");
                py::dict offered = kwargs.attr("copy")();
                offered["ci_schema"] = self.attr("ci_schema");
                py::dict kept;
                for (auto [name, value] : offered)
                    if (accepted.contains(name)) kept[name] = value;
                guarded([&] { run(**kept); },
                        [&](py::error_already_set& e) {
                            Closing closing(g);
                            closing.failed(step, e.value());
                            py::object reason = py::str("Not run because {} failed.").format(step.attr("name"));
                            for (size_t j = i + 1; j < queued.size(); ++j) closing.cancelled(queued[j], reason);
                            throw;
                        });
            }
            return py::none();
        },
        {.return_annotation = py::none()});
}

void body(py::dict g) {
    g["inspect"] = py::module_::import("inspect");
    py::object typing = py::module_::import("typing");
    for (const char* name : {"Any", "List", "Optional"}) g[name] = typing.attr(name);
    g["Auth"] = import_from("github", "Auth");
    g["Github"] = import_from("github", "Github");
    g["GithubException"] = import_from("github", "GithubException");
    g["DBTDialect"] = import_from("zolvane.cli.dbt.dialect", "DBTDialect");
    for (const char* name : {"GithubCheckConclusion", "GithubCheckStatus", "GithubEvent"})
        g[name] = import_from("zolvane.cli.ci.github_models", name);

    define_config(g);
    ClassBuilder cls(g, "GithubCIBot");
    // Extra keywords for the GitHub client the bot builds (timeout, retries, pacing of requests); the library's
    // defaults when empty.
    cls.set("client_options", py::dict());
    define_construction(cls, g);
    define_operations(cls, g);
    cls.finish();
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.ci.github_bot", zv::body);
