#include "python/cloud_sandbox_client.hpp"

#include "python/binding/methods.hpp"
#include "python/binding/module_parts.hpp"
#include "python/cloud_sandbox_proxy_client.hpp"
#include "python/sandbox_client_methods.hpp"
#include "sdk/core/http/client_config.hpp"
#include "sdk/core/wipe.hpp"
#include "sdk/sandboxes/proxy_url_defaults.hpp"

namespace corvinthal::py {

namespace {

using State = sandboxes::SandboxClient;

struct New {
  using Class = CloudSandboxClient;
  static constexpr std::string_view name = "__new__";
  static constexpr std::string_view signature =
      "api_url, api_key=None, organization_id=None, project_id=None, namespace=None, "
      "user_agent=None, request_timeout_sec=None";
  using Args = std::tuple<Text, OptText, OptText, OptText, OptText, OptText, Seconds>;

  // Two clients with the same credentials and separate pools: one on the
  // default proxy URL, one on the API URL. Nothing is sent. The key is taken
  // by reference so that the argument's own buffer is wiped too.
  static Result<State, Failure> make(std::string api_url, std::optional<std::string>&& api_key,
                                     std::optional<std::string> organization_id,
                                     std::optional<std::string> project_id,
                                     std::optional<std::string> namespace_name,
                                     std::optional<std::string> user_agent,
                                     std::optional<double> request_timeout_sec) {
    const auto& errors = CloudSandboxClient::errors;
    ClientConfig proxy(sandboxes::derive_default_proxy_url(api_url));
    ClientConfig platform(api_url);
    if (api_key) {
      proxy = std::move(proxy).with_api_key(*api_key);
      platform = std::move(platform).with_api_key(*api_key);
      wipe_string(api_key);
    }
    if (organization_id && project_id) {  // one of them alone is ignored
      proxy = std::move(proxy).with_scope(*organization_id, *project_id);
      platform = std::move(platform).with_scope(*organization_id, *project_id);
    }
    if (user_agent) {
      proxy = std::move(proxy).with_user_agent(*user_agent);
      platform = std::move(platform).with_user_agent(*user_agent);
    }
    if (request_timeout_sec) {
      auto timeout = positive_duration_secs(*request_timeout_sec, "request_timeout_sec");
      if (!timeout.ok()) return fail(Failure::raised(errors, std::move(timeout).error()));
      proxy.request_timeout = *timeout;
      platform.request_timeout = *timeout;
    }
    auto sandbox_api_client = ApiClient::create(std::move(proxy));
    if (!sandbox_api_client.ok()) return fail(Failure::mapped(errors, sandbox_api_client.error()));
    auto platform_api_client = ApiClient::create(std::move(platform));
    if (!platform_api_client.ok()) return fail(Failure::mapped(errors, platform_api_client.error()));
    return State(std::move(sandbox_api_client).value(), std::move(platform_api_client).value(),
                 namespace_name.value_or("default"), sandboxes::is_local_api_host(api_url));
  }
};

// The proxy URL of a sandbox from a server answer's sandbox_url and the
// caller's explicit URL; the id and the ingress endpoint are checked but take
// no part in the choice.
struct SelectSandboxProxyUrl {
  using Class = CloudSandboxClient;
  static constexpr std::string_view name = "select_sandbox_proxy_url";
  static constexpr std::string_view signature =
      "sandbox_id, sandbox_url=None, ingress_endpoint=None, explicit_proxy_url=None";
  using Args = std::tuple<Text, OptText, OptText, OptText>;
  static SdkResult<std::string> call(const State&, std::string, std::optional<std::string> sandbox_url,
                                     std::optional<std::string>,
                                     std::optional<std::string> explicit_proxy_url) {
    return sandboxes::select_sandbox_proxy_url(sandbox_url, explicit_proxy_url);
  }
};

// A proxy client on this object's management pool, so that every sandbox
// reached through it shares the connections. Nothing is sent.
struct ConnectProxy {
  using Class = CloudSandboxClient;
  static constexpr std::string_view name = "connect_proxy";
  static constexpr std::string_view signature =
      "proxy_url, sandbox_id, routing_hint=None, request_timeout_sec=None";
  static constexpr std::string_view doc =
      "Create a proxy client for the given sandbox that shares this client's HTTP connection pool.\n"
      "All proxy clients created this way reuse the same underlying HTTP client,\n"
      "so HTTP/2 connections can be coalesced and only the first sandbox in a session\n"
      "pays the TCP and TLS handshake cost.";
  using Args = std::tuple<Text, Text, OptText, Seconds>;
  static Result<PyObject*, Failure> call(const State& s, std::string proxy_url, std::string sandbox_id,
                                         std::optional<std::string> routing_hint,
                                         std::optional<double> request_timeout_sec) {
    CVT_TRY_ASSIGN(ProxyClientState state,
                   connected_proxy_state(s.management_client(), proxy_url, sandbox_id,
                                         std::move(routing_hint), request_timeout_sec));
    return create_instance<CloudSandboxProxyClient>(std::move(state));
  }
};

}  // namespace

PyObject* CloudSandboxClient::type_object() {
  using namespace sandbox_methods;
  static PyObject* type = nullptr;  // guarded by the interpreter lock, kept forever
  if (!type) {
    static std::vector<PyMethodDef> methods = method_table(
        {local_method<NoopClose<CloudSandboxClient>>(), local_method<SelectSandboxProxyUrl>()},
        {
            remote_method<CreateSandbox>(),
            remote_method<ClaimSandbox>(),
            remote_method<CopySandbox>(),
            remote_method<GetSandboxJson>(),
            remote_method<ListSandboxesJson>(),
            remote_method<ListArchivedSandboxesJson>(),
            remote_method<GetArchivedSandboxJson>(),
            remote_method<GetSandboxLogsJson>(),
            remote_method<ListSandboxLogProcessesJson>(),
            remote_method<UpdateSandbox>(),
            remote_method<DeleteSandbox>(),
            remote_method<SuspendSandbox>(),
            remote_method<ResumeSandbox>(),
            remote_method<AttachFileSystem>(),
            remote_method<DetachFileSystem>(),
            remote_method<CreateSnapshot>(),
            remote_method<GetSnapshotJson>(),
            remote_method<ListSnapshotsJson>(),
            remote_method<DeleteSnapshot>(),
            remote_method<CreatePool>(),
            remote_method<GetPoolJson>(),
            remote_method<ListPoolsJson>(),
            remote_method<UpdatePool>(),
            remote_method<DeletePool>(),
        },
        {local_method<ConnectProxy>()});
    type = build_type_object<New>(methods);
  }
  return type;
}

PyObject* cloud_sandbox_client_type() { return CloudSandboxClient::type_object(); }

}  // namespace corvinthal::py
