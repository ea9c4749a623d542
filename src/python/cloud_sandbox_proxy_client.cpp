/*
 * Builds and caches the Python type CloudSandboxProxyClient around a
 * sandboxes::SandboxProxyClient. Its constructor packs the proxy URL, sandbox id, credentials and
 * routing hint into SandboxProxyOptions and creates a client with its own pool.
 * proxy_client_on_pool instead attaches a client to a parent ApiClient's pool, which is how
 * connect_proxy builds one. Both paths use time_limit, so an unroutable URL is reported ahead of
 * an unusable time limit. close and base_url are local; process, stream, file, PTY, health and
 * info operations are remote methods.
 */
#include "python/cloud_sandbox_proxy_client.hpp"

#include "python/binding/methods.hpp"
#include "python/binding/module_parts.hpp"
#include "python/proxy_client_methods.hpp"
#include "sdk/core/wipe.hpp"
#include "sdk/sandboxes/proxy_routing.hpp"

namespace corvinthal::py {

namespace {

using State = sandboxes::SandboxProxyClient;
const ExceptionMapper& errors() { return CloudSandboxProxyClient::errors; }

// The time limit in seconds. When it is unusable, a proxy URL that does not
// route is still the error reported.
Result<std::optional<std::chrono::nanoseconds>, Failure> time_limit(
    std::optional<double> secs, std::string_view proxy_url, std::string_view sandbox_id) {
  // No limit was given, so the result is an empty optional and no routing check happens here.
  if (!secs) return std::optional<std::chrono::nanoseconds>();
  auto checked = positive_duration_secs(*secs, "request_timeout_sec");
  // A usable limit returns at once. Routing is checked only to choose which error to report.
  if (checked.ok()) return std::optional<std::chrono::nanoseconds>(*checked);
  // For example, a rejected limit combined with a proxy URL that does not route gives the routing
  // error. If the URL routes, the limit's own error is raised.
  if (auto routed = sandboxes::route_sandbox_proxy(proxy_url, sandbox_id); !routed.ok())
    return fail(Failure::mapped(errors(), routed.error()));
  return fail(Failure::raised(errors(), std::move(checked).error()));
}

struct New {
  using Class = CloudSandboxProxyClient;
  static constexpr std::string_view name = "__new__";
  static constexpr std::string_view signature =
      "proxy_url, sandbox_id, api_key=None, organization_id=None, project_id=None, "
      "routing_hint=None, user_agent=None, request_timeout_sec=None";
  using Args = std::tuple<Text, Text, OptText, OptText, OptText, OptText, OptText, Seconds>;

  // SandboxProxyClient::create. The key is taken by reference so that the
  // argument's own buffer is wiped too.
  static Result<State, Failure> make(std::string proxy_url, std::string sandbox_id,
                                     std::optional<std::string>&& api_key,
                                     std::optional<std::string> organization_id,
                                     std::optional<std::string> project_id,
                                     std::optional<std::string> routing_hint,
                                     std::optional<std::string> user_agent,
                                     std::optional<double> request_timeout_sec) {
    // The last field, the time limit, stays empty until the check below.
    sandboxes::SandboxProxyOptions options{
        std::move(proxy_url), std::move(sandbox_id),
        ClientCredentials(std::move(api_key), std::move(organization_id), std::move(project_id),
                          std::move(user_agent)),
        std::move(routing_hint), std::nullopt};
    wipe_string(api_key);  // what a short-string move leaves behind
    // proxy_url and sandbox_id have been moved into options, so time_limit reads them from there.
    auto timeout = time_limit(request_timeout_sec, options.proxy_url, options.sandbox_id);
    // The Failure is already mapped or raised, so it is returned as it is.
    if (!timeout.ok()) return fail(std::move(timeout).error());
    options.request_timeout = *timeout;
    auto client = State::create(std::move(options));
    if (!client.ok()) return fail(Failure::mapped(errors(), client.error()));
    return std::move(client).value();
  }
};

struct BaseUrl {
  using Class = CloudSandboxProxyClient;
  static constexpr std::string_view name = "base_url";
  static constexpr std::string_view signature = "";
  using Args = std::tuple<>;
  // Reports the base URL of the client's own HTTP client, not the proxy_url that was passed in.
  static std::string call(const State& s) { return s.api_client().base_url(); }
};

}  // namespace

Result<sandboxes::SandboxProxyClient, Failure> proxy_client_on_pool(
    const ApiClient& parent, std::string_view proxy_url, std::string_view sandbox_id,
    std::optional<std::string> routing_hint, std::optional<double> request_timeout_sec) {
  // An empty optional means no limit. Any failure, routing first, returns before a client is made.
  CVT_TRY_ASSIGN(auto timeout, time_limit(request_timeout_sec, proxy_url, sandbox_id));
  // The new client is built on parent's connection pool instead of a new one.
  auto client = State::on_pool(parent, proxy_url, sandbox_id, std::move(routing_hint), timeout);
  if (!client.ok()) return fail(Failure::mapped(errors(), client.error()));
  return std::move(client).value();
}

PyObject* CloudSandboxProxyClient::type_object() {
  using namespace proxy_methods;
  static PyObject* type = nullptr;  // guarded by the interpreter lock, kept forever
  if (!type) {
    // Two local entries and the remote operations from proxy_client_methods. There is no third
    // group.
    static std::vector<PyMethodDef> methods = method_table(
        {local_method<NoopClose<CloudSandboxProxyClient>>(), local_method<BaseUrl>()},
        {
            remote_method<StartProcessJson>(),
            remote_method<ListProcessesJson>(),
            remote_method<GetProcessJson>(),
            remote_method<KillProcess>(),
            remote_method<RestartProcessJson>(),
            remote_method<SendSignalJson>(),
            remote_method<WriteStdin>(),
            remote_method<CloseStdin>(),
            remote_method<GetStdoutJson>(),
            remote_method<GetStderrJson>(),
            remote_method<GetOutputJson>(),
            remote_method<FollowStdoutJson>(),
            remote_method<FollowStderrJson>(),
            remote_method<FollowOutputJson>(),
            remote_method<ReadFileBytes>(),
            remote_method<WriteFile>(),
            remote_method<UploadFile>(),
            remote_method<DeleteFile>(),
            remote_method<ListDirectoryJson>(),
            remote_method<CreatePtySessionJson>(),
            remote_method<RunProcessJson>(),
            remote_method<HealthJson>(),
            remote_method<InfoJson>(),
        });
    type = build_type_object<New>(methods);
  }
  return type;
}

// Every call after the first returns the same cached type object.
PyObject* cloud_sandbox_proxy_client_type() { return CloudSandboxProxyClient::type_object(); }

}  // namespace corvinthal::py
