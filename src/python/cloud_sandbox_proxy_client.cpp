#include "python/cloud_sandbox_proxy_client.hpp"

#include "python/binding/methods.hpp"
#include "python/binding/module_parts.hpp"
#include "python/proxy_client_methods.hpp"
#include "sdk/core/http/client_config.hpp"
#include "sdk/core/wipe.hpp"
#include "sdk/sandboxes/proxy_routing.hpp"

namespace corvinthal::py {

namespace {

using State = ProxyClientState;
const ExceptionMapper& errors() { return CloudSandboxProxyClient::errors; }

Result<sandboxes::ProxyRoute, Failure> route(std::string_view proxy_url, std::string_view sandbox_id) {
  auto routed = sandboxes::route_sandbox_proxy(proxy_url, sandbox_id);
  if (!routed.ok()) return fail(Failure::mapped(errors(), routed.error()));
  return std::move(routed).value();
}

Result<std::optional<std::chrono::nanoseconds>, Failure> time_limit(std::optional<double> secs) {
  if (!secs) return std::optional<std::chrono::nanoseconds>();
  auto checked = positive_duration_secs(*secs, "request_timeout_sec");
  if (!checked.ok()) return fail(Failure::raised(errors(), std::move(checked).error()));
  return std::optional<std::chrono::nanoseconds>(*checked);
}

Result<State, Failure> assemble(ApiClient api_client, sandboxes::ProxyRoute routed,
                                std::optional<std::string> routing_hint) {
  std::string base_url = routed.base_url;
  auto client = sandboxes::SandboxProxyClient::from_route(std::move(api_client), std::move(routed),
                                                          std::move(routing_hint));
  if (!client.ok()) return fail(Failure::mapped(errors(), client.error()));
  return State{std::move(client).value(), std::move(base_url)};
}

struct New {
  using Class = CloudSandboxProxyClient;
  static constexpr std::string_view name = "__new__";
  static constexpr std::string_view signature =
      "proxy_url, sandbox_id, api_key=None, organization_id=None, project_id=None, "
      "routing_hint=None, user_agent=None, request_timeout_sec=None";
  using Args = std::tuple<Text, Text, OptText, OptText, OptText, OptText, OptText, Seconds>;

  // A client with a pool of its own on the routed base URL. Nothing is sent.
  // The URL is examined before the time limit; the key is taken by reference
  // so that the argument's own buffer is wiped too.
  static Result<State, Failure> make(std::string proxy_url, std::string sandbox_id,
                                     std::optional<std::string>&& api_key,
                                     std::optional<std::string> organization_id,
                                     std::optional<std::string> project_id,
                                     std::optional<std::string> routing_hint,
                                     std::optional<std::string> user_agent,
                                     std::optional<double> request_timeout_sec) {
    CVT_TRY_ASSIGN(sandboxes::ProxyRoute routed, route(proxy_url, sandbox_id));
    ClientConfig config(routed.base_url);
    if (api_key) {
      config = std::move(config).with_api_key(*api_key);
      wipe_string(api_key);
    }
    if (organization_id && project_id)  // one of them alone is ignored
      config = std::move(config).with_scope(*organization_id, *project_id);
    if (user_agent) config = std::move(config).with_user_agent(*user_agent);
    CVT_TRY_ASSIGN(config.request_timeout, time_limit(request_timeout_sec));
    auto api_client = ApiClient::create(std::move(config));
    if (!api_client.ok()) return fail(Failure::mapped(errors(), api_client.error()));
    return assemble(std::move(api_client).value(), std::move(routed), std::move(routing_hint));
  }
};

struct BaseUrl {
  using Class = CloudSandboxProxyClient;
  static constexpr std::string_view name = "base_url";
  static constexpr std::string_view signature = "";
  using Args = std::tuple<>;
  static std::string call(const State& s) { return s.base_url; }
};

}  // namespace

Result<ProxyClientState, Failure> connected_proxy_state(const ApiClient& parent,
                                                        std::string_view proxy_url,
                                                        std::string_view sandbox_id,
                                                        std::optional<std::string> routing_hint,
                                                        std::optional<double> request_timeout_sec) {
  CVT_TRY_ASSIGN(sandboxes::ProxyRoute routed, route(proxy_url, sandbox_id));
  CVT_TRY_ASSIGN(auto timeout, time_limit(request_timeout_sec));
  ApiClient api_client = parent.with_base_url(routed.base_url).with_request_timeout(timeout);
  return assemble(std::move(api_client), std::move(routed), std::move(routing_hint));
}

PyObject* CloudSandboxProxyClient::type_object() {
  using namespace proxy_methods;
  static PyObject* type = nullptr;  // guarded by the interpreter lock, kept forever
  if (!type) {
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

PyObject* cloud_sandbox_proxy_client_type() { return CloudSandboxProxyClient::type_object(); }

}  // namespace corvinthal::py
