// zolvane.cloud.api: the client of the cloud service that keeps each organisation's dbt artifact archives and
// records the CI and refresh jobs as workflow runs. It builds each request, sends it and hands the response back
// as it came; what an answer means is for the caller to decide.
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/secrets.hpp"
#include "support/with_block.hpp"
#include "zolvane/cloud/downloads/request_deadline.hpp"

namespace zv {
namespace {

// Every request is bounded: (connect, read) seconds. Archives can be large, so reading gets the longer limit.
constexpr double kConnectTimeoutSeconds = 10.0;
constexpr double kReadTimeoutSeconds = 300.0;

// "?name=value&..." with every value percent-encoded, in the order given.
py::object query(py::list pairs) {
    py::object urlencode = import_from("urllib.parse", "urlencode");
    return py::str("?") + urlencode(pairs, py::arg("quote_via") = import_from("urllib.parse", "quote"));
}

py::list pair(const char* name, py::handle value) {
    py::list pairs;
    pairs.append(py::make_tuple(name, value));
    return pairs;
}

// The scheme, host and port that `url` reaches, the scheme's own port when none is written.
py::tuple origin(py::handle url) {
    py::object parts = import_from("urllib.parse", "urlsplit")(url);
    py::object scheme = parts.attr("scheme").attr("lower")(), port = parts.attr("port");
    if (port.is_none()) port = import_from("requests.utils", "DEFAULT_PORTS").attr("get")(scheme);
    return py::make_tuple(scheme, parts.attr("hostname"), port);
}

// A response hook: every request carries the token, so a redirect is followed only within the address the
// request went to. Raising here stops requests before it sends anything to the other address.
py::object refuse_redirect_elsewhere(py::object response, py::args, py::kwargs) {
    if (!truthy(response.attr("is_redirect"))) return py::none();
    py::object target =
        import_from("urllib.parse", "urljoin")(response.attr("url"), response.attr("headers")["location"]);
    if (origin(target).equal(origin(response.attr("url")))) return py::none();
    raise(import_from("requests.exceptions", "RequestException"),
          py::str("The cloud service answered {} {} with a redirect to another address, {}: a request that carries "
                  "the token is not sent there")
              .format(response.attr("request").attr("method"), response.attr("url"), target));
}

// One request through requests, bounded in time: each wait by the timeouts, the whole request by the deadline
// its caller runs it under, if any. A transport failure is raised again as the same type with the client's token
// hidden: requests puts the URL (and with it the token in the query) into its messages.
py::object send(py::dict g, py::handle self, const char* method, py::handle url, py::dict kwargs) {
    py::object requests = global(g, "requests");
    if (!truthy(self.attr("api_url")))
        raise(requests.attr("exceptions").attr("InvalidURL"),
              "The cloud service address is not set: set ZOLVANE_CLOUD_API_URL to its base URL");
    kwargs["timeout"] = cloud::request_timeout(kConnectTimeoutSeconds, kReadTimeoutSeconds);
    py::dict hooks;
    hooks["response"] = py::cpp_function(&refuse_redirect_elsewhere);
    kwargs["hooks"] = hooks;
    try {
        return with_block(requests.attr("Session")(), [&](py::object session) {
            cloud::watch_connections(session);
            return session.attr(method)(url, **kwargs);
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(requests.attr("exceptions").attr("RequestException"))) throw;
        raise_redacted(e, self.attr("token"));
    }
}

// An archive's body is read when the caller reads it: the download writes it to a file as it arrives, and
// `content` still reads it whole.
py::dict streamed() {
    py::dict kwargs;
    kwargs["stream"] = true;
    return kwargs;
}

void body(py::dict g) {
    g["os"] = py::module_::import("os");
    g["requests"] = py::module_::import("requests");

    py::object str_t = builtin("str");

    ClassBuilder cls(g, "ZolvaneCloudAPI");
    cls.method("__init__", {arg("self"), arg_ann("org", str_t), arg_ann("token", str_t)}, [g](Args& a) -> py::object {
        py::handle self = a[0];
        // No address is built in: the service is reached only where the setting points.
        self.attr("api_url") = global(g, "os").attr("environ").attr("get")("ZOLVANE_CLOUD_API_URL", "");
        self.attr("artifacts_url") = py::object(self.attr("api_url")) + py::str("/ci/job/artifacts");
        self.attr("workflow_run_url") = py::object(self.attr("api_url")) + py::str("/workflow/run");
        self.attr("org") = a[1];
        self.attr("token") = a[2];
        return py::none();
    });

    cls.method("upload_artifacts", {arg("self"), arg_ann("ref", str_t), arg("file_buffer")}, [g](Args& a) -> py::object {
        py::handle self = a[0];
        py::dict fields;
        fields["org_id"] = self.attr("org");
        fields["ref"] = a[1];
        fields["token"] = self.attr("token");
        py::dict files;
        files["artifacts_zip_file"] = py::make_tuple("artifacts.zip", a[2]);
        py::dict kwargs;
        kwargs["data"] = fields;
        kwargs["files"] = files;
        return send(g, self, "post", self.attr("artifacts_url"), kwargs);
    });

    cls.method("get_artifacts", {arg("self"), arg_ann("artifact_id", str_t)}, [g](Args& a) -> py::object {
        py::handle self = a[0];
        // The id is one path segment: encoded, it cannot reach another path of the service.
        py::object segment = import_from("urllib.parse", "quote")(a[1], py::arg("safe") = "");
        py::object url = py::object(self.attr("artifacts_url")) + py::str("/") + segment + query(pair("token", self.attr("token")));
        return send(g, self, "get", url, streamed());
    });

    cls.method("get_latest_artifacts", {arg("self")}, [g](Args& a) -> py::object {
        py::handle self = a[0];
        py::list pairs = pair("token", self.attr("token"));
        pairs.append(py::make_tuple("org_id", self.attr("org")));
        py::object url = py::object(self.attr("artifacts_url")) + py::str("/latest") + query(pairs);
        return send(g, self, "get", url, streamed());
    });

    cls.method("create_workflow_run", {arg("self"), arg_ann("job_key", str_t)}, [g](Args& a) -> py::object {
        py::handle self = a[0];
        py::dict run;
        run["org_id"] = self.attr("org");
        run["token"] = self.attr("token");
        run["job_key"] = a[1];
        py::dict kwargs;
        kwargs["json"] = run;
        return send(g, self, "post", self.attr("workflow_run_url"), kwargs);
    });

    cls.finish();
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cloud.api", zv::body);
