// zolvane.cli.ci.github_models: the GitHub vocabulary of the CI bot: the event payload of the run, the pull
// request it concerns, and the check-run status, conclusion and merge-state texts.
#include "support/builtins.hpp"
#include "support/enums.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/unpacking.hpp"
#include "support/with_block.hpp"

#include <cctype>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace zv {
namespace {

using Members = std::vector<std::pair<const char*, const char*>>;

// A text enumeration whose members each have a test property `is_<member in lower case>`.
void checked_enum(py::dict g, const char* name, const Members& members) {
    // str_enum builds the enumeration itself; the loop then adds one test property per member, so
    // for example TIMED_OUT gains is_timed_out.
    py::object cls = str_enum(g, name, members);
    std::string module = py::str(g["__name__"]);
    for (const auto& [member, value] : members) {
        std::string lower = member;
        // The cast to unsigned char is needed because passing a negative char to std::tolower is
        // undefined behaviour.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string property_name = "is_" + lower;
        std::string member_name = member;
        // The member name is captured by value as a std::string, so it outlives this loop. The
        // test compares the instance with the class attribute of that name, which the closure
        // binds to cls.
        auto is_member = [member_name](Args& a, py::handle cls) -> py::object {
            return py::bool_(a[0].equal(cls.attr(member_name.c_str())));
        };
        py::object getter =
            make_function(module, std::string(name) + "." + property_name, {arg("self")}, closure(is_member, cls));
        // Wrapping the getter in the builtin property makes it read as an attribute without a
        // call, as in status.is_completed.
        py::setattr(cls, property_name.c_str(), builtin("property")(getter));
    }
}

// A payload key "counts" when it is present with a value that is not null, false, zero or empty.
bool counts(py::handle payload, const char* key) { return truthy(payload.attr("get")(key)); }

// The value at `path` in the payload. A missing key fails as a mapping does, with that key, and the failure
// carries the path up to it as `field` ("pull_request._links"), for a message that names what the event lacks.
py::object field(py::handle payload, std::initializer_list<const char*> path) {
    py::object value = py::reinterpret_borrow<py::object>(payload);
    std::string walked;
    for (const char* key : path) {
        // walked grows one dotted piece per key: for {"review", "pull_request_url"} it is
        // "review", then "review.pull_request_url".
        walked += (walked.empty() ? "" : ".") + std::string(key);
        try {
            value = value[key];
        } catch (py::error_already_set& e) {
            // Only a KeyError gets the field; any other error, such as indexing a value that is
            // not a mapping, passes on unchanged.
            if (!e.matches(PyExc_KeyError)) throw;
            // The attribute goes on the exception value itself, and the bare rethrow keeps the
            // original KeyError type and its key.
            e.value().attr("field") = py::str(walked);
            throw;
        }
    }
    return value;
}

// The path pieces of a pull request's API address: scheme, "", host, "repos", owner, repo, "pulls", number.
// GitHub Enterprise Server serves the API under a path prefix ("/api/v3"), which is dropped here.
py::list address_pieces(py::handle url) {
    // An API address with scheme and host splits into 8 pieces: scheme, "", host, "repos", owner,
    // repo, "pulls", number.
    py::list pieces = url.attr("split")("/");
    size_t n = pieces.size();
    // With 8 or fewer pieces there is no prefix to drop; a count other than 8 fails later in
    // unpack.
    if (n <= 8) return pieces;
    auto piece = [&](size_t i) { return py::str(pieces[i]); };
    // A prefix is recognised only when the piece after the scheme is empty, the host is non-empty,
    // "repos" is fifth from the end and "pulls" is second from the end.
    bool prefixed = piece(1).equal(py::str("")) && truthy(piece(2)) && piece(n - 5).equal(py::str("repos")) &&
                    piece(n - 2).equal(py::str("pulls"));
    // Every piece between the host and "repos" must be non-empty. Ten pieces with "api" and "v3"
    // at 3 and 4 pass, and n - 5 = 5 is "repos".
    for (size_t i = 3; prefixed && i < n - 5; ++i) prefixed = truthy(piece(i));
    if (!prefixed) return pieces;
    py::list kept;
    // The address is rebuilt as scheme, "", host and the last five pieces, which is the 8-piece
    // form.
    for (size_t i : {size_t(0), size_t(1), size_t(2), n - 5, n - 4, n - 3, n - 2, n - 1}) kept.append(pieces[i]);
    return kept;
}

void define_pull_request_info(py::dict g) {
    py::object str_t = builtin("str"), int_t = builtin("int");
    ClassBuilder cls(g, "PullRequestInfo");
    py::dict fields;
    fields["owner"] = str_t;
    fields["repo"] = str_t;
    fields["pr_number"] = int_t;
    // The annotations alone declare the model's three fields; the BaseModel base given in finish
    // reads them.
    cls.set("__annotations__", fields);

    cls.property("full_repo_path", [](Args& a) -> py::object {
        // For example, owner "o" and repo "r" give "o/r".
        return py::str("{}/{}").format(a[0].attr("owner"), a[0].attr("repo"));
    });
    cls.property("pr_id", [](Args& a) -> py::object {
        // For example, "o", "r" and 5 give "o_r_5".
        return py::str("{}_{}_{}").format(a[0].attr("owner"), a[0].attr("repo"), a[0].attr("pr_number"));
    });
    cls.classmethod(
        "create_from_pull_request_url", {arg("cls"), arg_ann("pull_request_url", str_t)},
        [](Args& a) -> py::object {
            // unpack demands exactly 8 pieces. The owner, repo and number sit at 4, 5 and 7.
            std::vector<py::object> pieces = unpack(address_pieces(a[1]), 8);
            // int() on the last piece raises ValueError when it is not numeric.
            return a[0](py::arg("owner") = pieces[4], py::arg("repo") = pieces[5],
                        py::arg("pr_number") = builtin("int")(pieces[7]));
        },
        {.return_annotation = py::str("PullRequestInfo")});
    cls.finish(py::make_tuple(g["BaseModel"]));
}

void define_event(py::dict g) {
    py::object str_t = builtin("str"), bool_t = builtin("bool");
    py::object payload_t = g["Dict"][py::make_tuple(str_t, g["Any"])];
    // A text annotation is used because the class does not exist yet while it is being built.
    py::object event_t = py::str("GithubEvent");

    ClassBuilder cls(g, "GithubEvent");
    cls.method("__init__", {arg("self"), arg_ann("payload", payload_t)}, [](Args& a) -> py::object {
        a[0].attr("payload") = a[1];
        // _pull_request_info is the cache that the pull_request_info property fills on first use.
        a[0].attr("_pull_request_info") = py::none();
        return py::none();
    });
    cls.classmethod(
        "from_obj", {arg("cls"), arg_ann("obj", payload_t)},
        [](Args& a) -> py::object { return a[0](py::arg("payload") = a[1]); }, {.return_annotation = event_t});
    cls.classmethod(
        "from_path", {arg("cls"), arg_ann("path", g["Union"][py::make_tuple(str_t, g["Path"])])},
        [g](Args& a) -> py::object {
            py::object path = a[1];
            // with_block closes the file on leaving, also when parsing fails.
            py::object payload = with_block(builtin("open")(path), [&](py::object f) -> py::object {
                try {
                    return global(g, "json").attr("load")(f);
                } catch (py::error_already_set& e) {
                    py::object decode_error = global(g, "json").attr("JSONDecodeError");
                    // Errors other than JSONDecodeError, such as one raised while reading the
                    // file, pass on unchanged.
                    if (!e.matches(decode_error)) throw;
                    // The parser's own text does not say which file it was reading.
                    py::object cause = e.value();
                    // The replacement keeps the parser's doc and pos, so its line and column come
                    // out the same as the original's.
                    py::object clear = decode_error(py::str("GitHub event file {} is not valid JSON: {}")
                                                        .format(path, cause.attr("msg")),
                                                    cause.attr("doc"), cause.attr("pos"));
                    // PyException_SetCause steals a reference, hence the inc_ref on the cause.
                    PyException_SetCause(clear.ptr(), cause.inc_ref().ptr());
                    raise(decode_error, clear);
                }
            });
            // Valid JSON may be a list or a scalar; only an object is accepted as a payload.
            if (!py::isinstance<py::dict>(payload))
                raise(PyExc_ValueError, py::str("GitHub event file {} does not hold a JSON object").format(path));
            return a[0].attr("from_obj")(payload);
        },
        {.return_annotation = event_t});
    cls.classmethod(
        "from_env", {arg("cls")},
        [g](Args& a) -> py::object {
            // A missing GITHUB_EVENT_PATH raises KeyError from the environ lookup.
            return a[0].attr("from_path")(global(g, "os").attr("environ")["GITHUB_EVENT_PATH"]);
        },
        {.return_annotation = event_t});

    cls.property("is_review", [](Args& a) -> py::object { return py::bool_(counts(a[0].attr("payload"), "review")); });
    cls.property("is_comment", [](Args& a) -> py::object {
        py::object payload = a[0].attr("payload");
        if (!counts(payload, "comment")) return py::bool_(false);
        // A comment counts only when it has a non-empty body, so a comment without text is not a
        // comment event here.
        return py::bool_(counts(payload["comment"], "body"));
    });
    cls.property("is_comment_added", [](Args& a) -> py::object {
        if (!truthy(a[0].attr("is_comment"))) return py::bool_(false);
        // Any action other than "deleted" counts as added, including a payload with no action at
        // all, where get returns None.
        return py::bool_(!a[0].attr("payload").attr("get")("action").equal(py::str("deleted")));
    });
    cls.property("is_pull_request",
                 [](Args& a) -> py::object { return py::bool_(counts(a[0].attr("payload"), "pull_request")); });
    cls.property("is_pull_request_closed", [](Args& a) -> py::object {
        if (!truthy(a[0].attr("is_pull_request"))) return py::bool_(false);
        return py::bool_(a[0].attr("payload").attr("get")("action").equal(py::str("closed")));
    });
    // The first matching test wins: a payload carrying both "review" and "pull_request" takes the
    // review's address.
    cls.property("pull_request_url", [](Args& a) -> py::object {
        py::object self = a[0], payload = self.attr("payload");
        if (truthy(self.attr("is_review"))) return field(payload, {"review", "pull_request_url"});
        if (truthy(self.attr("is_comment"))) return field(payload, {"issue", "pull_request", "url"});
        if (truthy(self.attr("is_pull_request"))) return field(payload, {"pull_request", "_links", "self", "href"});
        // When none of the three tests matches, a plain Exception is raised.
        raise(PyExc_Exception, "Unable to determine pull request url");
    });
    cls.property("pull_request_info", [g](Args& a) -> py::object {
        py::object self = a[0];
        // The value is built once and cached; if building it raises, the cache stays None and the
        // next access tries again.
        if (self.attr("_pull_request_info").is_none())
            self.attr("_pull_request_info") =
                global(g, "PullRequestInfo").attr("create_from_pull_request_url")(self.attr("pull_request_url"));
        return self.attr("_pull_request_info");
    });
    cls.property("pull_request_comment_body", [](Args& a) -> py::object {
        if (!truthy(a[0].attr("is_comment_added"))) return py::none();
        // is_comment_added has already checked that comment and body are present and non-empty, so
        // these lookups cannot miss.
        return a[0].attr("payload")["comment"]["body"];
    });
    cls.finish();
}

void body(py::dict g) {
    // Names are bound into the module globals so that the closures can look them up later through
    // global(g, ...).
    g["json"] = py::module_::import("json");
    g["os"] = py::module_::import("os");
    g["Enum"] = import_from("enum", "Enum");
    g["Path"] = import_from("pathlib", "Path");
    py::object typing = py::module_::import("typing");
    for (const char* name : {"Any", "Dict", "Optional", "Union"}) g[name] = typing.attr(name);
    g["BaseModel"] = import_from("pydantic", "BaseModel");

    // PullRequestInfo needs BaseModel in the globals first. define_event only looks
    // PullRequestInfo up when the property is read.
    define_pull_request_info(g);
    checked_enum(g, "GithubCheckStatus",
                 {{"QUEUED", "queued"}, {"IN_PROGRESS", "in_progress"}, {"COMPLETED", "completed"}});
    checked_enum(g, "GithubCheckConclusion",
                 {{"SUCCESS", "success"}, {"FAILURE", "failure"}, {"NEUTRAL", "neutral"}, {"CANCELLED", "cancelled"},
                  {"TIMED_OUT", "timed_out"}, {"ACTION_REQUIRED", "action_required"}, {"SKIPPED", "skipped"}});
    checked_enum(g, "MergeStateStatus",
                 {{"BEHIND", "behind"}, {"BLOCKED", "blocked"}, {"CLEAN", "clean"}, {"DIRTY", "dirty"},
                  {"DRAFT", "draft"}, {"HAS_HOOKS", "has_hooks"}, {"UNKNOWN", "unknown"}, {"UNSTABLE", "unstable"}});
    define_event(g);

    ClassBuilder failure(g, "TestFailure");
    // TestFailure is an Exception subclass with no members of its own.
    failure.finish(py::make_tuple(builtin("Exception")));
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.ci.github_models", zv::body);
